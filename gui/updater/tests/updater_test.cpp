// The updater end to end against a real HTTP server on 127.0.0.1 serving a signed update set.

#include "gui/updater/tests/updater_fixture.hpp"
#include "gui/updater/updater_exception.hpp"
#include "tests/support/dav_server.hpp"

#include <algorithm>
#include <fcntl.h>
#include <grp.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace updater::test {
namespace {

// Each test gets its own folder on one HTTP server shared by the suite, and that folder's URL goes
// into the registry as the base address. publish writes the signed list and the offered files
// there, and installed_soon waits for the swapper's result in the install folder.
class Updater : public updater_fixture {
protected:
    // Tries apache, then nginx, then lighttpd, and starts the first one installed. If none is
    // installed, server_ stays null and every test fails in SetUp with that message.
    static void SetUpTestSuite()
    {
        for (auto kind : { testsupport::dav_server::kind::apache, testsupport::dav_server::kind::nginx,
                           testsupport::dav_server::kind::lighttpd })
            if (testsupport::dav_server::installed(kind)) {
                server_ = new testsupport::dav_server(kind, testsupport::dav_server::options { false });
                return;
            }
    }
    static void TearDownTestSuite()
    {
        // Resetting the pointer to null lets a later suite built on this class, such as
        // UpdaterAsUser, start a server of its own.
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(server_) << "no HTTP server installed";
        updater_fixture::SetUp();
        // The counter gives each test a fresh folder: /UPDATE1/, /UPDATE2/ and so on. Files and
        // request counts of one test then never show up in the next one on the shared server.
        static int n = 0;
        folder_ = "/UPDATE" + std::to_string(++n) + "/";
        server_->make_folder(folder_);
        set_base(server_->url(folder_));
    }

    // The list is signed with key_, the configured key, unless another signer is given. Each file
    // goes up as .bz2, as plain, or both. served_bytes replaces bytes only on the server, so the
    // digest in the list, taken of bytes, no longer matches it.
    void publish(const std::vector<offered_file>& files, const signing_key* signer = nullptr)
    {
        const std::string text = list_text(files);
        server_->write_file(folder_ + "update.ini", text);
        server_->write_file(folder_ + "update.ini.sig", signature_of(signer ? *signer : key_, text));
        for (const auto& f : files) {
            const std::string& served = f.served_bytes.empty() ? f.bytes : f.served_bytes;
            if (f.packed) server_->write_file(folder_ + f.name + ".bz2", update::test::bz2_compress(served));
            if (f.plain) server_->write_file(folder_ + f.name, served);
        }
    }

    // Whether the swapper put the new GUI in and took the update folder away within a minute.
    bool installed_soon() const
    {
        // 6000 polls of 10 ms make one minute. The GUI's bytes must equal new_gui and no qmudp
        // folder may remain in tmp_.
        for (int i = 0; i < 6000; ++i) {
            if (read_file(install_ / "quillmap") == new_gui() && update_folders().empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static testsupport::dav_server* server_;
    std::string folder_;
};

testsupport::dav_server* Updater::server_ = nullptr;

TEST_F(Updater, DownloadsTheCheckedSetAndHandsOverToTheInstalledSwapper)
{
    publish({
        { "quillmap", new_gui(), "VERSION=1, 0, 0, 2\r\n" },
        { "qmsvc", "service bytes", "VERSION=1.0.0.2\r\nSERVICE=1\r\n", false },          // only plain
        { "lang_kor.rcc", "pack", "REL=quillmap\r\n", true, true, "spoiled pack" },       // .bz2 and plain both spoiled
        { "Quillmap.chm", "help", "TIME=2009\r\nVERSION=9.9.9.9\r\n" },
        { "qmswapper", "#!/bin/sh\ntouch \"$(dirname \"$0\")/downloaded-ran\"\n", "REL=qmsvc\r\n" },
    });
    // The related pack fails its digest in both forms: fix its plain form only, so the .bz2 falls back.
    server_->write_file(folder_ + "lang_kor.rcc", "pack");
    // Accepting makes even the automatic check, Check(false), download and hand over.
    start(true);
    updater_->Check(false);

    const auto messages = owner_.wait_for(1);
    ASSERT_EQ(messages.size(), 1u);
    // A hand-over posts the exit command and no outcome message.
    EXPECT_EQ(messages[0], message(wm_command, exit_command, 0));
    finish();
    EXPECT_TRUE(ended_);
    // pipe_held_ is set in end_process only if exactly one update folder existed and its GUI pipe
    // accepted a connection at that moment.
    EXPECT_TRUE(pipe_held_);
    EXPECT_TRUE(UpdateExitRequested());
    ASSERT_TRUE(swapper_started_);

    const auto folders = update_folders();
    ASSERT_EQ(folders.size(), 1u); // the swapper owns it now
    const fs::path update = folders[0];
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(update)) names.insert(e.path().filename().string());
    // Each file is kept in the form that passed its digest: quillmap and qmswapper as .bz2, qmsvc
    // and lang_kor.rcc plain. Quillmap.chm is absent.
    EXPECT_EQ(names, (std::set<std::string> { "update.ini", "update.ini.sig", "quillmap.bz2", "qmsvc", "lang_kor.rcc",
                                              "qmswapper.bz2" }));
    EXPECT_EQ(read_file(update / "quillmap.bz2"), update::test::bz2_compress(new_gui()));
    EXPECT_EQ(read_file(update / "lang_kor.rcc"), "pack");

    // The installed swapper got four arguments: _swap_, the update folder, the install folder and
    // 1. The pkexec path in the test at 691 passes 0 in that place.
    EXPECT_EQ(read_file(install_ / "swapper.args"), "_swap_\n" + update.string() + "\n" + install_.string() + "\n1\n");
    // The qmswapper in the update set would create this file if it ever ran.
    EXPECT_FALSE(fs::exists(install_ / "downloaded-ran"));
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back(), 100);
    // Progress never goes back.
    EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
    EXPECT_EQ(server_->count_requests("GET", folder_ + "Quillmap.chm"), 0u);
    EXPECT_EQ(server_->count_requests("GET", folder_ + "qmsvc.bz2"), 1u); // 404, then the plain form
    EXPECT_EQ(asked_, 1);
}

// The real swapper replaces the recording script. swapper_records_ is false, so end_process no
// longer waits for swapper.args.
TEST_F(Updater, TheSwapperInstallsWhatTheUpdaterHandedOver)
{
    publish({
        { "quillmap", new_gui(), "VERSION=1, 0, 0, 2\r\n" },
        { "lang_kor.rcc", "pack", "REL=quillmap\r\n", false },
    });
    fs::copy_file(QM_SWAPPER, install_ / "qmswapper", fs::copy_options::overwrite_existing);
    swapper_records_ = false;
    start(true);
    updater_->Check(false);
    ASSERT_EQ(owner_.wait_for(1).size(), 1u);
    finish(); // the pipe goes with the updater, as it would with the process

    // On failure, the swapper's log under the private root is printed.
    EXPECT_TRUE(installed_soon()) << read_file(root_.path() / "var/log/qmswapper.log");
    EXPECT_EQ(read_file(install_ / "lang_kor.rcc"), "pack");
}

TEST_F(Updater, CurrentFilesOfferNothing)
{
    publish({ { "quillmap", new_gui(), "VERSION=1.0.0.1\r\n" }, { "help", "h", "TIME=1\r\n" } });
    start(true);
    updater_->Check(true);
    const auto messages = owner_.wait_for(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], message(wm_update_outcome, text_nothing_to_update, 0));
    updater_->Check(false); // an automatic check reports nothing
    finish();
    // Still one message after finish: the automatic check added none.
    EXPECT_EQ(owner_.wait_for(1).size(), 1u);
    EXPECT_EQ(asked_, 0);
    EXPECT_TRUE(update_folders().empty());
}

// An installation without an update address (or with an empty one) says so when asked, asks
// no server and logs no failure; the automatic check at start says nothing.
TEST_F(Updater, NoUpdateAddressSaysUpdatesAreNotSetUp)
{
    // owner_ keeps its messages across both passes. The first pass removes the value and expects
    // one report. The second sets the value empty and expects a second report on top of the first.
    for (bool removed : { true, false }) {
        auto key = platform::registry_key::create(platform::registry_hive::local_machine, update::settings_key);
        ASSERT_TRUE(key);
        ASSERT_TRUE(removed ? key->remove_value(base_address_value) : key->set_string(base_address_value, u""));
        const std::size_t reports = removed ? 1 : 2;
        start(true);
        updater_->Check(true);
        const auto messages = owner_.wait_for(reports);
        ASSERT_EQ(messages.size(), reports);
        EXPECT_EQ(messages.back(), message(wm_update_outcome, text_updates_not_set_up, 0));
        updater_->Check(false);
        finish();
        EXPECT_EQ(owner_.wait_for(reports).size(), reports) << "the automatic check reports nothing";
        EXPECT_EQ(log(), "");
        EXPECT_TRUE(update_folders().empty());
        EXPECT_EQ(asked_, 0);
    }
    // Neither pass asked the server for the list.
    EXPECT_EQ(server_->count_requests("GET", folder_ + "update.ini"), 0u);
}

TEST_F(Updater, DeclinedUpdateLeavesNothingBehind)
{
    publish({ { "quillmap", new_gui(), "VERSION=1.0.0.2\r\n" } });
    start(false);
    updater_->Check(true);
    // Polls for up to a minute until the user has been asked, then ends the updater.
    for (int i = 0; i < 6000 && asked_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    finish();
    EXPECT_EQ(asked_, 1);
    // wait_for(0) returns at once with whatever was posted, and nothing must have been.
    EXPECT_TRUE(owner_.wait_for(0).empty());
    EXPECT_TRUE(update_folders().empty());
    EXPECT_EQ(server_->count_requests("GET", folder_ + "quillmap"), 0u);
}

TEST_F(Updater, ListSignedWithAnotherKeyIsRefused)
{
    // A key other than the configured one makes the signature check fail. That failure is reported
    // like an unreachable server, before anyone is asked.
    signing_key other;
    publish({ { "quillmap", new_gui(), "VERSION=1.0.0.2\r\n" } }, &other);
    start(true);
    expect_failure_reported(error_connecting_server);
    EXPECT_EQ(asked_, 0);
}

TEST_F(Updater, ListWithoutSignatureOrKeyIsRefused)
{
    publish({ { "quillmap", new_gui(), "VERSION=1.0.0.2\r\n" } });
    // First case: the list is served without its signature file. Second case: the signature is
    // present but the configured key is set empty.
    fs::remove(server_->disk_path(folder_ + "update.ini.sig"));
    start(true);
    expect_failure_reported(error_connecting_server);

    publish({ { "quillmap", new_gui(), "VERSION=1.0.0.2\r\n" } });
    update::test::set_configured_key("");
    start(true);
    expect_failure_reported(error_connecting_server);
    EXPECT_EQ(asked_, 0);
}

TEST_F(Updater, MissingListIsRefused)
{
    // Nothing was published in this test's folder, so the list is missing.
    start(true);
    expect_failure_reported(error_connecting_server);
}

TEST_F(Updater, FileNotMatchingItsDigestIsRefused)
{
    // served_bytes differs from bytes, so both forms fail the digest.
    publish({ { "quillmap", new_gui(), "VERSION=1.0.0.2\r\n", true, true, "other bytes" } });
    start(true);
    expect_failure_reported(error_downloading_files);
    // The dialog closes on the negative progress value sent on failure.
    EXPECT_EQ(progress_.back(), -1);
    EXPECT_EQ(server_->count_requests("GET", folder_ + "quillmap"), 2u); // the .bz2, then the plain form
}

TEST_F(Updater, FileMissingOnTheServerIsRefused)
{
    // packed and plain are both false, so the server holds neither form.
    publish({ { "quillmap", new_gui(), "VERSION=1.0.0.2\r\n", false, false } });
    start(true);
    expect_failure_reported(error_downloading_files);
}

TEST_F(Updater, ThreePartVersionIsRefused)
{
    // Only three numbers in VERSION, so ParseVersion throws while the list is checked.
    publish({ { "quillmap", new_gui(), "VERSION=1.0.2\r\n" } });
    start(true);
    expect_failure_reported(error_parsing_version);
}

// The updater run by a desktop user (nobody), as its own program, with a stand-in pkexec installed
// setuid root on its PATH.
class UpdaterAsUser : public Updater {
protected:
    // The uid and gid the child drops to.
    static constexpr uid_t nobody = 65534;

    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "installs a setuid stand-in and changes users: needs root";
        Updater::SetUp();
        // Stops here if the base SetUp failed, for example with no server.
        if (HasFatalFailure()) return;
        // The user's temporary folder is its own; the install folder stays root's.
        ASSERT_EQ(::chown(tmp_.c_str(), nobody, nobody), 0);
        bin_ = root_.path() / "bin";
        fs::create_directories(bin_);
        fs::copy_file(QM_FAKE_PKEXEC, bin_ / "pkexec");
        ASSERT_EQ(::chown((bin_ / "pkexec").c_str(), 0, 0), 0);
        // Owned by root with the setuid bit (04755), this copy runs as root when nobody starts it.
        ASSERT_EQ(::chmod((bin_ / "pkexec").c_str(), 04755), 0);
        fs::copy_file(QM_SWAPPER, install_ / "qmswapper", fs::copy_options::overwrite_existing);
        publish({
            { "quillmap", new_gui(), "VERSION=1, 0, 0, 2\r\n" },
            { "lang_kor.rcc", "pack", "REL=quillmap\r\n", false },
        });
    }

    // Runs the updater as nobody with `path` as its PATH; its exit code, its output in out_.
    int run_as_user(const std::string& path)
    {
        const fs::path out = root_.path() / "updater.out";
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return -1;
        // The child sends stdout to the output file, sets PATH, drops to nobody and runs the
        // updater program on the install folder. It exits 99 if dropping fails and 98 if exec
        // fails.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fd, 1);
            ::setenv("PATH", path.c_str(), 1);
            // Groups and gid go first: after setuid to nobody, the process could no longer change
            // them.
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(99);
            ::execl(QM_UPDATER_AS_USER, QM_UPDATER_AS_USER, install_.c_str(), static_cast<char*>(nullptr));
            ::_exit(98);
        }
        ::close(fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        out_ = read_file(out);
        // A signal or other abnormal end gives -1, which matches no expected code.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string user_log() const { return read_file(tmp_ / "qm_update.log"); }

    fs::path bin_;
    std::string out_;
};

TEST_F(UpdaterAsUser, ADesktopUserInstallsTheUpdateThroughPkexec)
{
    // The answer file tells the pkexec copy to allow the request.
    write_file(bin_ / "pkexec.answer", "allow");
    const std::string old_gui = read_file(install_ / "quillmap");
    ASSERT_EQ(run_as_user(bin_.string() + ":/usr/bin:/bin"), 0) << out_ << user_log();
    EXPECT_EQ(out_, "handed over\n");

    // The swapper, run as root, replaces root's files once the user's updater has ended.
    ASSERT_TRUE(installed_soon()) << read_file(root_.path() / "var/log/qmswapper.log");
    EXPECT_EQ(read_file(install_ / "lang_kor.rcc"), "pack");
    struct stat st {};
    ASSERT_EQ(::stat((install_ / "quillmap").c_str(), &st), 0);
    // The installed GUI is still owned by root after the swapper replaced it.
    EXPECT_EQ(st.st_uid, 0u);

    // One request, by the user, for the installed swapper with the update folder it made.
    const std::string asked = read_file(bin_ / "pkexec.log");
    // pkexec.log must hold exactly one line. It starts with nobody's uid, the installed swapper
    // path, _swap_ and an update folder under tmp_ named qmudp…, and it ends with the install
    // folder and 0.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), '\n'), 1) << asked;
    EXPECT_EQ(asked.rfind(std::to_string(nobody) + " " + (install_ / "qmswapper").string() + " _swap_ " + tmp_.string() + "/qmudp", 0),
              0u)
        << asked;
    EXPECT_NE(asked.find(" " + install_.string() + " 0\n"), std::string::npos) << asked;
    EXPECT_NE(old_gui, new_gui());
}

TEST_F(UpdaterAsUser, ADeclinedOrMissingPkexecSaysSoAndLeavesEverythingAsItWas)
{
    struct refusal {
        const char* name;
        bool with_pkexec;
        std::string_view reason;
    };
    // The expected reason for each case is taken from LaunchFailureText, so the log check follows
    // its wording.
    const refusal cases[] = {
        { "declined", true, LaunchFailureText(swapper_launch::refused) },
        { "missing", false, LaunchFailureText(swapper_launch::no_pkexec) },
    };
    const auto before = read_file(install_ / "quillmap");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(bin_ / "pkexec.answer", "deny");
        // Only the stand-in's folder: a missing pkexec is not found anywhere else either.
        const fs::path path = c.with_pkexec ? bin_ : root_.path() / "empty";
        fs::create_directories(path);
        // Exit code 2 means the check posted an outcome instead of handing over.
        ASSERT_EQ(run_as_user(path.string()), 2) << out_ << user_log();
        EXPECT_EQ(out_, "outcome " + std::to_string(text_update_failed) + " 1\n");
        EXPECT_NE(user_log().find("] Update failed. " + std::string(error_executing_swapper) + ": " + std::string(c.reason) + "\n"),
                  std::string::npos)
            << user_log();
        EXPECT_TRUE(update_folders().empty());
        EXPECT_EQ(read_file(install_ / "quillmap"), before);
        EXPECT_FALSE(fs::exists(install_ / "lang_kor.rcc"));
        EXPECT_FALSE(fs::exists(root_.path() / "var/log/qmswapper.log")) << "the swapper never ran";
    }
    const std::string asked = read_file(bin_ / "pkexec.log");
    // pkexec.log is never cleared between cases, so a single line shows the missing case never
    // reached it.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), '\n'), 1) << "only the declined case reached pkexec: " << asked;
}

TEST_F(Updater, NoInstalledSwapperIsRefused)
{
    // The update set offers a qmswapper, yet with the installed one removed the check still fails.
    // The downloaded swapper is not used in its place.
    publish({ { "quillmap", new_gui(), "VERSION=1.0.0.2\r\n" }, { "qmswapper", "#!/bin/sh\n", "REL=quillmap\r\n" } });
    fs::remove(install_ / "qmswapper");
    start(true);
    expect_failure_reported(error_executing_swapper);
}

} // namespace
} // namespace updater::test

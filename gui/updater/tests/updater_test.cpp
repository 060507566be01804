// The updater end to end against a real HTTP server on 127.0.0.1 serving a signed update set, and
// against a small fake for cut-off and stalled answers.

#include "gui/updater/tests/fake_http.hpp"
#include "gui/updater/tests/versioned_program.hpp"
#include "gui/updater/updater.hpp"
#include "gui/updater/updater_exception.hpp"
#include "platform/message_pipe.hpp"
#include "platform/paths.hpp"
#include "platform/registry.hpp"
#include "swapper/tests/swap_fixture.hpp"
#include "swapper/update_list.hpp"
#include "tests/support/dav_server.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <tuple>

namespace updater {
namespace {

namespace fs = std::filesystem;
using swapper::test::read_file;
using swapper::test::sha256_hex;
using swapper::test::signing_key;
using swapper::test::write_file;

using message = std::tuple<std::uint32_t, std::uintptr_t, std::intptr_t>;

class recording_owner : public update_owner {
public:
    void Post(std::uint32_t m, std::uintptr_t w, std::intptr_t l) override
    {
        std::lock_guard g(mu_);
        messages_.emplace_back(m, w, l);
        cv_.notify_all();
    }
    // The messages once `n` have come (or after ten seconds).
    std::vector<message> wait_for(std::size_t n)
    {
        std::unique_lock g(mu_);
        cv_.wait_for(g, std::chrono::seconds(10), [&] { return messages_.size() >= n; });
        return messages_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<message> messages_;
};

// One file of the update set as the server offers it.
struct offered_file {
    std::string name;
    std::string bytes;          // what the list's digest is taken of
    std::string section;        // further lines of the file's section (VERSION, REL, SERVICE, TIME)
    bool packed = true;         // offered as name.bz2
    bool plain = true;          // offered as name
    std::string served_bytes {}; // bytes the server really holds, when not `bytes`
};

std::string list_text(const std::vector<offered_file>& files)
{
    std::ostringstream ini;
    ini << "[FILES]\r\n";
    for (std::size_t i = 0; i < files.size(); ++i) ini << i + 1 << "=" << files[i].name << "\r\n";
    for (const auto& f : files)
        ini << "[" << f.name << "]\r\n" << f.section << "SHA256=" << sha256_hex(f.bytes) << "\r\n";
    return ini.str();
}

std::string signature_of(const signing_key& key, const std::string& text)
{
    const auto s = key.sign(text);
    return std::string(s.begin(), s.end());
}

class Updater : public ::testing::Test {
protected:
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
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(server_) << "no HTTP server installed";
        tmp_ = root_.path() / "tmp";
        install_ = root_.path() / "install";
        fs::create_directories(tmp_);
        fs::create_directories(install_);
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        static int n = 0;
        folder_ = "/UPDATE" + std::to_string(++n) + "/";
        server_->make_folder(folder_);
        set_base(server_->url(folder_));
        swapper::test::set_configured_key(key_.public_hex());
        // The installed swapper stand-in records how it was started.
        write_file(install_ / "qmswapper", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/swapper.args\"\n", 0755);
        test::make_versioned_program(install_ / "quillmap", test::english_record("1, 0, 0, 1"));
    }

    void TearDown() override
    {
        updater_.reset();
        ::unsetenv("TMPDIR");
    }

    static void set_base(const std::string& url)
    {
        auto key = platform::registry_key::create(platform::registry_hive::local_machine, swapper::settings_key);
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->set_string(base_address_value, std::u16string(url.begin(), url.end())));
    }

    void publish(const std::vector<offered_file>& files, const signing_key* signer = nullptr)
    {
        const std::string text = list_text(files);
        server_->write_file(folder_ + "update.ini", text);
        server_->write_file(folder_ + "update.ini.sig", signature_of(signer ? *signer : key_, text));
        for (const auto& f : files) {
            const std::string& served = f.served_bytes.empty() ? f.bytes : f.served_bytes;
            if (f.packed) server_->write_file(folder_ + f.name + ".bz2", swapper::test::bz2_compress(served));
            if (f.plain) server_->write_file(folder_ + f.name, served);
        }
    }

    // Starts the updater; `accept` answers the ask, `cancel` makes the dialog cancel.
    void start(bool accept, bool cancel = false)
    {
        updater_config config;
        config.install_folder = install_;
        config.limits.stall = std::chrono::seconds(1);
        config.end_process = [this] {
            const auto pipe = platform::paths::pipe_path("qmswapper");
            std::error_code ec;
            pipe_held_ = pipe && platform::message_pipe::connect(*pipe, ec).valid();
            swapper_started_ = swapper::test::wait_for_file(install_ / "swapper.args");
            ended_ = true;
        };
        updater_ = std::make_unique<CUpdater>(
            owner_,
            [this, accept, cancel](CUpdater::user_t& user) {
                ++asked_;
                user.accepted = accept;
                if (accept) run_dialog(user, cancel);
            },
            config);
    }

    // A stand-in for the update dialog on its own thread: it records the progress and goes away at
    // 100 or on a failure, or cancels soon after it opened.
    void run_dialog(CUpdater::user_t& user, bool cancel)
    {
        if (dialog_.joinable()) dialog_.join();
        dialog_ = std::thread([this, &user, cancel] {
            std::mutex mu;
            std::condition_variable cv;
            std::deque<int> values;
            user.SetProgressSink([&](int p) {
                std::lock_guard g(mu);
                values.push_back(p);
                cv.notify_all();
            });
            std::unique_lock g(mu);
            for (bool done = false; !done;) {
                if (cancel) {
                    cv.wait_for(g, std::chrono::milliseconds(300));
                    user.Cancel();
                    break;
                }
                cv.wait(g, [&] { return !values.empty(); });
                const int v = values.front();
                values.pop_front();
                progress_.push_back(v);
                done = v == 100 || v < 0;
            }
            g.unlock();
            user.DetachProgressSink();
        });
    }

    // Ends the updater, which first finishes the check it runs.
    void finish()
    {
        updater_.reset();
        if (dialog_.joinable()) dialog_.join();
    }

    std::vector<fs::path> update_folders() const
    {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(tmp_))
            if (e.path().filename().string().starts_with("qmudp")) out.push_back(e.path());
        return out;
    }

    std::string log() const { return read_file(tmp_ / "qm_update.log"); }

    void expect_failure_reported(std::string_view text)
    {
        updater_->Check(true);
        const auto messages = owner_.wait_for(1);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], message(wm_update_outcome, text_update_failed, 1));
        finish();
        EXPECT_NE(log().find("] Update failed. " + std::string(text) + "\n"), std::string::npos) << log();
        EXPECT_TRUE(update_folders().empty());
        EXPECT_FALSE(ended_);
    }

    static testsupport::dav_server* server_;
    swapper::test::temp_root root_;
    fs::path tmp_, install_;
    std::string folder_;
    signing_key key_;
    recording_owner owner_;
    std::unique_ptr<CUpdater> updater_;
    std::thread dialog_;
    std::vector<int> progress_;
    std::atomic<int> asked_ { 0 };
    std::atomic<bool> pipe_held_ { false }, swapper_started_ { false }, ended_ { false };
};

testsupport::dav_server* Updater::server_ = nullptr;

const std::string new_gui = swapper::test::sample_bytes(300 * 1024, 1);

TEST_F(Updater, DownloadsTheCheckedSetAndHandsOverToTheInstalledSwapper)
{
    publish({
        { "quillmap", new_gui, "VERSION=1, 0, 0, 2\r\n" },
        { "qmsvc", "service bytes", "VERSION=1.0.0.2\r\nSERVICE=1\r\n", false },          // only plain
        { "lang_kor.rcc", "pack", "REL=quillmap\r\n", true, true, "spoiled pack" },       // .bz2 and plain both spoiled
        { "Quillmap.chm", "help", "TIME=2009\r\nVERSION=9.9.9.9\r\n" },
        { "qmswapper", "#!/bin/sh\ntouch \"$(dirname \"$0\")/downloaded-ran\"\n", "REL=qmsvc\r\n" },
    });
    // The related pack fails its digest in both forms: fix its plain form only, so the .bz2 falls back.
    server_->write_file(folder_ + "lang_kor.rcc", "pack");
    start(true);
    updater_->Check(false);

    const auto messages = owner_.wait_for(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], message(wm_command, exit_command, 0));
    finish();
    EXPECT_TRUE(ended_);
    EXPECT_TRUE(pipe_held_);
    EXPECT_TRUE(UpdateExitRequested());
    ASSERT_TRUE(swapper_started_);

    const auto folders = update_folders();
    ASSERT_EQ(folders.size(), 1u); // the swapper owns it now
    const fs::path update = folders[0];
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(update)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string> { "update.ini", "update.ini.sig", "quillmap.bz2", "qmsvc", "lang_kor.rcc",
                                              "qmswapper.bz2" }));
    EXPECT_EQ(read_file(update / "quillmap.bz2"), swapper::test::bz2_compress(new_gui));
    EXPECT_EQ(read_file(update / "lang_kor.rcc"), "pack");

    EXPECT_EQ(read_file(install_ / "swapper.args"), "_swap_\n" + update.string() + "\n" + install_.string() + "\n1\n");
    EXPECT_FALSE(fs::exists(install_ / "downloaded-ran"));
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back(), 100);
    EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
    EXPECT_EQ(server_->count_requests("GET", folder_ + "Quillmap.chm"), 0u);
    EXPECT_EQ(server_->count_requests("GET", folder_ + "qmsvc.bz2"), 1u); // 404, then the plain form
    EXPECT_EQ(asked_, 1);
}

TEST_F(Updater, CurrentFilesOfferNothing)
{
    publish({ { "quillmap", new_gui, "VERSION=1.0.0.1\r\n" }, { "help", "h", "TIME=1\r\n" } });
    start(true);
    updater_->Check(true);
    const auto messages = owner_.wait_for(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], message(wm_update_outcome, text_nothing_to_update, 0));
    updater_->Check(false); // an automatic check reports nothing
    finish();
    EXPECT_EQ(owner_.wait_for(1).size(), 1u);
    EXPECT_EQ(asked_, 0);
    EXPECT_TRUE(update_folders().empty());
}

TEST_F(Updater, DeclinedUpdateLeavesNothingBehind)
{
    publish({ { "quillmap", new_gui, "VERSION=1.0.0.2\r\n" } });
    start(false);
    updater_->Check(true);
    for (int i = 0; i < 500 && asked_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    finish();
    EXPECT_EQ(asked_, 1);
    EXPECT_TRUE(owner_.wait_for(0).empty());
    EXPECT_TRUE(update_folders().empty());
    EXPECT_EQ(server_->count_requests("GET", folder_ + "quillmap"), 0u);
}

TEST_F(Updater, ListSignedWithAnotherKeyIsRefused)
{
    signing_key other;
    publish({ { "quillmap", new_gui, "VERSION=1.0.0.2\r\n" } }, &other);
    start(true);
    expect_failure_reported(error_connecting_server);
    EXPECT_EQ(asked_, 0);
}

TEST_F(Updater, ListWithoutSignatureOrKeyIsRefused)
{
    publish({ { "quillmap", new_gui, "VERSION=1.0.0.2\r\n" } });
    fs::remove(server_->disk_path(folder_ + "update.ini.sig"));
    start(true);
    expect_failure_reported(error_connecting_server);

    publish({ { "quillmap", new_gui, "VERSION=1.0.0.2\r\n" } });
    swapper::test::set_configured_key("");
    start(true);
    expect_failure_reported(error_connecting_server);
    EXPECT_EQ(asked_, 0);
}

TEST_F(Updater, MissingListIsRefused)
{
    start(true);
    expect_failure_reported(error_connecting_server);
}

TEST_F(Updater, FileNotMatchingItsDigestIsRefused)
{
    publish({ { "quillmap", new_gui, "VERSION=1.0.0.2\r\n", true, true, "other bytes" } });
    start(true);
    expect_failure_reported(error_downloading_files);
    EXPECT_EQ(progress_.back(), -1);
    EXPECT_EQ(server_->count_requests("GET", folder_ + "quillmap"), 2u); // the .bz2, then the plain form
}

TEST_F(Updater, FileMissingOnTheServerIsRefused)
{
    publish({ { "quillmap", new_gui, "VERSION=1.0.0.2\r\n", false, false } });
    start(true);
    expect_failure_reported(error_downloading_files);
}

TEST_F(Updater, ThreePartVersionIsRefused)
{
    publish({ { "quillmap", new_gui, "VERSION=1.0.2\r\n" } });
    start(true);
    expect_failure_reported(error_parsing_version);
}

TEST_F(Updater, NoInstalledSwapperIsRefused)
{
    publish({ { "quillmap", new_gui, "VERSION=1.0.0.2\r\n" }, { "qmswapper", "#!/bin/sh\n", "REL=quillmap\r\n" } });
    fs::remove(install_ / "qmswapper");
    start(true);
    expect_failure_reported(error_executing_swapper);
}

// Answers of the fake server: the signed list always, the file as each case says.
class UpdaterFaults : public Updater {
protected:
    void serve(const std::string& file_answer_bytes, bool stall)
    {
        const std::vector<offered_file> files { { "quillmap", new_gui, "VERSION=1.0.0.2\r\n" } };
        const std::string text = list_text(files);
        fake_.set("/UPDATE/update.ini", test::fake_http::ok(text));
        fake_.set("/UPDATE/update.ini.sig", test::fake_http::ok(signature_of(key_, text)));
        fake_.set("/UPDATE/quillmap.bz2", { file_answer_bytes, stall });
        fake_.set("/UPDATE/quillmap", { file_answer_bytes, stall });
        set_base(fake_.url("/UPDATE/"));
    }

    test::fake_http fake_;
};

TEST_F(UpdaterFaults, CutOffDownloadIsRefused)
{
    serve("HTTP/1.1 200 OK\r\nContent-Length: 400000\r\nConnection: close\r\n\r\n" + new_gui.substr(0, 1000), false);
    start(true);
    expect_failure_reported(error_downloading_files);
}

TEST_F(UpdaterFaults, StalledServerIsRefused)
{
    serve("HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + new_gui.substr(0, 1000), true);
    start(true);
    expect_failure_reported(error_downloading_files);
}

TEST_F(UpdaterFaults, StalledListIsRefused)
{
    fake_.set("/UPDATE/update.ini", { "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[FILES]", true });
    set_base(fake_.url("/UPDATE/"));
    start(true);
    expect_failure_reported(error_connecting_server);
}

TEST_F(UpdaterFaults, CancelEndsTheCheckSilently)
{
    serve("HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + new_gui.substr(0, 1000), true);
    start(true, true);
    updater_->Check(true);
    for (int i = 0; i < 500 && asked_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The next check finds the cancel event reset: its list downloads and it reports its outcome.
    fake_.set("/UPDATE/update.ini", test::fake_http::ok("[FILES]\r\n"));
    fake_.set("/UPDATE/update.ini.sig", test::fake_http::ok(signature_of(key_, "[FILES]\r\n")));
    updater_->Check(true);
    const auto messages = owner_.wait_for(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], message(wm_update_outcome, text_nothing_to_update, 0));
    finish();
    EXPECT_EQ(asked_, 1);
    EXPECT_EQ(log(), "");
    EXPECT_TRUE(update_folders().empty());
    EXPECT_FALSE(ended_);
}

} // namespace
} // namespace updater

// The updater end to end against a real HTTP server on 127.0.0.1 serving a signed update set.

#include "gui/updater/tests/updater_fixture.hpp"
#include "gui/updater/updater_exception.hpp"
#include "tests/support/dav_server.hpp"

#include <set>

namespace updater::test {
namespace {

class Updater : public updater_fixture {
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
        updater_fixture::SetUp();
        static int n = 0;
        folder_ = "/UPDATE" + std::to_string(++n) + "/";
        server_->make_folder(folder_);
        set_base(server_->url(folder_));
    }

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
    EXPECT_EQ(read_file(update / "quillmap.bz2"), update::test::bz2_compress(new_gui()));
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

    bool installed = false;
    for (int i = 0; i < 1500 && !installed; ++i) {
        installed = read_file(install_ / "quillmap") == new_gui() && update_folders().empty();
        if (!installed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(installed) << read_file(root_.path() / "var/log/qmswapper.log");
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
    EXPECT_EQ(owner_.wait_for(1).size(), 1u);
    EXPECT_EQ(asked_, 0);
    EXPECT_TRUE(update_folders().empty());
}

TEST_F(Updater, DeclinedUpdateLeavesNothingBehind)
{
    publish({ { "quillmap", new_gui(), "VERSION=1.0.0.2\r\n" } });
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
    publish({ { "quillmap", new_gui(), "VERSION=1.0.0.2\r\n" } }, &other);
    start(true);
    expect_failure_reported(error_connecting_server);
    EXPECT_EQ(asked_, 0);
}

TEST_F(Updater, ListWithoutSignatureOrKeyIsRefused)
{
    publish({ { "quillmap", new_gui(), "VERSION=1.0.0.2\r\n" } });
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
    start(true);
    expect_failure_reported(error_connecting_server);
}

TEST_F(Updater, FileNotMatchingItsDigestIsRefused)
{
    publish({ { "quillmap", new_gui(), "VERSION=1.0.0.2\r\n", true, true, "other bytes" } });
    start(true);
    expect_failure_reported(error_downloading_files);
    EXPECT_EQ(progress_.back(), -1);
    EXPECT_EQ(server_->count_requests("GET", folder_ + "quillmap"), 2u); // the .bz2, then the plain form
}

TEST_F(Updater, FileMissingOnTheServerIsRefused)
{
    publish({ { "quillmap", new_gui(), "VERSION=1.0.0.2\r\n", false, false } });
    start(true);
    expect_failure_reported(error_downloading_files);
}

TEST_F(Updater, ThreePartVersionIsRefused)
{
    publish({ { "quillmap", new_gui(), "VERSION=1.0.2\r\n" } });
    start(true);
    expect_failure_reported(error_parsing_version);
}

TEST_F(Updater, NoInstalledSwapperIsRefused)
{
    publish({ { "quillmap", new_gui(), "VERSION=1.0.0.2\r\n" }, { "qmswapper", "#!/bin/sh\n", "REL=quillmap\r\n" } });
    fs::remove(install_ / "qmswapper");
    start(true);
    expect_failure_reported(error_executing_swapper);
}

} // namespace
} // namespace updater::test

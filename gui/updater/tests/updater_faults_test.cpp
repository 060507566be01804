// The updater against a small fake server: cut-off and stalled answers, and a cancelled download.

#include "gui/updater/tests/fake_http.hpp"
#include "gui/updater/tests/updater_fixture.hpp"
#include "gui/updater/updater_exception.hpp"

namespace updater::test {
namespace {

// Answers of the fake server: the signed list always, the file as each case says.
class UpdaterFaults : public updater_fixture {
protected:
    void serve(const std::string& file_answer_bytes, bool stall)
    {
        const std::vector<offered_file> files { { "quillmap", new_gui(), "VERSION=1.0.0.2\r\n" } };
        const std::string text = list_text(files);
        fake_.set("/UPDATE/update.ini", fake_http::ok(text));
        fake_.set("/UPDATE/update.ini.sig", fake_http::ok(signature_of(key_, text)));
        fake_.set("/UPDATE/quillmap.bz2", { file_answer_bytes, stall });
        fake_.set("/UPDATE/quillmap", { file_answer_bytes, stall });
        set_base(fake_.url("/UPDATE/"));
    }

    fake_http fake_;
};

TEST_F(UpdaterFaults, CutOffDownloadIsRefused)
{
    serve("HTTP/1.1 200 OK\r\nContent-Length: 400000\r\nConnection: close\r\n\r\n" + new_gui().substr(0, 1000), false);
    start(true);
    expect_failure_reported(error_downloading_files);
}

TEST_F(UpdaterFaults, StalledServerIsRefused)
{
    serve("HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + new_gui().substr(0, 1000), true);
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
    serve("HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + new_gui().substr(0, 1000), true);
    start(true, true);
    updater_->Check(true);
    for (int i = 0; i < 6000 && asked_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The next check finds the cancel event reset: its list downloads and it reports its outcome.
    fake_.set("/UPDATE/update.ini", fake_http::ok("[FILES]\r\n"));
    fake_.set("/UPDATE/update.ini.sig", fake_http::ok(signature_of(key_, "[FILES]\r\n")));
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
} // namespace updater::test

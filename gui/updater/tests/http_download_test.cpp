/*
 * Tests Download against fake_http on loopback, each test in a fresh temporary folder. Complete
 * bodies are written. Incomplete or unsupported responses and addresses return false. An
 * unwritable target throws. A stalled server or the cancel event ends the wait, and progress stays
 * within its range. EscapeUrlPath is checked separately.
 */
#include "gui/updater/http_download.hpp"
#include "gui/updater/tests/fake_http.hpp"
#include "gui/updater/update_user.hpp"
#include "gui/updater/updater_exception.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace updater {
namespace {

namespace fs = std::filesystem;
using test::fake_http;

class HttpDownload : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer whose result becomes
        // dir_.
        std::string pattern = (fs::temp_directory_path() / "qmdlXXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    bool get(const std::string& path, download_limits limits = {})
    {
        // A null user with the range 0..0 means no progress is reported.
        return Download(server_.url(path), dir_ / "out", nullptr, 0, 0, cancel_, limits);
    }
    std::string local() const
    {
        std::ifstream in(dir_ / "out", std::ios::binary);
        // Gives an empty string when the file cannot be opened, so an absent file and an empty one
        // read the same.
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    fs::path dir_;
    fake_http server_;
    platform::event cancel_ { true, false };
};

TEST_F(HttpDownload, TakesACompleteBodyWithItsLength)
{
    server_.set("/UPDATE/file", fake_http::ok("contents"));
    EXPECT_TRUE(get("/UPDATE/file"));
    EXPECT_EQ(local(), "contents");
}

TEST_F(HttpDownload, RefusesResponsesWithoutAWholeAnnouncedBody)
{
    struct refused {
        const char* what;
        std::string bytes;
    };
    const std::string body(1000, 'b');
    // Each is refused for its own reason: a non-2xx status, no Content-Length, a zero length, a
    // chunked body, 1000 of 2000 announced bytes, or a 302 that is not followed.
    const refused cases[] = {
        { "not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope" },
        { "server error", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope" },
        { "no length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body },
        { "zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" },
        { "chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n4\r\nabcd\r\n0\r\n\r\n" },
        { "cut off", "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\nConnection: close\r\n\r\n" + body },
        { "redirect", "HTTP/1.1 302 Found\r\nLocation: /UPDATE/elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" },
    };
    // The redirect target would succeed if it were fetched, so the request count below is what
    // proves it was not.
    server_.set("/UPDATE/elsewhere", fake_http::ok("moved"));
    for (const auto& c : cases) {
        // The same path is reused; set replaces the answer on each round.
        server_.set("/UPDATE/file", { c.bytes });
        EXPECT_FALSE(get("/UPDATE/file")) << c.what;
    }
    EXPECT_EQ(server_.requests("/UPDATE/elsewhere"), 0);
}

TEST_F(HttpDownload, RefusesAddressesItDoesNotSpeak)
{
    for (const char* url : { "", "not an address", "ftp://127.0.0.1/UPDATE/file", "file:///etc/passwd" })
        EXPECT_FALSE(Download(url, dir_ / "out", nullptr, 0, 0, cancel_, {})) << url;
    // The file is either never created or left empty.
    EXPECT_EQ(local(), "");
}

TEST_F(HttpDownload, UnwritableLocalFileIsAnUpdaterFailure)
{
    server_.set("/f", fake_http::ok("x"));
    // A missing parent folder makes creating the file fail, which throws rather than returning
    // false.
    EXPECT_THROW(Download(server_.url("/f"), dir_ / "no-folder" / "out", nullptr, 0, 0, cancel_, {}), CUpdaterException);
    fs::create_symlink(dir_ / "target", dir_ / "link");
    // The link's target does not exist; Download must throw instead of following the link and
    // creating it.
    EXPECT_THROW(Download(server_.url("/f"), dir_ / "link", nullptr, 0, 0, cancel_, {}), CUpdaterException);
    EXPECT_FALSE(fs::exists(dir_ / "target"));
}

TEST_F(HttpDownload, StalledServerFailsAfterTheStallTime)
{
    // Only 11 of the announced 1000 bytes arrive, then the connection stays silent until the
    // server is destroyed.
    server_.set("/slow", { "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst bytes", true });
    const auto start = std::chrono::steady_clock::now();
    // A 1-second stall limit must end the download well inside the 10 seconds allowed.
    EXPECT_FALSE(get("/slow", { std::chrono::seconds(5), std::chrono::seconds(1) }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(HttpDownload, CancelEndsAWaitingRequest)
{
    server_.set("/slow", { "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst bytes", true });
    std::thread canceller([this] {
        // The delay lets the request reach the stalled body before the cancel is set.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel_.set();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(get("/slow"));
    canceller.join();
    // Five seconds is far below the default 120-second stall limit, so only the cancel can have
    // ended the wait this early.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(HttpDownload, ReportsProgressWithinItsRange)
{
    const std::string body(300 * 1024, 'p');
    server_.set("/big", fake_http::ok(body));
    update_user user(cancel_);
    std::vector<int> seen;
    user.SetProgressSink([&](int p) { seen.push_back(p); });
    // Progress must map into 20..59: the first report at least 20, none decreasing, and the last
    // exactly 59 once all 307200 bytes are written.
    ASSERT_TRUE(Download(server_.url("/big"), dir_ / "out", &user, 20, 59, cancel_, {}));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 59);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_GE(seen.front(), 20);
    EXPECT_EQ(local().size(), body.size());
}

TEST(UpdaterUrl, NamesArePercentEncoded)
{
    EXPECT_EQ(EscapeUrlPath("quillmap"), "quillmap");
    // Each byte outside the plain set becomes % and two upper-case hex digits: a space is %20, and
    // the three UTF-8 bytes below stay three escapes.
    EXPECT_EQ(EscapeUrlPath("lang kor.rcc"), "lang%20kor.rcc");
    EXPECT_EQ(EscapeUrlPath("a?b#c%d"), "a%3Fb%23c%25d");
    EXPECT_EQ(EscapeUrlPath("\xED\x95\x9C"), "%ED%95%9C");
}

} // namespace
} // namespace updater

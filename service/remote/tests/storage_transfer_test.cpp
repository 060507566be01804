// The hosted storage client's ranged transfers against scripted servers: one at a time per
// session, stopped in the middle, and answers that are not the asked-for range.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service/remote/storage_errors.hpp"
#include "service/remote/storage_session.hpp"
#include "service/remote/storage_transfer.hpp"
#include "service/remote/tests/dav_test_data.hpp"
#include "service/remote/tests/fake_http_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char user[] = "docs@acct";
constexpr char password[] = "pass word";

// A running transfer holds the session's one transfer place until it ends; stopping it ends it.
TEST(StorageTransfer, OneAtATimeAndStoppable) {
    fake_http_server trickle("127.0.0.1", 0, [](const auto&, int fd, fake_http_server& self) {
        fake_http_server::send_all(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9999999/10000000\r\n"
                                       "Content-Length: 10000000\r\n\r\n");
        for (int i = 0; i < 500; ++i) {
            fake_http_server::send_all(fd, std::string(100, 'x'));
            if (!self.pause(20)) break;
        }
        return false;
    });
    char tmpl[] = "/tmp/qm-transfer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path target = fs::path(tmpl) / "part.bin";
    auto s = storage_session_create("http://127.0.0.1:" + std::to_string(trickle.port()) + "/", "", user, password, "", 0);
    ASSERT_TRUE(s);
    storage::transfer_request down{false, "/big.bin", target, 0, 10000000, 0};
    ASSERT_TRUE(storage_start_transfer(*s, down));
    EXPECT_FALSE(storage_start_transfer(*s, down));
    EXPECT_EQ(s->last_error, storage::transfer_running);
    storage_stop_transfer(*s);
    ASSERT_TRUE(storage_wait_transfer(*s, 30s));
    EXPECT_EQ(s->last_error, storage::transfer_stopped) << s->error_text;
    ASSERT_EQ(trickle.requests().size(), 1u);
    EXPECT_EQ(trickle.requests()[0].header("range"), "bytes=0-9999999");
    EXPECT_EQ(trickle.requests()[0].header("cache-control"), "no-cache");
    EXPECT_EQ(trickle.requests()[0].header("authorization"), s->authorization);
    fs::remove_all(tmpl);
}

// A server that ignores the range: nothing of its answer lands in the local file.
TEST(StorageTransfer, AnAnswerThatIsNotTheRangeWritesNothing) {
    const std::string whole = pattern(5000);
    fake_http_server ignoring("127.0.0.1", 0, [&](const auto& req, int fd, fake_http_server&) {
        if (req.target == "/dav/shifted")
            fake_http_server::send_all(fd, fake_http_server::response(206, "Partial Content", whole.substr(0, 100),
                                                                      "Content-Range: bytes 0-99/5000\r\n"));
        else
            fake_http_server::send_all(fd, fake_http_server::response(200, "OK", whole));
        return true;
    });
    char tmpl[] = "/tmp/qm-transfer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    auto s = storage_session_create("http://127.0.0.1:" + std::to_string(ignoring.port()) + "/", "", user, password, "", 0);
    ASSERT_TRUE(s);
    for (const char* path : {"/whole", "/shifted"}) {
        SCOPED_TRACE(path);
        const fs::path target = fs::path(tmpl) / (std::string(path + 1) + ".bin");
        ASSERT_TRUE(storage_start_transfer(*s, storage::transfer_request{false, path, target, 1000, 100, 0}));
        ASSERT_TRUE(storage_wait_transfer(*s, 30s));
        EXPECT_EQ(s->last_error, storage::wrong_range) << s->error_text;
        EXPECT_EQ(fs::file_size(target), 0u);
    }
    fs::remove_all(tmpl);
}

// A server that never answers: the transfer is tried three times in all, then ends timed out.
TEST(StorageTransfer, TimeOutsAreTriedThreeTimes) {
    fake_http_server silent("127.0.0.1", 0, [](const auto&, int, fake_http_server& self) {
        self.pause(20000);
        return false;
    });
    char tmpl[] = "/tmp/qm-transfer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    auto s = storage_session_create("http://127.0.0.1:" + std::to_string(silent.port()) + "/", "", user, password, "", 0);
    ASSERT_TRUE(s);
    s->transfer_wait_seconds = 1;
    ASSERT_TRUE(storage_start_transfer(*s, storage::transfer_request{false, "/f", fs::path(tmpl) / "f", 0, 10, 0}));
    ASSERT_TRUE(storage_wait_transfer(*s, 60s));
    EXPECT_EQ(s->last_error, storage::timed_out) << s->error_text;
    EXPECT_EQ(s->transfer->attempts(), storage::transfer_attempts);
    EXPECT_EQ(silent.count("GET"), 3u);
    fs::remove_all(tmpl);
}

// A server that stops taking an upload's body (far more than the socket buffers hold still to
// come): the blocked write fails once it has moved no byte for the wait, and the transfer ends
// instead of holding its thread (and the session's end) until the server goes.
TEST(StorageTransfer, AnUploadTheServerStopsReadingEnds) {
    fake_http_server stuck("127.0.0.1", 0, [](const auto&, int, fake_http_server& self) {
        self.pause(60000);
        return false;
    });
    stuck.stop_reading_bodies();
    char tmpl[] = "/tmp/qm-transfer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path source = fs::path(tmpl) / "big.bin";
    const std::uint64_t size = 64u << 20;
    { std::ofstream(source).put('x'); }
    fs::resize_file(source, size);
    auto s = storage_session_create("http://127.0.0.1:" + std::to_string(stuck.port()) + "/", "", user, password, "", 0);
    ASSERT_TRUE(s);
    s->transfer_wait_seconds = 1;
    ASSERT_TRUE(storage_start_transfer(*s, storage::transfer_request{true, "/big.bin", source, 0, size, size}));
    ASSERT_TRUE(storage_wait_transfer(*s, 20s)) << "the upload still runs";
    EXPECT_EQ(s->last_error, storage::request_failed) << s->error_text;
    EXPECT_EQ(stuck.count("PUT"), 1u);
    fs::remove_all(tmpl);
}

}  // namespace

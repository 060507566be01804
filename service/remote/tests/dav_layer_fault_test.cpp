// The WebDAV layer against scripted servers that misbehave in the ways real ones rarely do on
// demand: stalls, broken bodies, redirect loops and foreign redirects, ignored ranges, odd
// multistatus answers, transient failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <map>

#include "fake_http_server.hpp"
#include "platform/codepage.hpp"
#include "platform/tick.hpp"
#include "service/remote/transfer_observer.hpp"
#include "service/remote/transfer_op.hpp"
#include "test_connection.hpp"
#include "service/remote/remote_failure.hpp"
#include "service/remote/thread_cancel.hpp"
#include "dav_test_data.hpp"
#include "dav_test_drive.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
// One thousand bytes of pattern that every ranged answer is cut from; the tests keep their offsets
// inside it.
const std::string file_content = pattern(1000);

// A 206 for the Range header of req over file_content.
std::string ranged_answer(const fake_http_server::request& req) {
    std::uint64_t first = 0, last = 0;
    // Reads first and last from "bytes=first-last"; last is clipped to the file's end, so
    // "bytes=900-1099" is answered with 100 bytes and "Content-Range: bytes 900-999/1000".
    std::sscanf(req.header("range").c_str(), "bytes=%lu-%lu", &first, &last);
    last = std::min<std::uint64_t>(last, file_content.size() - 1);
    return fake_http_server::response(
        206, "Partial Content", file_content.substr(first, last - first + 1),
        "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/1000\r\n");
}

// Points a test drive at the fake server with fixed credentials; under the default root "/site",
// the remote path "/f" reaches the server as "/site/f".
struct drive_on final {
    explicit drive_on(fake_http_server& s, const std::string& root = "/site")
        : d("127.0.0.1", s.port(), root, "user", "secret") {}
    dav_test_drive d;
    network_layer& layer() { return d.layer; }
};

}  // namespace

// The server sends the headers and 10 of the 100 announced bytes, then stays silent for 20 s. The
// read must fail after the layer's read time-out (at least 9 s) but well before the server's pause
// would end.
TEST(DavLayerFaults, StallPastTheReadTimeOutFails) {
    fake_http_server s("127.0.0.1", 0, [](const auto&, int fd, fake_http_server& self) {
        fake_http_server::send_all(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/1000\r\n"
                                       "Content-Length: 100\r\n\r\n0123456789");
        self.pause(20000);
        return false;
    });
    drive_on drive(s);
    counting_error_callback cb;
    drive.layer().set_error_callback(&cb);
    std::string buf(100, '\0');
    const auto t0 = clock_type::now();
    EXPECT_EQ(drive.layer().read_to_buffer("/f", 0, 100, buf.data()), 0u);
    const auto took = clock_type::now() - t0;
    EXPECT_GE(took, std::chrono::seconds(9));
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_EQ(cb.errors, 1);  // asked once, answered no
}

// A server that stops taking an upload's body (its window full, far more than the socket buffers
// hold still to come) fails the PUT like a silent one, once a write has moved no byte for the same
// time-out (a write that still moved a few bytes waits that long again), instead of holding the
// thread until the server goes.
TEST(DavLayerFaults, AServerThatStopsReadingFailsAnUploadAfterTheTimeOut) {
    // The handler never answers, and stop_reading_bodies keeps the server from draining the PUT
    // body, so the client's writes stall once the socket buffers are full.
    fake_http_server s("127.0.0.1", 0, [](const auto&, int, fake_http_server& self) {
        self.pause(120000);
        return false;
    });
    s.stop_reading_bodies();
    drive_on drive(s);
    counting_error_callback cb;
    drive.layer().set_error_callback(&cb);
    pattern_source src;
    // 64 MiB is far more than socket buffers hold, so the upload must stall before its whole body
    // goes out.
    const std::uint64_t size = 64u << 20;
    const auto t0 = clock_type::now();
    EXPECT_EQ(drive.layer().upload("/big", size, nullptr, &src), 0u);
    const auto took = clock_type::now() - t0;
    EXPECT_GE(took, std::chrono::seconds(9));
    // The upper bound leaves room for the second wait that a write moving a few bytes earns.
    EXPECT_LT(took, std::chrono::seconds(40));
    EXPECT_EQ(cb.errors, 1);  // asked once, answered no
    EXPECT_LT(src.pos, size) << "the whole body went out";
    EXPECT_EQ(s.count("PUT"), 1u);
}

// A server that lets a request time out marks the layer: the next reads fail at once without a
// request, until a check on a connection of its own gets an answer; then reads reach it again.
TEST(DavLayerFaults, ASilentServerIsAskedNoMoreUntilACheckGetsAnAnswer) {
    // The handler checks this flag on each request, so the test can switch the server from silent
    // to answering while the layer runs.
    std::atomic<bool> silent{true};
    fake_http_server s("127.0.0.1", 0, [&](const fake_http_server::request& req, int fd, fake_http_server& self) {
        if (silent) {
            self.pause(20000);
            return false;
        }
        fake_http_server::send_all(fd, req.method == "GET" ? ranged_answer(req) : fake_http_server::response(200, "OK", ""));
        return true;
    });
    drive_on drive(s);
    std::string buf(100, '\0');
    EXPECT_EQ(drive.layer().read_to_buffer("/f", 0, 100, buf.data()), 0u);
    // One timed-out request is enough for the layer to mark the server as not answering.
    EXPECT_FALSE(drive.layer().reach().answering());

    const std::size_t gets = s.count("GET");
    // Within one second and with no new GET: the layer refuses at once and notes not_asked in the
    // last failure.
    const auto t0 = clock_type::now();
    remote_failure::clear();
    EXPECT_EQ(drive.layer().read_to_buffer("/f", 0, 100, buf.data()), 0u);
    EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(s.count("GET"), gets) << "a request went to a server marked silent";
    EXPECT_TRUE(remote_failure::last().not_asked);

    silent = false;
    // Polls up to 20 s for the layer's own check, which reaches the server as an OPTIONS request,
    // to mark it answering again.
    for (const auto until = clock_type::now() + std::chrono::seconds(20);
         !drive.layer().reach().answering() && clock_type::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(drive.layer().reach().answering());
    EXPECT_GE(s.count("OPTIONS"), 1u);
    // Once marked answering, a read reaches the server and gets bytes 0-99.
    EXPECT_EQ(drive.layer().read_to_buffer("/f", 0, 100, buf.data()), 100u);
    EXPECT_EQ(buf, file_content.substr(0, 100));
}

// The server announces 1000 bytes, sends 500 and closes. Each read path must fail within 3 s; the
// callback path has already passed on the 500 bytes it received.
TEST(DavLayerFaults, CloseMidBodyFailsAtOnce) {
    fake_http_server s("127.0.0.1", 0, [](const auto&, int fd, fake_http_server&) {
        fake_http_server::send_all(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-999/1000\r\n"
                                       "Content-Length: 1000\r\n\r\n" + file_content.substr(0, 500));
        return false;
    });
    drive_on drive(s);
    std::string buf(1000, '\0');
    const auto t0 = clock_type::now();
    EXPECT_EQ(drive.layer().read_to_buffer("/f", 0, 1000, buf.data()), 0u);
    collecting_sink sink;
    EXPECT_EQ(drive.layer().read_to_callback("/f", 0, 1000, nullptr, &sink), 0u);
    EXPECT_EQ(sink.data, file_content.substr(0, 500));
    recording_completer c;
    const std::uint16_t blocks[] = {0};
    EXPECT_FALSE(drive.layer().read_blocks("/f", 0, blocks, 1, 1000, &c));
    EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(3));
}

TEST(DavLayerFaults, RedirectLoopEndsAfterFiveRedirects) {
    std::uint16_t port = 0;
    // port is filled in after the server exists; the handler reads it through the reference when a
    // request comes, so every answer redirects to the same URL.
    fake_http_server s("127.0.0.1", 0, [&port](const auto&, int fd, fake_http_server&) {
        fake_http_server::send_all(
            fd, fake_http_server::response(301, "Moved", "", "Location: http://127.0.0.1:" + std::to_string(port) +
                                                                 "/site/f\r\n"));
        return true;
    });
    port = s.port();
    drive_on drive(s);
    std::string buf(10, '\0');
    EXPECT_EQ(drive.layer().read_to_buffer("/f", 0, 10, buf.data()), 0u);
    // Six GETs: the first request plus five followed redirects, after which the read fails;
    // read_blocks repeats the same six.
    EXPECT_EQ(s.count("GET"), 6u);
    recording_completer c;
    const std::uint16_t blocks[] = {0, 1};
    EXPECT_FALSE(drive.layer().read_blocks("/f", 0, blocks, 2, 200000, &c));
    EXPECT_EQ(s.count("GET"), 12u);
}

TEST(DavLayerFaults, CredentialsNeverFollowARedirectToAnotherHost) {
    // Both servers share the port: the layer connects to a redirected host on the login's port.
    std::unique_ptr<fake_http_server> other;
    fake_http_server login_host("127.0.0.1", 0, [&](const auto&, int fd, fake_http_server&) {
        fake_http_server::send_all(fd, fake_http_server::response(
                                           301, "Moved", "",
                                           "Location: http://127.0.0.2:" + std::to_string(other->port()) + "/f\r\n"));
        return true;
    });
    other = std::make_unique<fake_http_server>("127.0.0.2", login_host.port(), [](const auto& req, int fd, auto&) {
        if (req.header("authorization").empty())
            fake_http_server::send_all(fd, fake_http_server::response(401, "Unauthorized", "",
                                                                      "WWW-Authenticate: Basic realm=\"x\"\r\n"));
        else
            fake_http_server::send_all(fd, ranged_answer(req));
        return true;
    });
    drive_on drive(login_host);
    counting_error_callback cb;
    drive.layer().set_error_callback(&cb);
    std::string buf(10, '\0');
    EXPECT_EQ(drive.layer().read_to_buffer("/f", 0, 10, buf.data()), 0u);
    ASSERT_EQ(cb.texts.size(), 1u);
    EXPECT_EQ(cb.texts[0], "Unauthorized");
    for (const auto& r : login_host.requests()) EXPECT_FALSE(r.header("authorization").empty());
    ASSERT_EQ(other->requests().size(), 1u);
    for (const auto& r : other->requests()) EXPECT_EQ(r.header("authorization"), "");

    // The redirect is remembered: the next read of the path goes straight to the other host.
    EXPECT_EQ(drive.layer().redirect_host("/f"), "127.0.0.2");
    // The second read goes straight to the remembered host: one more GET there, none to the login
    // host.
    EXPECT_EQ(drive.layer().read_to_buffer("/f", 0, 10, buf.data()), 0u);
    EXPECT_EQ(login_host.count("GET"), 1u);
    EXPECT_EQ(other->count("GET"), 2u);
}

// A redirect to the same host on another port is followed with credentials, while an https
// redirect ends the read without a question.
TEST(DavLayerFaults, RedirectsKeepTheirPortAndStayWithHttp) {
    fake_http_server target("127.0.0.1", 0, [](const auto& req, int fd, fake_http_server&) {
        fake_http_server::send_all(fd, ranged_answer(req));
        return true;
    });
    std::string location;
    fake_http_server login_host("127.0.0.1", 0, [&](const auto&, int fd, fake_http_server&) {
        fake_http_server::send_all(fd, fake_http_server::response(301, "Moved", "", "Location: " + location + "\r\n"));
        return true;
    });
    const std::string elsewhere = "127.0.0.1:" + std::to_string(target.port()) + "/site/f";

    // The same host on another port: the read goes there, and the host's credentials with it.
    location = "http://" + elsewhere;
    drive_on drive(login_host);
    std::string buf(10, '\0');
    EXPECT_EQ(drive.layer().read_to_buffer("/f", 0, 10, buf.data()), 10u);
    EXPECT_EQ(buf, file_content.substr(0, 10));
    EXPECT_EQ(login_host.count("GET"), 1u);
    ASSERT_EQ(target.count("GET"), 1u);
    EXPECT_FALSE(target.requests()[0].header("authorization").empty());

    // A scheme the layer does not speak ends the read at once, without a loop.
    location = "https://" + elsewhere;
    drive_on second(login_host);
    counting_error_callback cb;
    second.layer().set_error_callback(&cb);
    EXPECT_EQ(second.layer().read_to_buffer("/f", 0, 10, buf.data()), 0u);
    EXPECT_EQ(login_host.count("GET"), 2u);
    EXPECT_EQ(target.count("GET"), 1u);
    EXPECT_EQ(cb.errors, 0);
}

// The plain path answers 200 with the whole file; the "wrong-range" path answers 206 but starts at
// byte 0. From offset 10 each read path must fail, and the '#' fill shows no byte was written.
TEST(DavLayerFaults, BytesFromAServerIgnoringRangeAreNeverTakenForAnOffset) {
    fake_http_server s("127.0.0.1", 0, [](const auto& req, int fd, fake_http_server&) {
        if (req.target == "/site/wrong-range")
            fake_http_server::send_all(fd, fake_http_server::response(206, "Partial Content", file_content.substr(0, 20),
                                                                      "Content-Range: bytes 0-19/1000\r\n"));
        else
            fake_http_server::send_all(fd, fake_http_server::response(200, "OK", file_content));
        return true;
    });
    drive_on drive(s);
    std::string buf(20, '#');
    EXPECT_EQ(drive.layer().read_to_buffer("/f", 10, 20, buf.data()), 0u);
    EXPECT_EQ(buf, std::string(20, '#'));
    EXPECT_EQ(drive.layer().read_to_buffer("/wrong-range", 10, 20, buf.data()), 0u);
    EXPECT_EQ(buf, std::string(20, '#'));
    collecting_sink sink;
    EXPECT_EQ(drive.layer().read_to_callback("/f", 10, 20, nullptr, &sink), 0u);
    EXPECT_EQ(sink.data, "");
    recording_completer c;
    const std::uint16_t blocks[] = {0};
    EXPECT_FALSE(drive.layer().read_blocks("/f", 1, blocks, 1, 200000, &c));
    EXPECT_EQ(c.data, "");

    // From offset 0 the whole file is the right bytes: the asked-for part is taken, the rest dropped.
    EXPECT_EQ(drive.layer().read_to_buffer("/f", 0, 20, buf.data()), 20u);
    EXPECT_EQ(buf, file_content.substr(0, 20));
    EXPECT_EQ(drive.layer().read_to_callback("/f", 0, 20, nullptr, &sink), 20u);
    EXPECT_EQ(sink.data, file_content.substr(0, 20));
}

TEST(DavLayerFaults, RetriesAsLongAsTheErrorCallbackSaysYes) {
    // The number of 503 answers the server still sends before answering normally; each test step
    // sets it.
    int failures_left = 0;
    fake_http_server s("127.0.0.1", 0, [&](const auto& req, int fd, fake_http_server&) {
        if (failures_left > 0) {
            --failures_left;
            fake_http_server::send_all(fd, fake_http_server::response(503, "Busy Now", ""));
        } else if (req.method == "GET") {
            fake_http_server::send_all(fd, ranged_answer(req));
        } else {
            fake_http_server::send_all(fd, fake_http_server::response(201, "Created", ""));
        }
        return true;
    });
    drive_on drive(s);
    std::string buf(100, '\0');

    failures_left = 1;  // no callback: one attempt only
    EXPECT_EQ(drive.layer().read_to_buffer("/f", 0, 100, buf.data()), 0u);
    EXPECT_EQ(s.count("GET"), 1u);

    counting_error_callback cb;
    drive.layer().set_error_callback(&cb);
    failures_left = 2;
    cb.yes_left = 2;
    // Two 503s each answered yes, then success: three GETs for this read, four in all with the
    // first read's one.
    EXPECT_EQ(drive.layer().read_to_buffer("/f", 100, 100, buf.data()), 100u);
    EXPECT_EQ(buf, file_content.substr(100, 100));
    EXPECT_EQ(cb.errors, 2);
    EXPECT_EQ(cb.texts[0], "Busy Now");
    EXPECT_EQ(s.count("GET"), 4u);

    // A retried upload starts its data again from byte 0; nothing is deleted first.
    failures_left = 1;
    cb.yes_left = 1;
    pattern_source src;
    EXPECT_EQ(drive.layer().upload("/up", 5000, nullptr, &src), 5000u);
    // Two PUTs, and the source was started once for each; the last PUT's body is the whole
    // pattern.
    EXPECT_EQ(src.restarts, 2);
    EXPECT_EQ(s.count("PUT"), 2u);
    EXPECT_EQ(s.requests().back().body, pattern(5000));
    EXPECT_EQ(s.count("DELETE"), 0u);

    // A source that refuses ends the upload without a question.
    pattern_source refusing;
    // The source refuses its first block; the unchanged error count shows no question was asked
    // though the callback would say yes five times.
    refusing.refuse_at = 0;
    cb.yes_left = 5;
    const int asked = cb.errors;
    EXPECT_EQ(drive.layer().upload("/up", 100000, nullptr, &refusing), 0u);
    EXPECT_EQ(cb.errors, asked);
}

TEST(DavLayerFaults, AFailureWhileCancelledAsksTheCancelQuestion) {
    // The handler closes every connection without an answer, so each request fails.
    fake_http_server s("127.0.0.1", 0, [](const auto&, int, fake_http_server&) { return false; });
    drive_on drive(s);
    counting_error_callback cb;
    drive.layer().set_error_callback(&cb);
    // With the thread's cancel event set, the failure asks the cancel question; after the reset,
    // the same failure asks the error question.
    get_thread_cancel_event().set();
    EXPECT_FALSE(drive.layer().remove("/x", false));
    get_thread_cancel_event().reset();
    EXPECT_EQ(cb.cancels, 1);
    EXPECT_EQ(cb.errors, 0);
    EXPECT_FALSE(drive.layer().remove("/x", false));
    EXPECT_EQ(cb.errors, 1);
}

// Each answer to a change is noted as a refusal the server would repeat or as a failure that may
// pass, with the server's status line.
TEST(DavLayerFaults, RefusalsAreToldFromFailuresThatMayPass) {
    struct answer_case {
        int status;
        const char* reason;
        bool refused;
    };
    // Each case pairs a status and reason with whether the layer should note it as a refusal the
    // server would repeat.
    const answer_case cases[] = {
        {403, "Forbidden", true},          {404, "Not Found", true},  {405, "Method Not Allowed", true},
        {409, "Conflict", true},           {412, "Precondition Failed", true}, {423, "Locked", true},
        {207, "Multi-Status", true},       {408, "Request Timeout", false},    {429, "Too Many Requests", false},
        {500, "Internal Server Error", false}, {503, "Service Unavailable", false},
        {507, "Insufficient Storage", false},
    };
    const answer_case* current = nullptr;
    fake_http_server s("127.0.0.1", 0, [&](const auto&, int fd, fake_http_server&) {
        fake_http_server::send_all(fd, fake_http_server::response(current->status, current->reason, ""));
        return true;
    });
    drive_on drive(s);
    pattern_source src;
    const std::vector<std::pair<const char*, std::function<bool()>>> changes = {
        {"DELETE", [&] { return drive.layer().remove("/d", false); }},
        {"MKCOL", [&] { return drive.layer().make_folder("/d"); }},
        {"MOVE", [&] { return drive.layer().rename("/f", "/g", false); }},
        {"PUT", [&] { return drive.layer().upload("/f", 100, nullptr, &src) == 100u; }},
        {"empty PUT", [&] { return drive.layer().create_empty_file("/f"); }},
    };
    for (const answer_case& c : cases) {
        current = &c;
        // Every change is tried against every status; remote_failure is cleared first, so last()
        // holds only this change's failure.
        for (const auto& [method, change] : changes) {
            // A multistatus answer reports the members of a DELETE or a MOVE.
            if (c.status == 207 && std::string(method) != "DELETE" && std::string(method) != "MOVE") continue;
            SCOPED_TRACE(std::string(method) + " answered " + std::to_string(c.status));
            remote_failure::clear();
            EXPECT_FALSE(change());
            EXPECT_EQ(remote_failure::last().refused, c.refused);
            if (c.status != 207) {
                EXPECT_EQ(remote_failure::last().text, std::to_string(c.status) + " " + c.reason);
            }
        }
    }

    // A server that does not answer at all may answer later.
    fake_http_server silent("127.0.0.1", 0, [](const auto&, int, fake_http_server&) { return false; });
    drive_on gone(silent);
    remote_failure::clear();
    EXPECT_FALSE(gone.layer().remove("/x", false));
    EXPECT_FALSE(remote_failure::last().refused);
    EXPECT_FALSE(remote_failure::last().text.empty());
}

namespace {

std::string multistatus(const std::string& responses) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">" + responses +
           "</D:multistatus>";
}

// Unlike the other helper files' version, this one takes the properties, so each entry can carry
// its own type, size and times.
std::string dav_response(const std::string& href, const std::string& props) {
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props +
           "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

// Keyed by name, so the order the server lists entries in does not matter; the tuple holds folder,
// size and the three times the layer passes on.
struct names_list final : ilist_callback {
    std::map<std::u16string, std::tuple<bool, std::uint64_t, std::int64_t, std::int64_t, std::int64_t>> entries;
    std::vector<std::int64_t> stamps;
    void reserve(std::int64_t) override {}
    bool on_entry(std::u16string_view name, bool folder, std::uint64_t size, const char16_t*, std::uint32_t,
                  std::int64_t m, std::int64_t c, std::int64_t a) override {
        entries[std::u16string(name)] = {folder, size, m, c, a};
        return true;
    }
    void set_folder_stamp(std::int64_t s) override { stamps.push_back(s); }
};

}  // namespace

// Only "full url" (a full URL with %20 decoded), "sub" and "nodates" may be kept. The folder
// itself, ".", "..", names whose decoded form holds a slash, backslash or NUL, a grandchild and an
// href outside the site are all dropped.
TEST(DavLayerFaults, ListingTakesOnlyDirectChildrenWithSafeNames) {
    const std::string mod = "<D:getlastmodified>Sun, 13 Sep 2020 12:26:40 GMT</D:getlastmodified>";
    std::map<std::string, std::string> answers;
    answers["/site/dir/"] = multistatus(
        dav_response("http://127.0.0.1/site/dir/", "<D:resourcetype><D:collection/></D:resourcetype>" + mod) +
        dav_response("http://127.0.0.1/site/dir/full%20url", "<D:getcontentlength>42</D:getcontentlength>" + mod) +
        dav_response("/site/dir/sub/", "<D:resourcetype><D:collection/></D:resourcetype>"
                                       "<D:creationdate>2020-09-13T12:26:40Z</D:creationdate>"
                                       "<D:lastaccessed>2021-01-01T00:00:00Z</D:lastaccessed>" + mod) +
        dav_response("/site/dir/nodates", "<D:getcontentlength>7</D:getcontentlength>"
                                          "<D:getlastmodified>not a date</D:getlastmodified>") +
        dav_response("/site/dir/..", mod) + dav_response("/site/dir/.", mod) +
        dav_response("/site/dir/a%2Fb", mod) + dav_response("/site/dir/back%5Cslash", mod) +
        dav_response("/site/dir/nul%00byte", mod) + dav_response("/site/dir/sub/deeper", mod) +
        dav_response("/elsewhere/x", mod));
    answers["/site/empty-answer/"] = multistatus("");
    fake_http_server s("127.0.0.1", 0, [&](const auto& req, int fd, fake_http_server&) {
        auto it = answers.find(req.target);
        if (it != answers.end())
            fake_http_server::send_all(fd, fake_http_server::response(207, "Multi-Status", it->second,
                                                                      "Content-Type: application/xml\r\n"));
        else if (req.target == "/site/plain-ok/")
            fake_http_server::send_all(fd, fake_http_server::response(200, "OK", "<html/>"));
        else
            fake_http_server::send_all(fd, fake_http_server::response(404, "Not Found", ""));
        return true;
    });
    drive_on drive(s);
    names_list got;
    ASSERT_TRUE(drive.layer().list("/dir", &got));
    ASSERT_EQ(got.entries.size(), 3u);
    // A missing creation time comes through as -1, while the access time takes the modified value.
    EXPECT_EQ(got.entries[u"full url"], std::make_tuple(false, std::uint64_t(42), std::int64_t(1600000000),
                                                        std::int64_t(-1), std::int64_t(1600000000)));
    EXPECT_EQ(got.entries[u"sub"], std::make_tuple(true, std::uint64_t(0), std::int64_t(1600000000),
                                                   std::int64_t(1600000000), std::int64_t(1609459200)));
    // An unparsable modified date and no other dates give -1 for all three times.
    EXPECT_EQ(got.entries[u"nodates"],
              std::make_tuple(false, std::uint64_t(7), std::int64_t(-1), std::int64_t(-1), std::int64_t(-1)));
    // The folder's own response supplies the single stamp, its modified value.
    EXPECT_EQ(got.stamps, std::vector<std::int64_t>{1600000000});

    // Answers that list nothing are failures, not empty folders.
    names_list none;
    // An empty multistatus, a 200 that is not a multistatus, and a 404 are all failures.
    EXPECT_FALSE(drive.layer().list("/empty-answer", &none));
    EXPECT_FALSE(drive.layer().list("/plain-ok", &none));
    EXPECT_FALSE(drive.layer().list("/missing", &none));
    EXPECT_TRUE(none.entries.empty());
    std::int64_t stamp = 0;
    // get_folder_stamp returns the same stamp the listing reported.
    EXPECT_TRUE(drive.layer().get_folder_stamp("/dir", stamp));
    EXPECT_EQ(stamp, 1600000000);
}

// Six threads make 25 reads each; every read must get its own range, and exactly 150 GETs show no
// read was answered by another thread's reply.
TEST(DavLayerFaults, ThreadsShareThePoolsSessionsOnePerThreadAtATime) {
    fake_http_server s("127.0.0.1", 0, [&](const auto& req, int fd, fake_http_server&) {
        fake_http_server::send_all(fd, ranged_answer(req));
        return true;
    });
    drive_on drive(s);
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Offsets stay at or below 899, so each 100-byte range fits in the file: thread 5
                // at step 24 reads from (185 + 264) % 900 = 449.
                const std::uint64_t offset = std::uint64_t((t * 37 + i * 11) % 900);
                std::string buf(100, '\0');
                if (drive.layer().read_to_buffer("/f", offset, 100, buf.data()) != 100 ||
                    buf != file_content.substr(offset, 100))
                    ++wrong;
            }
        });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(s.count("GET"), 150u);
}

namespace {

// Installs itself as the bridge for its lifetime and records each update's done count and figures;
// it answers no to both questions.
struct progress_recorder final : igui_man {
    std::vector<std::uint64_t> updates;
    std::vector<transfer_figures> figures;
    progress_recorder() { install_gui_man(this); }
    ~progress_recorder() override { install_gui_man(nullptr); }
    void add_transfer(transfer_op&) override {}
    void update_transfer(transfer_op& op) override {
        updates.push_back(op.done());
        figures.push_back(op.figures());
    }
    void remove_transfer(transfer_op&) override {}
    bool ask_error_retry(std::string_view) override { return false; }
    bool ask_cancel_retry() override { return false; }
};

// Sink that lets the fake clock run 40 ms per block and can refuse after some bytes, marking the
// record the way the cache's sink does when it has what it needs.
struct ticking_sink final : inetwork_layer_read_callback {
    platform::scoped_fake_tick& tick;
    transfer_op* op = nullptr;
    std::uint64_t got = 0;
    std::uint64_t stop_after = ~0ull;
    explicit ticking_sink(platform::scoped_fake_tick& t) : tick(t) {}
    bool on_data(const char*, std::size_t n, bool end) override {
        if (end) return true;
        tick.advance(40);
        if (got >= stop_after) {
            op->abort = true;
            return false;
        }
        got += n;
        return true;
    }
};

// Upload source of the pattern that lets the fake clock run 40 ms per block.
struct ticking_source final : inetwork_layer_callback {
    platform::scoped_fake_tick& tick;
    pattern_source inner;
    explicit ticking_source(platform::scoped_fake_tick& t) : tick(t) {}
    // Moves the fake clock like the sink, then hands out the pattern, restarting it when asked.
    bool read_next(char* b, std::size_t n, bool restart) override {
        tick.advance(40);
        return inner.read_next(b, n, restart);
    }
};

}  // namespace

TEST(DavLayerFaults, ProgressGoesIntoTheRecordAndToTheBridge) {
    // 4 MiB sent in 64 KiB pieces with short pauses, so the body reaches the layer in many blocks.
    const std::string body = pattern(4 << 20);
    fake_http_server s("127.0.0.1", 0, [&](const auto& req, int fd, fake_http_server&) {
        if (req.method == "PUT") {
            fake_http_server::send_all(fd, fake_http_server::response(201, "Created", ""));
            return true;
        }
        // Sent in pieces so that the body arrives in several blocks.
        fake_http_server::send_all(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" +
                                           std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
                                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        for (std::size_t at = 0; at < body.size(); at += 65536) {
            fake_http_server::send_all(fd, body.substr(at, 65536));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    });
    drive_on drive(s);
    test_connection conn;
    progress_recorder bridge;
    platform::scoped_fake_tick tick(5000);
    counting_error_callback cb;
    drive.layer().set_error_callback(&cb);
    {
        transfer_op op("/f", 0, body.size(), op_read, *conn.get_op_list(), get_thread_cancel_event(), body.size());
        ticking_sink sink(tick);
        sink.op = &op;
        EXPECT_EQ(drive.layer().read_to_callback("/f", 0, body.size(), &op, &sink), body.size());
        EXPECT_EQ(op.length, body.size());  // the record keeps the bytes delivered
        ASSERT_GE(bridge.updates.size(), 2u);
        // Updates only grow, and the last one the bridge saw is below the full size.
        EXPECT_TRUE(std::is_sorted(bridge.updates.begin(), bridge.updates.end()));
        EXPECT_LT(bridge.updates.back(), body.size());
    }
    {
        // A receiver that has enough marks the record and stops: judged by the status, no question.
        transfer_op op("/f", 0, body.size(), op_read, *conn.get_op_list(), get_thread_cancel_event(), body.size());
        ticking_sink sink(tick);
        sink.op = &op;
        // The sink refuses after 100000 bytes; the read returns what the sink accepted, the record
        // holds the same count, and no question is asked.
        sink.stop_after = 100000;
        const std::uint64_t got = drive.layer().read_to_callback("/f", 0, body.size(), &op, &sink);
        EXPECT_EQ(got, sink.got);
        EXPECT_EQ(op.length, got);
        EXPECT_GE(got, 100000u);
        EXPECT_LT(got, body.size());
        EXPECT_EQ(cb.errors + cb.cancels, 0);
    }
    {
        bridge.updates.clear();
        // An upload with its own record also reports at least two updates, and the server gets the
        // whole pattern.
        transfer_op op("/up", 0, 0, op_write, *conn.get_op_list(), get_thread_cancel_event(), 1 << 20);
        ticking_source src(tick);
        EXPECT_EQ(drive.layer().upload("/up", 1 << 20, &op, &src), std::uint64_t(1 << 20));
        EXPECT_GE(bridge.updates.size(), 2u);
        EXPECT_EQ(s.requests().back().body, pattern(1 << 20));
    }
}

// An upload the server fails and the user sends again: its figure never goes back, the resend
// shows as retrying until it passes what the first attempt reached, and the end shows the whole.
TEST(DavLayerFaults, AResentUploadShowsRetryingAndNeverGoesBack) {
    int puts = 0;
    fake_http_server s("127.0.0.1", 0, [&](const auto& req, int fd, fake_http_server&) {
        if (req.method != "PUT") return false;
        // The first PUT gets a 503 and the second a 201; the callback says yes once, so the upload
        // is sent again.
        fake_http_server::send_all(fd, ++puts == 1 ? fake_http_server::response(503, "Service Unavailable", "")
                                                   : fake_http_server::response(201, "Created", ""));
        return true;
    });
    drive_on drive(s);
    test_connection conn;
    progress_recorder bridge;
    platform::scoped_fake_tick tick(5000);
    counting_error_callback cb;
    cb.yes_left = 1;
    drive.layer().set_error_callback(&cb);
    constexpr std::uint64_t size = 1 << 20;
    transfer_op op("/up", 0, 0, op_write, *conn.get_op_list(), get_thread_cancel_event(), size);
    ticking_source src(tick);
    EXPECT_EQ(drive.layer().upload("/up", size, &op, &src), size);
    EXPECT_EQ(puts, 2);
    EXPECT_EQ(cb.errors, 1);
    ASSERT_GE(bridge.figures.size(), 3u);
    bool retried = false;
    // Each figure keeps the full total and never goes below the previous done; at least one shows
    // retrying.
    for (std::size_t i = 0; i < bridge.figures.size(); ++i) {
        const auto& f = bridge.figures[i];
        EXPECT_EQ(f.total, size);
        if (i > 0) {
            EXPECT_GE(f.done, bridge.figures[i - 1].done) << "never goes back";
        }
        retried = retried || f.state == transfer_state::retrying;
    }
    EXPECT_TRUE(retried) << "the resend was shown as one";
    EXPECT_EQ(bridge.figures.back().done, size);
    EXPECT_EQ(bridge.figures.back().state, transfer_state::sending);
    EXPECT_EQ(s.requests().back().body, pattern(size));
}

TEST(DavLayerFaults, ProxyGetsAbsoluteTargetsAndTheSiteCredentials) {
    fake_http_server proxy("127.0.0.1", 0, [](const auto& req, int fd, fake_http_server&) {
        fake_http_server::send_all(fd, ranged_answer(req));
        return true;
    });
    // The site name never resolves, so the read can succeed only through the configured proxy.
    dav_test_drive drive("site.invalid", 8081, "/dav", "user", "secret");
    drive.pool.configure("site.invalid", 8081, "127.0.0.1", proxy.port(), "user", "secret");
    std::string buf(10, '\0');
    ASSERT_EQ(drive.layer.read_to_buffer("/f", 0, 10, buf.data()), 10u);
    ASSERT_EQ(proxy.requests().size(), 1u);
    // The proxy gets the absolute URL with the site's host and port, and the site's Authorization
    // header.
    EXPECT_EQ(proxy.requests()[0].target, "http://site.invalid:8081/dav/f");
    EXPECT_EQ(proxy.requests()[0].header("authorization"), "Basic dXNlcjpzZWNyZXQ=");
}

// A hosted drive's upload first asks the login host for the file (PROPFIND): a file it has or does
// not know goes up there; a 404 naming another host in "Redirect" sends it there, once, without
// the credentials; anything else is the retry question's.
TEST(DavLayerFaults, HostedUploadProbesWhereTheFileLives) {
    std::uint16_t port = 0;
    // Builds a "Redirect" header to a host on the login host's port, which is known only after the
    // login host is constructed.
    const auto redirect_to = [&port](const std::string& host) {
        return "Redirect: http://" + host + ":" + std::to_string(port) + "/site/moved\r\n";
    };
    fake_http_server login_host("127.0.0.1", 0, [&](const auto& req, int fd, fake_http_server&) {
        std::string answer = fake_http_server::response(201, "Created", "");
        if (req.method == "PROPFIND") {
            if (req.target == "/site/exists") answer = fake_http_server::response(207, "Multi-Status", "");
            else if (req.target == "/site/moved") answer = fake_http_server::response(404, "Not Found", "", redirect_to("127.0.0.2"));
            else if (req.target == "/site/relative")
                answer = fake_http_server::response(404, "Not Found", "", "Redirect: /elsewhere/relative\r\n");
            else if (req.target == "/site/busy") answer = fake_http_server::response(500, "Busy Now", "");
            else answer = fake_http_server::response(404, "Not Found", "");
        }
        fake_http_server::send_all(fd, answer);
        return true;
    });
    port = login_host.port();
    // The storage server that holds the file sends it on again: that is not followed.
    fake_http_server holder("127.0.0.2", port, [&](const auto& req, int fd, fake_http_server&) {
        fake_http_server::send_all(fd, req.method == "PROPFIND"
                                           ? fake_http_server::response(404, "Not Found", "", redirect_to("127.0.0.3"))
                                           : fake_http_server::response(201, "Created", ""));
        return true;
    });

    drive_on drive(login_host);
    drive.layer().set_hosted(true);
    counting_error_callback cb;
    drive.layer().set_error_callback(&cb);

    struct upload_case {
        const char* path;
        bool goes_up;
        const char* question;  // the retry question asked, if any
    };
    // "exists" and "new" go up to the login host; a Redirect without a host ends the upload
    // without a question, and a 500 asks the question with its reason.
    const upload_case cases[] = {
        {"/exists", true, nullptr},
        {"/new", true, nullptr},
        {"/relative", false, nullptr},  // a Redirect without a host
        {"/busy", false, "Busy Now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::size_t puts = login_host.count("PUT");
        const std::size_t asked = cb.texts.size();
        pattern_source src;
        EXPECT_EQ(drive.layer().upload(c.path, 3000, nullptr, &src), c.goes_up ? 3000u : 0u);
        EXPECT_EQ(login_host.count("PUT") - puts, c.goes_up ? 1u : 0u);
        ASSERT_EQ(cb.texts.size() - asked, c.question ? 1u : 0u);
        if (c.question) {
            EXPECT_EQ(cb.texts.back(), c.question);
        }
    }
    // No DELETE, no Depth header on any request, and credentials on every request to the login
    // host.
    EXPECT_EQ(login_host.count("DELETE"), 0u) << "a PUT replaces a file alone";
    for (const auto& r : login_host.requests()) {
        EXPECT_EQ(r.header("depth"), "") << r.method << " " << r.target;
        EXPECT_FALSE(r.header("authorization").empty());
    }

    pattern_source src;
    EXPECT_EQ(drive.layer().upload("/moved", 3000, nullptr, &src), 3000u);
    EXPECT_EQ(login_host.count("PUT"), 2u) << "nothing more went to the login host";
    EXPECT_EQ(holder.count("PROPFIND"), 1u);
    ASSERT_EQ(holder.count("PUT"), 1u);
    EXPECT_EQ(holder.requests().back().body, pattern(3000));
    for (const auto& r : holder.requests()) EXPECT_EQ(r.header("authorization"), "");
    EXPECT_EQ(drive.layer().redirect_host("/moved"), "127.0.0.2") << "reads of the file follow it";

    // Other drives upload with a PUT alone.
    drive.layer().set_hosted(false);
    const std::size_t probes = login_host.count("PROPFIND");
    EXPECT_EQ(drive.layer().upload("/plain", 100, nullptr, &src), 100u);
    EXPECT_EQ(login_host.count("PROPFIND"), probes);
}

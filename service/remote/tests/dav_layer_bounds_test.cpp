// The WebDAV layer against servers that send too much: long names, endless or oversized bodies.
// Names come whole or not at all; bodies beyond their bounds end in a failure, not growth.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <functional>
#include <map>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "dav_test_data.hpp"
#include "service/remote/bandwidth_limiter.hpp"
#include "service/remote/thread_cancel.hpp"
#include "dav_test_drive.hpp"
#include "fake_http_server.hpp"
#include "listed_names.hpp"

namespace {

std::string multistatus(const std::string& responses) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">" + responses +
           "</D:multistatus>";
}

std::string dav_response(const std::string& href) {
    return "<D:response><D:href>" + href +
           "</D:href><D:propstat><D:prop><D:getcontentlength>1</D:getcontentlength></D:prop>"
           "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

// Sends text, then chunk after chunk until the client leaves; counts what got onto the wire.
void send_endless(int fd, const std::string& text, const std::string& chunk, std::atomic<std::uint64_t>& sent) {
    fake_http_server::send_all(fd, text);
    for (;;) {
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::uint64_t>(n);
    }
}

// A server that answers every request with body as a multistatus (read when the request comes).
fake_http_server answering_with(const std::string& body) {
    return fake_http_server("127.0.0.1", 0, [&body](const auto&, int fd, fake_http_server&) {
        fake_http_server::send_all(
            fd, fake_http_server::response(207, "Multi-Status", body, "Content-Type: application/xml\r\n"));
        return true;
    });
}

struct drive_on final {
    explicit drive_on(fake_http_server& s) : d("127.0.0.1", s.port(), "/site", "user", "secret") {
        d.layer.set_error_callback(&errors);
    }
    dav_test_drive d;
    counting_error_callback errors;
    network_layer& layer() { return d.layer; }
};

TEST(DavLayerBounds, LongNamesComeWholeOrNotAtAll) {
    // The property parser cuts hrefs this long to a part of their tail.
    const std::string long_name(4000, 'l');
    const std::string longer_name(5000, 'o');
    const std::string name_255(255, 'k');
    std::string wide_256;  // 128 two-byte characters, escaped
    for (int i = 0; i < 128; ++i) wide_256 += "%C3%A4";
    const std::string body =
        multistatus(dav_response("/site/dir/") + dav_response("/site/dir/first") + dav_response("/site/dir/" + long_name) +
                    dav_response("/site/dir/" + longer_name) +
                    dav_response("/site/dir/" + name_255) + dav_response("/site/dir/" + wide_256) +
                    dav_response("/site/dir/" + std::string(256, 'm')) + dav_response("/site/dir/last"));
    fake_http_server s = answering_with(body);
    drive_on drive(s);
    listed_names got;
    ASSERT_TRUE(drive.layer().list("/dir", &got));
    EXPECT_EQ(got.names, (std::vector<std::u16string>{u"first", std::u16string(255, u'k'), u"last"}));
}

TEST(DavLayerBounds, ALongHrefNeverBecomesTheNameOfItsTail) {
    // The property parser may hand over only the tail of a long href. Padding moves the cut over
    // the href until it lands on the second "/site/dir/": the tail would then name "planted".
    std::string body;
    fake_http_server s = answering_with(body);
    drive_on drive(s);
    for (std::size_t pad = 3700; pad < 4300; ++pad) {
        body = multistatus(dav_response("/site/dir/" + std::string(pad, 'x') + "/site/dir/planted") +
                           dav_response("/site/dir/"));
        listed_names got;
        ASSERT_TRUE(drive.layer().list("/dir", &got));
        ASSERT_TRUE(got.names.empty()) << "padding " << pad << ": " << got.names.front().size();
    }
}

TEST(DavLayerBounds, ChildrenOfADeepFolderAreListedHoweverLongTheirHrefs) {
    // The library's own property parser keeps 2 KiB of an href: past it a child came without
    // its name. Servers escape in either case and may send the full URL.
    std::string korean;  // four folders of 60 Korean syllables, 2,163 escaped bytes
    for (int f = 0; f < 4; ++f) {
        korean += "/";
        for (int i = 0; i < 60; ++i) korean += f % 2 ? "%ea%b0%80" : "%ED%95%9C";
    }
    struct deep_case {
        const char* what;
        std::string folder;  // escaped, below the site
        std::string href_prefix;
    };
    const deep_case cases[] = {
        {"ASCII, 3,000 bytes", "/" + std::string(3000, 'a'), "/site"},
        {"ASCII, 9,000 bytes in names of 200", [] {
             std::string p;
             for (int i = 0; i < 45; ++i) p += "/" + std::string(199, char('a' + i % 26));
             return p;
         }(), "/site"},
        {"Korean", korean, "/site"},
        {"Korean, full URLs", korean, "http://127.0.0.1/site"},
    };
    std::string body;
    fake_http_server s = answering_with(body);
    drive_on drive(s);
    for (const deep_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string at = c.href_prefix + c.folder;
        body = multistatus(dav_response(at + "/") + dav_response(at + "/file.txt") + dav_response(at + "/sub/") +
                           dav_response(at + "/%ea%b0%80") + dav_response(at + "/sub/deeper"));
        listed_names got;
        ASSERT_TRUE(drive.layer().list(c.folder, &got));
        EXPECT_EQ(got.names, (std::vector<std::u16string>{u"file.txt", u"sub", u"\uAC00"}));
    }
}

TEST(DavLayerBounds, OnlyPropertiesAServerGaveAreRead) {
    // Properties come in propstats of their own status; a 404 propstat holds what the resource lacks.
    const std::string body = multistatus(
        "<D:response><D:href>/site/dir/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/>"
        "</D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
        "<D:response><D:href>/site/dir/a</D:href><D:propstat><D:prop><D:getcontentlength>77</D:getcontentlength>"
        "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat><D:propstat><D:prop><D:resourcetype>"
        "<D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>"
        "</D:response>"
        "<D:response><D:href>/site/dir/b</D:href><D:propstat><D:prop><D:getcontentlength>12345678901"
        "</D:getcontentlength><D:resourcetype/></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
        "</D:response>"
        "<D:response><D:href>/site/dir/c/</D:href><D:propstat><D:prop><D:getcontentlength>5</D:getcontentlength>"
        "<D:resourcetype><D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
        "</D:propstat></D:response>"
        "<D:response><D:href>/site/dir/d</D:href><D:propstat><D:prop><D:getcontentlength>9</D:getcontentlength>"
        "</D:prop></D:propstat></D:response>");
    fake_http_server s = answering_with(body);
    drive_on drive(s);
    struct kinds final : ilist_callback {
        std::vector<std::tuple<std::u16string, bool, std::uint64_t>> got;
        void reserve(std::int64_t) override {}
        bool on_entry(std::u16string_view name, bool folder, std::uint64_t size, const char16_t*, std::uint32_t,
                      std::int64_t, std::int64_t, std::int64_t) override {
            got.emplace_back(name, folder, size);
            return true;
        }
        void set_folder_stamp(std::int64_t) override {}
    } listed;
    ASSERT_TRUE(drive.layer().list("/dir", &listed));
    const std::vector<std::tuple<std::u16string, bool, std::uint64_t>> want = {
        {u"a", false, 77}, {u"b", false, 12345678901ull}, {u"c", true, 5}, {u"d", false, 0}};
    EXPECT_EQ(listed.got, want);
}

TEST(DavLayerBounds, AListingOverItsBoundsFailsWithoutARetryQuestion) {
    struct bound_case {
        const char* what;
        listing_limits limits;
    };
    const bound_case cases[] = {
        {"bytes", {1 << 20, 1000000}},
        {"entries", {64ull << 20, 1000}},
    };
    for (const bound_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<std::uint64_t> sent{0};
        fake_http_server s("127.0.0.1", 0, [&](const auto&, int fd, fake_http_server&) {
            // No length: the body ends when the connection does, which it never does.
            std::string chunk;
            for (int i = 0; i < 100; ++i) chunk += dav_response("/site/dir/f" + std::to_string(i));
            send_endless(fd,
                         "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\nConnection: close\r\n\r\n"
                         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">",
                         chunk, sent);
            return false;
        });
        drive_on drive(s);
        drive.layer().set_listing_limits(c.limits);
        listed_names got;
        EXPECT_FALSE(drive.layer().list("/dir", &got));
        EXPECT_TRUE(got.names.empty());
        EXPECT_EQ(drive.errors.errors, 0);
        EXPECT_LT(sent.load(), 16u << 20);
    }
}

TEST(DavLayerBounds, EndlessErrorBodiesFail) {
    std::atomic<std::uint64_t> sent{0};
    fake_http_server s("127.0.0.1", 0, [&](const auto& req, int fd, fake_http_server&) {
        // Every answer is an error (a redirect for reads) with a body that never ends.
        const std::string head = req.method == "GET"        ? "HTTP/1.1 301 Moved\r\nLocation: /site/g\r\n"
                                 : req.method == "PROPFIND" ? "HTTP/1.1 207 Multi-Status\r\n"
                                                            : "HTTP/1.1 500 Broken\r\n";
        // A multistatus answer that never ends: blanks inside the root element are well-formed.
        const bool xml = req.method == "PROPFIND";
        send_endless(fd, head + "Connection: close\r\n\r\n" + (xml ? multistatus("").substr(0, multistatus("").size() - std::strlen("</D:multistatus>")) : ""),
                     std::string(65536, xml ? ' ' : 'e'), sent);
        return false;
    });
    drive_on drive(s);
    // The login test's answer is read up to a listing's size, then refused.
    EXPECT_EQ(drive.layer().test_login(), -2);
    EXPECT_LT(sent.load(), 80u << 20);
    sent = 0;
    std::string buf(10, '\0');
    EXPECT_EQ(drive.layer().read_to_buffer("/f", 0, 10, buf.data()), 0u);
    EXPECT_FALSE(drive.layer().remove("/f", false));
    EXPECT_FALSE(drive.layer().make_folder("/d"));
    pattern_source source;
    EXPECT_EQ(drive.layer().upload("/u", 10, nullptr, &source), 0u);
    EXPECT_LT(sent.load(), 16u << 20);
    EXPECT_EQ(drive.errors.errors, 4);
}

TEST(DavLayerBounds, AThrottledReadSeesItsReceiverStopWithinAWindow) {
    // At two bytes a second the drive lets one byte through per half-second window.
    const std::string body(200000, 'b');
    fake_http_server s("127.0.0.1", 0, [&](const auto&, int fd, fake_http_server&) {
        fake_http_server::send_all(fd, fake_http_server::response(206, "Partial Content", body,
                                                                  "Content-Range: bytes 0-199999/200000\r\n"));
        return true;
    });
    drive_on drive(s);
    std::shared_ptr<bandwidth_limiter> limiter = bandwidth_limiter::for_rate(2);
    drive.layer().set_limiter(limiter);
    std::promise<platform::event*> cancel;
    auto read = std::async(std::launch::async, [&] {
        cancel.set_value(&get_thread_cancel_event());
        collecting_sink sink;
        sink.refuse_after = 3;  // the receiver stops the transfer after three bytes
        drive.layer().read_to_callback("/f", 0, body.size(), nullptr, &sink);
        return sink.data.size();
    });
    platform::event* ev = cancel.get_future().get();
    // The bound only ends a failing test: the stop must not wait for the debt of a large block.
    const bool ended = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) ev->set();
    EXPECT_TRUE(ended);
    EXPECT_EQ(read.get(), 3u);
}

// A drive's rate changed while a read runs: that read ends with the limiter it began with (still
// alive though the drive let it go), the next read takes the new one.
TEST(DavLayerBounds, AReplacedLimiterServesTheReadUnderWayAndTheNextReadTakesTheNewOne) {
    const std::string body(100000, 'r');
    fake_http_server s("127.0.0.1", 0, [&](const auto&, int fd, fake_http_server&) {
        fake_http_server::send_all(fd, fake_http_server::response(206, "Partial Content", body,
                                                                  "Content-Range: bytes 0-99999/100000\r\n"));
        return true;
    });
    drive_on drive(s);
    std::shared_ptr<bandwidth_limiter> first = bandwidth_limiter::for_rate(400000000);
    const bandwidth_limiter* first_seen = first.get();
    std::shared_ptr<bandwidth_limiter> second = bandwidth_limiter::for_rate(300000000);
    drive.layer().set_limiter(first);

    struct swapping_sink final : inetwork_layer_read_callback {
        std::function<void()> on_first;
        std::vector<std::uint32_t> limits;  // the limit of the thread's limiter at each piece
        std::vector<const bandwidth_limiter*> seen;
        bool on_data(const char*, std::size_t, bool end) override {
            if (end) return true;
            seen.push_back(thread_limiter());
            limits.push_back(thread_limiter() ? thread_limiter()->limit() : 0);
            if (on_first) std::exchange(on_first, nullptr)();
            return true;
        }
    };
    swapping_sink during;
    during.on_first = [&] {
        drive.layer().set_limiter(second);
        first.reset();  // the read holds the only reference now
    };
    ASSERT_EQ(drive.layer().read_to_callback("/f", 0, body.size(), nullptr, &during), body.size());
    ASSERT_GE(during.seen.size(), 2u) << "the body came in one piece; nothing was read after the change";
    for (std::size_t i = 0; i < during.seen.size(); ++i) {
        EXPECT_EQ(during.seen[i], first_seen) << "piece " << i;
        EXPECT_EQ(during.limits[i], 200000000u) << "piece " << i;
    }

    swapping_sink next;
    ASSERT_EQ(drive.layer().read_to_callback("/f", 0, body.size(), nullptr, &next), body.size());
    ASSERT_FALSE(next.seen.empty());
    EXPECT_EQ(next.seen.front(), second.get());
    EXPECT_EQ(next.limits.front(), 150000000u);

    drive.layer().set_limiter(nullptr);
    swapping_sink unlimited;
    ASSERT_EQ(drive.layer().read_to_callback("/f", 0, body.size(), nullptr, &unlimited), body.size());
    ASSERT_FALSE(unlimited.seen.empty());
    EXPECT_EQ(unlimited.seen.front(), nullptr);
}

}  // namespace

// The hosted storage client's toolkit that the drives do not use: the entry list and the share
// operations against the scripted service, the WebDAV requests against scripted HTTP servers
// (headers, "New-uri", "Redirect", the proxy), the error texts, URL escaping and the recursive
// folder deletion.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "service/remote/storage_date.hpp"
#include "service/remote/storage_dav.hpp"
#include "service/remote/storage_errors.hpp"
#include "service/remote/storage_escape.hpp"
#include "service/remote/storage_http.hpp"
#include "service/remote/storage_local.hpp"
#include "service/remote/storage_session.hpp"
#include "service/remote/tests/fake_http_server.hpp"
#include "service/remote/tests/fake_storage_server.hpp"

namespace {

using namespace std::chrono_literals;
using behaviour = fake_storage_server::behaviour;
namespace fs = std::filesystem;

// Builds an entry whose bytes all hold fill, except index 0, always 'n', and index 2047, one above
// fill. With fills 1, 2 and 3 no two entries are equal, so comparing (*entries)[2] with
// entry_of(3) shows whole entries arrive in their order.
storage::entry entry_of(std::uint8_t fill) {
    storage::entry e;
    e.fill(fill);
    e[0] = 'n';
    e[2047] = static_cast<std::uint8_t>(fill + 1);
    return e;
}

class StorageToolkit : public ::testing::Test {
protected:
    // The base address names 127.0.0.2, where nothing listens: commands for the storage server
    // must go to it instead.
    storage_session_ptr session(const std::string& base_ip = "127.0.0.2", const std::string& storage_server = "127.0.0.1") {
        auto s = storage_session_create("http://" + base_ip + ":" + std::to_string(server_.port()) + "/", storage_server,
                                        "docs@acct", "pass word", "", 0);
        EXPECT_TRUE(s);
        // A short wait keeps the failure cases below from stretching the test.
        if (s) s->wait = 300ms;
        return s;
    }
    fake_storage_server server_{"pass word"};
};

TEST_F(StorageToolkit, EntryListComesFromTheStorageServerWholeEntriesOnly) {
    server_.set_entries({entry_of(1), entry_of(2), entry_of(3)});
    auto s = session();
    std::uint32_t count = 0;
    // The server holds three entries, so the call must return all three as one list and set count
    // to 3.
    const auto* entries = storage_list_entries(*s, "docs/sub", count);
    ASSERT_NE(entries, nullptr) << s->error_text;
    ASSERT_EQ(count, 3u);
    EXPECT_EQ((*entries)[2], entry_of(3));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // One request only: the expected command code, the path as its argument, a stamp the server
    // accepts and no bytes after the stamp.
    EXPECT_EQ(requests[0].head.command, 48u);
    EXPECT_EQ(requests[0].head.argument, "docs/sub");
    EXPECT_TRUE(requests[0].stamp_ok);
    EXPECT_TRUE(requests[0].extra.empty());
    // Freeing hands the list back to the session; afterwards its entry_lists holds none.
    storage_free_entries(*s, entries);
    EXPECT_TRUE(s->entry_lists.empty());

    struct failure_case {
        const char* what;
        behaviour b;
        std::string storage_server;
        std::uint32_t error;
    };
    const failure_case cases[] = {
        {"no data", behaviour::no_data, "127.0.0.1", storage::no_data},
        {"count above the entries", behaviour::lying_count, "127.0.0.1", EPROTO},
        {"data cut short", behaviour::short_data, "127.0.0.1", ECONNRESET},
        {"refused", behaviour::refuse, "127.0.0.1", EPROTO},
        {"no storage server", behaviour::answer, "", EDESTADDRREQ},
    };
    for (const auto& c : cases) {
        server_.set_behaviour(storage::cmd_entry_list, c.b);
        // Each case gets a fresh session, so last_error comes from that call alone. The empty
        // storage server makes the last case fail with EDESTADDRREQ even though the server would
        // answer.
        auto f = session("127.0.0.2", c.storage_server);
        // count starts at 9, so the check below shows that a failure resets it to 0 rather than
        // leaving it as it was.
        count = 9;
        EXPECT_EQ(storage_list_entries(*f, "docs", count), nullptr) << c.what;
        EXPECT_EQ(count, 0u) << c.what;
        EXPECT_EQ(f->last_error, c.error) << c.what << ": " << f->error_text;
    }

    // No entries is a list, not a failure.
    server_.set_behaviour(storage::cmd_entry_list, behaviour::answer);
    server_.set_entries({});
    count = 9;
    // An empty list still comes back as a non-null pointer with count 0, so a caller tells it
    // apart from a failure by the pointer.
    const auto* none = storage_list_entries(*s, "empty", count);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(count, 0u);
}

TEST_F(StorageToolkit, ShareOperationsCarryTheirExtraBytes) {
    const std::vector<std::uint8_t> extra = {'X', 0, 1, 2, 0xff, 'e'};
    struct operation_case {
        std::uint32_t command;
        bool (*send)(storage_session&, const std::string&, std::span<const std::uint8_t>);
    };
    // Captureless lambdas fix the share operation's flag, false for one command code and true for
    // the other. They convert to the same function-pointer type as storage_further_operation, so
    // one loop drives all three.
    const operation_case cases[] = {
        {20, [](storage_session& s, const std::string& a, std::span<const std::uint8_t> e) {
             return storage_share_operation(s, false, a, e);
         }},
        {24, [](storage_session& s, const std::string& a, std::span<const std::uint8_t> e) {
             return storage_share_operation(s, true, a, e);
         }},
        {28, storage_further_operation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // These go to the base address.
        auto s = session("127.0.0.1", "");
        ASSERT_TRUE(c.send(*s, "docs", extra)) << s->error_text;
        const auto r = server_.requests().back();
        EXPECT_EQ(r.head.command, c.command);
        EXPECT_EQ(r.head.argument, "docs");
        EXPECT_TRUE(r.stamp_ok);
        // The stamp's payload: "docs@acct", ESC, 32 digits, ESC, the time's 10 digits.
        EXPECT_EQ(r.head.data_length, 53u + extra.size());
        EXPECT_EQ(r.extra, extra);

        // Once the refusal is scripted, the same call fails with EPROTO. A 128-byte argument then
        // fails with EINVAL.
        server_.set_behaviour(c.command, behaviour::refuse);
        EXPECT_FALSE(c.send(*s, "docs", extra));
        EXPECT_EQ(s->last_error, static_cast<std::uint32_t>(EPROTO));
        EXPECT_FALSE(c.send(*s, std::string(128, 'a'), extra)) << "an argument longer than its field";
        EXPECT_EQ(s->last_error, static_cast<std::uint32_t>(EINVAL));
    }
}

TEST(StorageErrors, EveryCodeHasItsText) {
    std::set<std::string> texts;
    // Walks the 14 codes from 30000 to 30013 inclusive; the set catches any two codes sharing one
    // text.
    for (std::uint32_t code = 30000; code <= 30013; ++code) {
        const std::string text = storage::error_text(code);
        EXPECT_FALSE(text.empty()) << code;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), 14u) << "one text per code";
    EXPECT_EQ(storage::error_text(storage::no_data), "The reply carried no data.");
    EXPECT_EQ(storage::error_text(storage::empty_share_list), "The share list was empty.");
    EXPECT_EQ(storage::error_text(storage::timed_out), "The connection timed out.");
    // Codes outside the toolkit's own fall back to system texts. ECONNREFUSED gets its usual
    // message, 0 gets an empty string, and 30014, just past the range, gets whatever
    // std::generic_category gives it.
    EXPECT_EQ(storage::error_text(ECONNREFUSED), "Connection refused") << "the system's text";
    EXPECT_EQ(storage::error_text(0), "");
    EXPECT_EQ(storage::error_text(30014), std::generic_category().message(30014));

    // A failed command leaves its code and that code's text on the session.
    fake_storage_server server("pw");
    server.set_behaviour(storage::cmd_entry_list, behaviour::no_data);
    auto s = storage_session_create("http://127.0.0.1:" + std::to_string(server.port()) + "/", "127.0.0.1", "u", "pw",
                                    "", 0);
    ASSERT_TRUE(s);
    std::uint32_t count = 0;
    EXPECT_EQ(storage_list_entries(*s, "x", count), nullptr);
    EXPECT_EQ(s->error_text, storage::error_text(storage::no_data));
}

TEST(StorageEscape, KeepsLettersDigitsAndSlashesOnly) {
    struct escape_case {
        std::string plain;
        std::string escaped;
    };
    // Only ASCII letters, digits and '/' pass through unchanged. Every other byte becomes '%' with
    // two uppercase hex digits: '-', '.', '_', '~', '%', NUL and bytes above 0x7f alike, e.g. 0xc3
    // 0xa4 gives %C3%A4. Each pair also checks that unescaping restores the plain text.
    const escape_case cases[] = {
        {"", ""},
        {"/dav/Docs/2026", "/dav/Docs/2026"},
        {"a b", "a%20b"},
        {"-._~!", "%2D%2E%5F%7E%21"},
        {"\xc3\xa4", "%C3%A4"},
        {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
        {"%", "%25"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(storage::url_escape(c.plain), c.escaped) << c.escaped;
        EXPECT_EQ(storage::url_unescape(c.escaped), c.plain) << c.escaped;
    }
    EXPECT_EQ(storage::url_unescape("a%2fb%2Fc+d"), "a/b/c+d") << "either case; other bytes as they are";
    // A '%' must be followed by exactly two hex digits. A lone or cut-short escape, or a non-hex
    // digit, makes the whole result nullopt rather than a partly decoded string.
    for (const char* bad : {"%", "%4", "a%G0", "%0g", "x%"}) EXPECT_EQ(storage::url_unescape(bad), std::nullopt) << bad;
}

TEST(StorageDates, HttpDatesShowInLocalTime) {
    const char* saved = std::getenv("TZ");
    const std::string before = saved ? saved : "";
    // KST-9 is a POSIX zone nine hours ahead of UTC, so 05:00 GMT shows as 14:00 the same day.
    // tzset makes the C library pick up the new TZ.
    setenv("TZ", "KST-9", 1);
    tzset();
    struct date_case {
        const char* http;
        const char* shown;
    };
    // The three date layouts HTTP allows, including the one with a two-digit year, all give the
    // same local time. Text that is no date gives an empty string.
    const date_case cases[] = {
        {"Sun, 13 Dec 2026 05:00:00 GMT", "2026-12-13 14:00:00"},
        {"Sunday, 13-Dec-26 05:00:00 GMT", "2026-12-13 14:00:00"},
        {"Sun Dec 13 05:00:00 2026", "2026-12-13 14:00:00"},
        {"yesterday", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(storage::http_date_display(c.http), c.shown) << c.http;
    // Restores TZ as it was, unsetting it if it was unset, so later tests in the program keep the
    // original local time.
    if (saved) setenv("TZ", before.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(StorageHeaders, PairsOfNameAndValue) {
    using pairs = storage::detail::header_pairs;
    // Header text is "Name|value" pairs split by commas; a value may be empty and may hold spaces.
    EXPECT_EQ(storage::detail::parse_headers(""), pairs{});
    EXPECT_EQ(storage::detail::parse_headers("X-One|1,X-Two|two words"),
              (pairs{{"X-One", "1"}, {"X-Two", "two words"}}));
    EXPECT_EQ(storage::detail::parse_headers("X-Empty|"), (pairs{{"X-Empty", ""}}));
    // Any malformed pair fails the whole text: no bar, an empty name, a trailing comma, or a CR/LF
    // that would start a new header line.
    for (const char* bad : {"novalue", "|value", "A|1,", "A|1\r\nInjected|x", "A|1\n"})
        EXPECT_EQ(storage::detail::parse_headers(bad), std::nullopt) << bad;
}

TEST(StorageLocal, DeletesAFolderTreeWithoutFollowingLinks) {
    // mkdtemp replaces the X's to make a fresh folder, so separate runs do not share a tree.
    char tmpl[] = "/tmp/qm-tree-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path root = tmpl;
    const fs::path outside = root / "outside";
    fs::create_directories(outside / "kept");
    std::ofstream(outside / "kept" / "file") << "stays";
    const fs::path tree = root / "tree";
    fs::create_directories(tree / "a" / "b");
    std::ofstream(tree / "a" / "b" / "f") << "x";
    std::ofstream(tree / "top") << "y";
    // Two links inside the tree point out of it, one to outside/kept and one to the file in it,
    // and both targets must survive the deletion.
    fs::create_directory_symlink(outside / "kept", tree / "a" / "link_to_folder");
    fs::create_symlink(outside / "kept" / "file", tree / "link_to_file");

    // Refused: what is not an absolute, real folder.
    fs::create_directory_symlink(tree, root / "tree_link");
    // Refused, in order: a relative path, the root, a link to the tree, a regular file and a path
    // that does not exist. The check after the loop shows none of them removed anything.
    for (const fs::path& p : {fs::path("tree"), fs::path("/"), root / "tree_link", tree / "top", root / "missing"})
        EXPECT_FALSE(storage::delete_folder_tree(p)) << p;
    EXPECT_TRUE(fs::exists(tree / "a" / "b" / "f"));

    EXPECT_TRUE(storage::delete_folder_tree(tree));
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_TRUE(fs::exists(outside / "kept" / "file")) << "links are removed, their targets kept";
    fs::remove_all(root);
}

// ---- the WebDAV toolkit against scripted servers -------------------------------------------------

std::string multistatus(const std::vector<std::string>& responses) {
    // Wraps the given response elements in a DAV: multistatus document, the body of a PROPFIND
    // answer.
    std::string body = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
    for (const auto& r : responses) body += r;
    return body + "</D:multistatus>";
}

// Builds one response element. folder adds the collection resourcetype, an empty length leaves out
// getcontentlength, an empty source leaves out source, and every record gets the same
// last-modified date.
std::string response_xml(const std::string& href, bool folder, const std::string& length, const std::string& source = "") {
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" +
           (folder ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>") +
           (length.empty() ? "" : "<D:getcontentlength>" + length + "</D:getcontentlength>") +
           "<D:getlastmodified>Sun, 13 Dec 2026 05:00:00 GMT</D:getlastmodified>" +
           (source.empty() ? "" : "<D:source>" + source + "</D:source>") +
           "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

storage_session_ptr http_session(std::uint16_t port) {
    // No storage server and no proxy: these sessions only talk WebDAV to the scripted server on
    // 127.0.0.1.
    return storage_session_create("http://127.0.0.1:" + std::to_string(port) + "/", "", "docs@acct", "pass word", "", 0);
}

TEST(StorageDav, RequestsCarryTheToolkitsHeadersAndNameTheirTargetInNewUri) {
    fake_http_server server("127.0.0.1", 0, [](const auto& req, int fd, fake_http_server&) {
        // A target containing "refused" gets 409, MKCOL gets 201 and everything else 204, so only
        // the refused path fails.
        const int status = req.target.find("refused") != std::string::npos ? 409 : req.method == "MKCOL" ? 201 : 204;
        fake_http_server::send_all(fd, fake_http_server::response(status, status == 409 ? "Conflict" : "Done", ""));
        return true;
    });
    auto s = http_session(server.port());
    ASSERT_TRUE(s);
    ASSERT_TRUE(storage_dav_make_folder(*s, "/new folder", "X-One|1,X-Two|2"));
    ASSERT_TRUE(storage_dav_copy(*s, "/a b", "/c&d", false));
    // This source lacks the leading slash, yet the table below expects the same /dav/a%20b target
    // as the copy.
    ASSERT_TRUE(storage_dav_move(*s, "a b", "/e", true));
    ASSERT_TRUE(storage_dav_delete(*s, "/e"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    struct expected {
        const char* method;
        const char* target;
        const char* new_uri;
        const char* overwrite;
    };
    // Every target gets the /dav prefix and is escaped, so '&' becomes %26. Copy and move name
    // their destination in New-uri, never in Destination, and their overwrite flag becomes F or T.
    const expected want[] = {
        {"MKCOL", "/dav/new%20folder", "", ""},
        {"COPY", "/dav/a%20b", "/dav/c%26d", "F"},
        {"MOVE", "/dav/a%20b", "/dav/e", "T"},
        {"DELETE", "/dav/e", "", ""},
    };
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(want[i].method);
        EXPECT_EQ(requests[i].method, want[i].method);
        EXPECT_EQ(requests[i].target, want[i].target);
        EXPECT_EQ(requests[i].header("new-uri"), want[i].new_uri);
        EXPECT_EQ(requests[i].header("overwrite"), want[i].overwrite);
        EXPECT_EQ(requests[i].header("destination"), "");
        EXPECT_EQ(requests[i].header("cache-control"), "no-cache");
        EXPECT_EQ(requests[i].header("authorization"), s->authorization);
    }
    EXPECT_EQ(requests[0].header("x-one"), "1");
    EXPECT_EQ(requests[0].header("x-two"), "2");

    // A 409 maps to request_refused, and error_text keeps the status code and reason.
    EXPECT_FALSE(storage_dav_delete(*s, "/refused"));
    EXPECT_EQ(s->last_error, storage::request_refused);
    EXPECT_NE(s->error_text.find("409 Conflict"), std::string::npos) << s->error_text;
    // The CR/LF makes the header text fail to parse before any request goes out, so the DELETE
    // count stays at the two already made.
    EXPECT_FALSE(storage_dav_delete(*s, "/x", "Bad\r\nHeader|1"));
    EXPECT_EQ(server.count("DELETE"), 2u) << "a bad header text sends nothing";
}

TEST(StorageDav, RedirectMovesTheRequestWithoutTheCredentials) {
    std::uint16_t port = 0;
    fake_http_server login_host("127.0.0.1", 0, [&](const auto& req, int fd, fake_http_server&) {
        const std::string to = req.target == "/dav/loop" ? "127.0.0.1" : "127.0.0.2";
        fake_http_server::send_all(fd, fake_http_server::response(
                                           404, "Not Found", "",
                                           "Redirect: http://" + to + ":" + std::to_string(port) + req.target + "\r\n"));
        return true;
    });
    port = login_host.port();
    fake_http_server holder("127.0.0.2", port, [](const auto&, int fd, fake_http_server&) {
        fake_http_server::send_all(fd, fake_http_server::response(204, "No Content", ""));
        return true;
    });
    auto s = http_session(port);
    ASSERT_TRUE(storage_dav_delete(*s, "/moved")) << s->error_text;
    ASSERT_EQ(holder.requests().size(), 1u);
    EXPECT_EQ(holder.requests()[0].target, "/dav/moved");
    // Sent to another host, the request goes without Authorization but keeps its other headers.
    EXPECT_EQ(holder.requests()[0].header("authorization"), "");
    EXPECT_EQ(holder.requests()[0].header("cache-control"), "no-cache");

    // Back to its own host the request keeps its credentials, until it has been sent on too often.
    EXPECT_FALSE(storage_dav_delete(*s, "/loop"));
    EXPECT_EQ(s->last_error, storage::redirected_too_often);
    std::size_t loops = 0;
    for (const auto& r : login_host.requests()) {
        if (r.target != "/dav/loop") continue;
        ++loops;
        EXPECT_EQ(r.header("authorization"), s->authorization);
    }
    // The first request plus max_dav_redirects redirected ones arrive before the call gives up.
    EXPECT_EQ(loops, std::size_t(storage::max_dav_redirects) + 1);
}

TEST(StorageDav, ListingTakesTheRecordsWithoutTheListedFolder) {
    fake_http_server server("127.0.0.1", 0, [](const auto& req, int fd, fake_http_server&) {
        // Of six responses only three become records. The listed folder itself, the *myself* entry
        // and the path outside /dav/f%20older/ are all expected to be left out.
        const std::string body = multistatus({
            response_xml("/dav/f%20older/", true, ""),
            response_xml("/dav/f%20older/*myself*", false, "1"),
            response_xml("/dav/f%20older/a.txt", false, "10", "src-a"),
            response_xml("/dav/f%20older/sub/", true, ""),
            response_xml("/dav/f%20older/sub/b%C3%A4.txt", false, " 12345678901"),
            response_xml("/dav/elsewhere.txt", false, "3"),
        });
        fake_http_server::send_all(
            fd, req.method == "PROPFIND"
                    ? fake_http_server::response(207, "Multi-Status", body, "Content-Type: application/xml\r\n")
                    : fake_http_server::response(405, "Not Allowed", ""));
        return true;
    });
    auto s = http_session(server.port());
    std::size_t count = 0;
    // depth_infinity asks for the whole tree, so the contents of sub/ come back named relative to
    // the listed folder.
    const auto* records = storage_dav_list(*s, "/f older", storage::depth_infinity, count);
    ASSERT_NE(records, nullptr) << s->error_text;
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(server.requests()[0].header("depth"), "infinity");
    EXPECT_EQ(server.requests()[0].target, "/dav/f%20older");
    EXPECT_NE(server.requests()[0].body.find("source"), std::string::npos);
    EXPECT_EQ((*records)[0].name, "a.txt");
    EXPECT_FALSE((*records)[0].folder);
    EXPECT_EQ((*records)[0].size, 10u);
    EXPECT_EQ((*records)[0].source, "src-a");
    // The fixed date, 13 Dec 2026 05:00:00 GMT, as seconds since the epoch: 1767225600 for the
    // start of 2026, plus 346 days and 5 hours.
    EXPECT_EQ((*records)[0].modified, 1797138000);
    EXPECT_EQ((*records)[1].name, "sub");
    EXPECT_TRUE((*records)[1].folder);
    // Names come back unescaped, so b%C3%A4 becomes the UTF-8 bytes of bä; a folder's name loses
    // its trailing slash.
    EXPECT_EQ((*records)[2].name, "sub/b\xc3\xa4.txt");
    // The length " 12345678901" is read past its leading space, and its value does not fit in 32
    // bits.
    EXPECT_EQ((*records)[2].size, 12345678901u);
    storage_free_listing(*s, records);
    EXPECT_TRUE(s->listings.empty());

    ASSERT_NE(storage_dav_list(*s, "/f older", 1, count), nullptr);
    EXPECT_EQ(server.requests()[1].header("depth"), "1");
    // Depth 2 is refused before anything is sent: the PROPFIND count stays at the two requests
    // above.
    EXPECT_EQ(storage_dav_list(*s, "/f older", 2, count), nullptr) << "depth 0, 1 or infinity";
    EXPECT_EQ(server.count("PROPFIND"), 2u);
}

TEST(StorageDav, ProxyGetsAbsoluteTargets) {
    fake_http_server proxy("127.0.0.1", 0, [](const auto&, int fd, fake_http_server&) {
        fake_http_server::send_all(fd, fake_http_server::response(201, "Created", ""));
        return true;
    });
    auto s = storage_session_create("http://storage.invalid:8081/", "", "docs@acct", "pass word", "127.0.0.1",
                                    proxy.port());
    ASSERT_TRUE(s);
    ASSERT_TRUE(storage_dav_make_folder(*s, "/p")) << s->error_text;
    ASSERT_EQ(proxy.requests().size(), 1u);
    // Through a proxy the request line carries the whole URL, not just the path.
    EXPECT_EQ(proxy.requests()[0].target, "http://storage.invalid:8081/dav/p");
    EXPECT_EQ(proxy.requests()[0].header("authorization"), s->authorization);
    // Proxy ports outside 1 to 65535 make creation fail, while an empty proxy host with port 0 is
    // accepted.
    for (int bad_port : {0, -1, 65536})
        EXPECT_FALSE(storage_session_create("http://h/", "", "u", "p", "127.0.0.1", bad_port)) << bad_port;
    EXPECT_TRUE(storage_session_create("http://h/", "", "u", "p", "", 0)) << "no proxy, no port";
}

}  // namespace

// A session with the hosted storage service against a scripted service on 127.0.0.1: the requests
// it sends, the replies it takes, the error codes of the failures, the space query's retries on
// time-outs only, and replies that stall or lie about their lengths.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "service/remote/storage_errors.hpp"
#include "service/remote/storage_session.hpp"
#include "service/remote/tests/fake_storage_server.hpp"

namespace {

using namespace std::chrono_literals;
using behaviour = fake_storage_server::behaviour;

// A loopback port nothing listens on: taken from a socket that is closed again.
std::uint16_t closed_port() {
    fake_storage_server gone("x");
    return gone.port();
}

class StorageSession : public ::testing::Test {
protected:
    // Every test starts with two shares and a space text holding a total and a used figure joined
    // by ESC. The server is built with the password that sessions must use.
    StorageSession() : server_("pass word") {
        server_.set_shares({{"docs", "dav1.example", "store1"}, {"pics", "127.0.0.1", "127.0.0.1"}});
        server_.set_space(std::string("1099511627776\x1b") + "52428800");
    }
    storage_session_ptr session(const std::string& password = "pass word", const std::string& storage_server = "") {
        auto s = storage_session_create("http://127.0.0.1:" + std::to_string(server_.port()) + "/", storage_server,
                                        "acct", password, "", 0);
        EXPECT_TRUE(s);
        if (s) {
            // A short wait keeps the stalling cases quick. space_port sends space queries to the
            // scripted server's own port.
            s->wait = 300ms;
            s->space_port = server_.port();
        }
        return s;
    }

    fake_storage_server server_;
};

TEST(StorageSessionCreate, ParsesTheBaseAddress) {
    struct address_case {
        const char* text;
        bool ok;
        const char* scheme;
        const char* host;
        std::uint16_t port;
        const char* path;
    };
    // A missing scheme defaults to http and a missing port to 80, even for https, and a missing
    // path becomes "/". Empty text, no host, or a port above 65535 gives no session.
    const address_case cases[] = {
        {"http://svc.example:8080/x", true, "http", "svc.example", 8080, "/x"},
        {"svc.example/dav/share", true, "http", "svc.example", 80, "/dav/share"},
        {"127.0.0.1", true, "http", "127.0.0.1", 80, "/"},
        {"https://svc.example", true, "https", "svc.example", 80, "/"},
        {"", false, "", "", 0, ""},
        {"http://", false, "", "", 0, ""},
        {"http://svc.example:99999/", false, "", "", 0, ""},
    };
    for (const auto& c : cases) {
        auto s = storage_session_create(c.text, "store", "user", "pw", "", 0);
        ASSERT_EQ(s != nullptr, c.ok) << c.text;
        if (!s) continue;
        EXPECT_EQ(s->base.scheme, c.scheme) << c.text;
        EXPECT_EQ(s->base.host, c.host) << c.text;
        EXPECT_EQ(s->base.port, c.port) << c.text;
        EXPECT_EQ(s->base.path, c.path) << c.text;
        EXPECT_EQ(s->storage_server, "store");
        EXPECT_EQ(s->last_error, 0u);
    }
}

TEST_F(StorageSession, ShareListIsAskedForWithTheAccountsStamp) {
    auto s = session();
    std::uint32_t count = 0;
    const auto* shares = storage_list_shares(*s, count);
    ASSERT_NE(shares, nullptr) << s->error_text;
    ASSERT_EQ(count, 2u);
    EXPECT_EQ((*shares)[1].name, "pics");
    EXPECT_EQ((*shares)[1].webdav_host, "127.0.0.1");
    EXPECT_EQ(s->last_error, 0u);

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The share list goes out as command 128 with an empty argument and a zero result field.
    EXPECT_EQ(requests[0].head.command, 128u);
    EXPECT_EQ(requests[0].head.argument, "");
    EXPECT_EQ(requests[0].head.result, 0u);
    EXPECT_TRUE(requests[0].magic_ok);
    EXPECT_TRUE(requests[0].stamp_ok);
    EXPECT_EQ(requests[0].user, "acct");
    // Lists handed out stay in share_lists until they are given back through storage_free_list.
    storage_free_list(*s, shares);
    EXPECT_TRUE(s->share_lists.empty());
}

TEST_F(StorageSession, ShareListFailuresHaveTheirCodes) {
    struct failure_case {
        const char* what;
        behaviour b;
        std::vector<storage::share_record> shares;
        std::string password;
        std::uint32_t error;
    };
    const std::vector<storage::share_record> one{{"docs", "h", "s"}};
    // Each failure has its own code. A refusal, a wrong password or a count above the records
    // gives EPROTO, and a reply ending early gives ECONNRESET. Silence past the wait gives
    // timed_out.
    const failure_case cases[] = {
        {"no data", behaviour::no_data, one, "pass word", storage::no_data},
        {"count of zero", behaviour::answer, {}, "pass word", storage::empty_share_list},
        {"count above the records", behaviour::lying_count, one, "pass word", EPROTO},
        {"data cut short", behaviour::short_data, one, "pass word", ECONNRESET},
        {"refused", behaviour::refuse, one, "pass word", EPROTO},
        {"wrong password", behaviour::answer, one, "not the password", EPROTO},
        {"no answer", behaviour::stall, one, "pass word", storage::timed_out},
    };
    for (const auto& c : cases) {
        server_.set_behaviour(storage::cmd_share_list, c.b);
        server_.set_shares(c.shares);
        auto s = session(c.password);
        // count starts nonzero to show that a failure resets it to 0.
        std::uint32_t count = 7;
        EXPECT_EQ(storage_list_shares(*s, count), nullptr) << c.what;
        EXPECT_EQ(count, 0u) << c.what;
        EXPECT_EQ(s->last_error, c.error) << c.what << ": " << s->error_text;
        EXPECT_TRUE(s->share_lists.empty()) << c.what;
    }
    EXPECT_EQ(server_.count(storage::cmd_share_list), std::size(cases)) << "the share list is never retried";
}

TEST_F(StorageSession, SpaceQueryGoesToTheStorageServer) {
    // The base address names a port nothing listens on: the query must not go there.
    auto s = storage_session_create("http://127.0.0.1:" + std::to_string(closed_port()) + "/dav/pics", "127.0.0.1",
                                    "pics@acct", "pass word", "", 0);
    ASSERT_TRUE(s);
    s->space_port = server_.port();
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    ASSERT_TRUE(storage_query_space(*s, "pics", total, used)) << s->error_text;
    EXPECT_EQ(total, 1099511627776ull);
    EXPECT_EQ(used, 52428800u);
    // The query moved the session's base to the storage server's host and the space port.
    EXPECT_EQ(s->base.host, "127.0.0.1");
    EXPECT_EQ(s->base.port, server_.port());
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The space query goes out as command 18, with the share's name as its argument.
    EXPECT_EQ(requests[0].head.command, 18u);
    EXPECT_EQ(requests[0].head.argument, "pics");
    EXPECT_TRUE(requests[0].stamp_ok);
    EXPECT_EQ(requests[0].user, "pics@acct");
}

TEST_F(StorageSession, SpaceQueryRetriesOnlyTimeOuts) {
    struct retry_case {
        const char* what;
        behaviour b;
        std::string space;
        std::uint32_t error;
        std::size_t attempts;
    };
    // Only the stall is tried again, three attempts in all. Every other failure stops after one.
    const retry_case cases[] = {
        {"no answer", behaviour::stall, "1\x1b" "0", storage::timed_out, 3},
        {"refused", behaviour::refuse, "1\x1b" "0", EPROTO, 1},
        {"no data", behaviour::no_data, "1\x1b" "0", storage::no_data, 1},
        {"data cut short", behaviour::short_data, "1\x1b" "0", ECONNRESET, 1},
        {"no ESC", behaviour::answer, "1 0", EPROTO, 1},
        {"longer than 255 bytes", behaviour::answer, "1\x1b" + std::string(300, '0'), EPROTO, 1},
    };
    for (const auto& c : cases) {
        server_.set_behaviour(storage::cmd_space, c.b);
        server_.set_space(c.space);
        // The scripted server keeps counting across cases, so each case measures from its own
        // starting count.
        const std::size_t before = server_.count(storage::cmd_space);
        auto s = session("pass word", "127.0.0.1");
        // total and used start at values no reply here gives, to show that a failure leaves them
        // untouched.
        std::uint64_t total = 99;
        std::uint64_t used = 98;
        EXPECT_FALSE(storage_query_space(*s, "docs", total, used)) << c.what;
        EXPECT_EQ(s->last_error, c.error) << c.what << ": " << s->error_text;
        EXPECT_EQ(server_.count(storage::cmd_space) - before, c.attempts) << c.what;
        EXPECT_EQ(total, 99u) << c.what;
        EXPECT_EQ(used, 98u) << c.what;
    }
}

TEST_F(StorageSession, SpaceQueryRefusedBeforeSending) {
    auto s = session("pass word", "127.0.0.1");
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    // A 128-character share name cannot fit the argument field, so the query fails with EINVAL.
    EXPECT_FALSE(storage_query_space(*s, std::string(128, 's'), total, used));
    EXPECT_EQ(s->last_error, static_cast<std::uint32_t>(EINVAL));
    // With no storage server named, there is nowhere to send the query. The count of zero shows
    // that neither this nor the over-long name reached the server.
    auto nowhere = session("pass word", "");
    EXPECT_FALSE(storage_query_space(*nowhere, "docs", total, used));
    EXPECT_EQ(server_.count(storage::cmd_space), 0u);

    // A connection refused is not a time-out: one attempt, the system's code.
    auto closed = session("pass word", "127.0.0.1");
    closed->space_port = closed_port();
    EXPECT_FALSE(storage_query_space(*closed, "docs", total, used));
    EXPECT_EQ(closed->last_error, static_cast<std::uint32_t>(ECONNREFUSED));
}

}  // namespace

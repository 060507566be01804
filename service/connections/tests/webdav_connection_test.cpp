// A WebDAV drive's connection as built at login: its label, limiter, space switch, hosted-service
// login form, connection ids across a failed construction, and the change notices it passes on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/codepage.hpp"
#include "platform/registry.hpp"
#include "service/ground/settings.hpp"
#include "service/remote/storage_record.hpp"
#include "service/remote/tests/fake_http_server.hpp"
#include "service/remote/tests/fake_storage_server.hpp"
#include "service/connections/webdav_connection.hpp"

namespace {

namespace fs = std::filesystem;

// Stands in for the drive manager: it keeps each notice as a (drive index, handle) pair and always
// answers true, so on_file_changed's result then depends only on whether it was given an entry.
struct recorder final : iconnection_callback {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> notices;
    bool notify(std::uint32_t drive_index, std::uint32_t handle) override {
        notices.emplace_back(drive_index, handle);
        return true;
    }
};

// Each test gets its own mkdtemp root, exported as QUILLMAP_ROOT, and the process-wide cache
// folder is pointed inside it; TearDown deletes the tree and ignores errors. global_settings() is
// shared, so a test that moves CacheFolder must move it back.
class WebdavConnection : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so tmpl holds the created path afterwards; if it
        // fails, SetUp stops and the test body does not run.
        char tmpl[] = "/tmp/qm-davconn-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("QUILLMAP_ROOT", tmpl, 1);
        global_settings().CacheFolder = platform::utf8_to_utf16((root_ / "cache").string());
    }
    void TearDown() override {
        unsetenv("QUILLMAP_ROOT");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Builds a plain (not hosted) login record whose rate keeps its default, which gives no
    // limiter; tests change single fields of the copy.
    static webdav_params params(std::string user = "user") {
        webdav_params p;
        p.server_host = "127.0.0.1";
        p.port = 1;  // nothing listens: nothing here goes to the network
        p.path = "/dav";
        p.user = std::move(user);
        p.password = "secret";
        p.code_page = 65001;
        p.site_text = u"site";
        return p;
    }
    // Opens the same local-machine key the connection reads its switch and hosted ports from;
    // tests dereference the result unchecked.
    std::optional<platform::registry_key> settings_key() const {
        return platform::registry_key::create(platform::registry_hive::local_machine,
                                              "SOFTWARE\\Tessaline Inc\\Quillmap");
    }

    fs::path root_;
    recorder manager_;
};

TEST_F(WebdavConnection, LabelFollowsTheUserName) {
    struct label_case {
        const char* user;
        bool hosted;
        std::u16string label;
    };
    const label_case cases[] = {
        {"plain", false, u"Quillmap"},
        {"name@example.org", false, u"example.org의 퀼맵"},
        {"name@example.org", true, u"example.org@name의 QX 퀼맵"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        webdav_params p = params(c.user);
        p.hosted = c.hosted ? 1 : 0;
        webdav_connection conn(manager_, 3, p);
        EXPECT_EQ(conn.get_space_info().volume_label, c.label);
    }
}

// A rate of 200000 bytes per second becomes a window of 500 that allows 100000 per window, which
// is half the rate per half second.
TEST_F(WebdavConnection, RateGivesAHalfSecondLimiter) {
    webdav_connection unlimited(manager_, 3, params());
    EXPECT_EQ(unlimited.limiter(), nullptr);
    webdav_params p = params();
    p.rate = 200000;
    webdav_connection limited(manager_, 3, p);
    ASSERT_NE(limited.limiter(), nullptr);
    EXPECT_EQ(limited.limiter()->window(), 500u);
    EXPECT_EQ(limited.limiter()->limit(), 100000u);
}

// set_rate hands the network layer a new limiter, and a holder of the old shared pointer keeps it
// unchanged. Traced: 1000 gives 500, 3 gives 1 by integer halving, 0 removes the limiter, and 4000
// brings it back at 2000.
TEST_F(WebdavConnection, ANewRateReplacesTheLimiterForTheNextReads) {
    webdav_params p = params();
    p.rate = 200000;
    webdav_connection conn(manager_, 3, p);
    auto held = conn.limiter();  // as a read under way holds it
    ASSERT_NE(held, nullptr);

    conn.set_rate(1000);
    auto now = conn.limiter();
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, held);
    EXPECT_EQ(now->window(), 500u);
    EXPECT_EQ(now->limit(), 500u);
    EXPECT_EQ(held->limit(), 100000u) << "the old limiter stays whole for its read";
    // automount_record_of writes this stored rate as the record's last field.
    EXPECT_EQ(conn.params().rate, 1000u) << "a remembered drive keeps the rate it has now";

    conn.set_rate(3);
    EXPECT_EQ(conn.limiter()->limit(), 1u) << "an odd rate rounds down";
    conn.set_rate(0);
    EXPECT_EQ(conn.limiter(), nullptr) << "rate 0: reads never wait";
    conn.set_rate(4000);
    ASSERT_NE(conn.limiter(), nullptr);
    EXPECT_EQ(conn.limiter()->limit(), 2000u);
}

// The first connection finds no value and writes its default of 1; its scope ends before the
// switch is turned off. The switch is read only at construction.
TEST_F(WebdavConnection, SpaceSwitchIsWrittenWhenMissingAndObeyed) {
    {
        webdav_connection conn(manager_, 3, params());
        EXPECT_TRUE(conn.space_updates_on());
    }
    EXPECT_EQ(settings_key()->query_dword("UpdateSpaceInformation"), 1u);
    settings_key()->set_dword("UpdateSpaceInformation", 0);
    webdav_connection conn(manager_, 3, params());
    EXPECT_FALSE(conn.space_updates_on());
}

// No url is given, so resolve_share has no address and the host stays empty. plain_password keeps
// the text for the storage service, "/dav" is put before the given path, and the port comes from
// the hosted WebDAV setting, which is 80 when unset.
TEST_F(WebdavConnection, HostedLoginUsesTheDigestAndTheSharePath) {
    webdav_params p = params("name@example.org");
    p.hosted = 1;
    webdav_connection conn(manager_, 3, p);
    EXPECT_EQ(conn.params().password, "5eb65d433a752f20d1da4eb86c784c8a");  // MD5 of "secret"
    EXPECT_EQ(conn.params().plain_password, "secret");
    EXPECT_EQ(conn.params().path, "/dav/dav");
    EXPECT_EQ(conn.params().port, 80);
    // No service to ask for the share: there is no server to log in to.
    EXPECT_TRUE(conn.params().server_host.empty());
    // verify_login returns -2 for an empty host without asking the network layer.
    EXPECT_EQ(conn.verify_login(), -2);
}

// A hosted drive against a scripted storage service: the share list picks the WebDAV host and the
// storage server, the space query fills the figures.
class HostedConnection : public WebdavConnection {
protected:
    // "docs" points both hosts at loopback and "moved" names other hosts, while the WebDAV hosts
    // of "sneaky" (a port and a path) and "away" (user information) fail plain_host_name. The
    // ports are written before any connection exists, because the constructor reads them once.
    void SetUp() override {
        WebdavConnection::SetUp();
        service_.set_shares({{"docs", "127.0.0.1", "127.0.0.1"},
                             {"moved", "dav.example", "store.example"},
                             {"sneaky", "127.0.0.1:1/x", "127.0.0.1"},
                             {"away", "user@elsewhere", "127.0.0.1"}});
        auto key = settings_key();
        key->set_dword("HostedServiceWebdavPort", 8081);
        key->set_dword("HostedServiceSpacePort", service_.port());
    }
    // resolve_share clears the preset server_host before the lookup, so only a matching share
    // restores it.
    webdav_params hosted(std::string user) const {
        webdav_params p = params(std::move(user));
        p.hosted = 1;
        p.server_host = "127.0.0.1";
        p.url = "http://127.0.0.1:" + std::to_string(service_.port()) + "/";
        return p;
    }

    fake_storage_server service_{"secret"};
};

// A share-list request goes out only when the user has an '@' and the url is neither empty nor
// starts with '/'. Matching is by exact name, so "Docs" finds nothing; "sneaky" and "away" do
// match but their hosts are refused. A storage server that is already given, such as
// "given.example", is kept over the share's.
TEST_F(HostedConnection, ShareListPicksTheHosts) {
    struct share_case {
        const char* user;
        std::string url;
        std::string storage_server;
        std::string host;
        std::string expected_storage;
        std::size_t requests;
    };
    const std::string service_url = "http://127.0.0.1:" + std::to_string(service_.port()) + "/";
    const share_case cases[] = {
        {"docs@acct", service_url, "", "127.0.0.1", "127.0.0.1", 1},
        {"moved@acct", service_url, "", "dav.example", "store.example", 1},
        {"moved@acct", service_url, "given.example", "dav.example", "given.example", 1},
        {"Docs@acct", service_url, "", "", "", 1},
        {"sneaky@acct", service_url, "", "", "", 1},
        {"away@acct", service_url, "", "", "", 1},
        {"docs", service_url, "", "", "", 0},
        {"docs@acct", "/local/path", "", "", "", 0},
        {"docs@acct", "", "", "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.url);
        webdav_params p = hosted(c.user);
        p.url = c.url;
        p.storage_server = c.storage_server;
        // The service's tally runs over the whole test, hence the difference.
        const std::size_t before = service_.count(storage::cmd_share_list);
        webdav_connection conn(manager_, 3, p);
        EXPECT_EQ(service_.count(storage::cmd_share_list) - before, c.requests);
        EXPECT_EQ(conn.params().server_host, c.host);
        EXPECT_EQ(conn.params().storage_server, c.expected_storage);
        EXPECT_EQ(conn.params().port, 8081);
        if (c.host.empty()) {
            EXPECT_EQ(conn.verify_login(), -2);
        }
    }
    // The share list was asked for with the account part and the plain password.
    const auto requests = service_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].user, "acct");
    EXPECT_TRUE(requests[0].stamp_ok);
}

// Only a hosted drive's uploads ask first where the file lives.
TEST_F(HostedConnection, UploadsProbeOnlyOnHostedDrives) {
    // Answers PROPFIND with 404 and anything else with 201 while counting each method.
    fake_http_server dav("127.0.0.1", 0, [](const auto& req, int fd, fake_http_server&) {
        fake_http_server::send_all(fd, req.method == "PROPFIND" ? fake_http_server::response(404, "Not Found", "")
                                                                : fake_http_server::response(201, "Created", ""));
        return true;
    });
    // Must precede building the hosted drive, since the port is read at construction; the plain
    // drive uses its own port from params.
    settings_key()->set_dword("HostedServiceWebdavPort", dav.port());
    // Fills any buffer with 'x' and always reports success.
    struct source final : inetwork_layer_callback {
        bool read_next(char* buffer, std::size_t length, bool) override {
            std::fill_n(buffer, length, 'x');
            return true;
        }
    } bytes;
    webdav_connection hosted_drive(manager_, 3, hosted("docs@acct"));
    ASSERT_EQ(hosted_drive.get_network_layer()->upload("/a.txt", 10, nullptr, &bytes), 10u);
    EXPECT_EQ(dav.count("PROPFIND"), 1u);
    EXPECT_EQ(dav.count("PUT"), 1u);

    webdav_params plain = params();
    plain.port = dav.port();
    webdav_connection plain_drive(manager_, 4, plain);
    ASSERT_EQ(plain_drive.get_network_layer()->upload("/b.txt", 10, nullptr, &bytes), 10u);
    // The plain drive's upload adds a PUT but no PROPFIND.
    EXPECT_EQ(dav.count("PROPFIND"), 1u);
    EXPECT_EQ(dav.count("PUT"), 2u);
}

// The fake answers with total and used bytes separated by \x1b. Traced: 1073741824 gives 2097152
// units, which makes 512 bytes a unit, and the 805306368 bytes free give 1572864.
TEST_F(HostedConnection, SpaceFiguresFollowTheService) {
    webdav_connection conn(manager_, 3, hosted("docs@acct"));
    service_.set_space(std::string("1073741824\x1b") + "268435456");
    conn.update_space_info();
    auto space = conn.get_space_info();
    EXPECT_EQ(space.full_size.total_units, 2097152u);
    EXPECT_EQ(space.full_size.caller_available_units, 1572864u);
    EXPECT_EQ(space.full_size.actual_available_units, 1572864u);
    EXPECT_EQ(space.size.total_units, 2097152u);
    EXPECT_EQ(space.size.available_units, 1572864u);
    EXPECT_EQ(space.volume_label, u"acct@docs의 QX 퀼맵");
    const auto requests = service_.requests();
    ASSERT_EQ(requests.back().head.command, storage::cmd_space);
    // The query names the share, the part before '@', while the session carries the whole user
    // name.
    EXPECT_EQ(requests.back().head.argument, "docs");
    EXPECT_EQ(requests.back().user, "docs@acct");
    EXPECT_TRUE(requests.back().stamp_ok);

    // A share over its quota has nothing free.
    service_.set_space(std::string("1024\x1b") + "4096");
    conn.update_space_info();
    EXPECT_EQ(conn.get_space_info().size.available_units, 0u);
    EXPECT_EQ(conn.get_space_info().size.total_units, 2u);

    // A failed query keeps the figures it had.
    service_.set_behaviour(storage::cmd_space, fake_storage_server::behaviour::refuse);
    conn.update_space_info();
    EXPECT_EQ(conn.get_space_info().size.total_units, 2u);
    service_.set_behaviour(storage::cmd_space, fake_storage_server::behaviour::answer);
    service_.set_space("lies");
    conn.update_space_info();
    EXPECT_EQ(conn.get_space_info().size.total_units, 2u);

    // The switch off, the minute's refresh asks nothing.
    const std::size_t asked = service_.count(storage::cmd_space);
    settings_key()->set_dword("UpdateSpaceInformation", 0);
    webdav_connection quiet(manager_, 3, hosted("docs@acct"));
    quiet.refresh_space_info();
    EXPECT_EQ(service_.count(storage::cmd_space), asked);
    conn.refresh_space_info();
    EXPECT_EQ(service_.count(storage::cmd_space), asked + 1);

    // A drive that is not hosted has no service to ask.
    webdav_params plain = hosted("docs@acct");
    plain.hosted = 0;
    plain.storage_server = "127.0.0.1";
    webdav_connection other(manager_, 3, plain);
    other.update_space_info();
    EXPECT_EQ(service_.count(storage::cmd_space), asked + 1);
    EXPECT_EQ(other.get_space_info().size.total_units, space_info::default_units);
}

// The id is taken before the tree is built, so the failed construction uses one: first gets n,
// failed n+1, third n+2.
TEST_F(WebdavConnection, IdsStayConsecutiveAcrossAFailedConstruction) {
    auto first = std::make_unique<webdav_connection>(manager_, 3, params());
    // A file where the cache folder should be: the tree cannot make its cache file.
    std::ofstream(root_ / "blocked") << "x";
    global_settings().CacheFolder = platform::utf8_to_utf16((root_ / "blocked").string());
    try {
        webdav_connection failed(manager_, 3, params());
        ADD_FAILURE() << "the construction should fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cache_fs");
    }
    // Restored for the next construction and for later tests, since the setting is process-wide.
    global_settings().CacheFolder = platform::utf8_to_utf16((root_ / "cache").string());
    webdav_connection third(manager_, 3, params());
    EXPECT_EQ(third.connection_id(), first->connection_id() + 2);
}

// The drive index given here is the one on_file_changed reports, paired with the root entry's
// handle.
TEST_F(WebdavConnection, MountInfoAndChangeNotices) {
    webdav_connection conn(manager_, 3, params());
    conn.set_mount_info(u"Q:", 9, 4);
    EXPECT_EQ(conn.get_mount_point(), u"Q:");
    EXPECT_EQ(conn.get_drive_index(), 9u);
    EXPECT_EQ(conn.get_owner_client_id(), 4);
    filesys::entry* root = conn.get_geometry()->root();
    EXPECT_TRUE(conn.on_file_changed(root));
    ASSERT_EQ(manager_.notices.size(), 1u);
    EXPECT_EQ(manager_.notices[0].first, 9u);
    EXPECT_EQ(manager_.notices[0].second, root->handle);
}

}  // namespace

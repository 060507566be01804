// A hosted drive's upload against a scripted login host beside a real Apache mod_dav on the same
// port: the login host answers the probe with 404 and a "Redirect" to Apache, and the file must
// land on Apache's disk, without the drive's credentials.
#include <gtest/gtest.h>

#include "fake_http_server.hpp"
#include "tests/support/dav_server.hpp"
#include "dav_test_data.hpp"
#include "dav_test_drive.hpp"

using testsupport::dav_server;

namespace {

TEST(HostedUploadOnServer, FollowsTheRedirectToTheStorageServerWithoutCredentials) {
    if (!dav_server::installed(dav_server::kind::apache)) GTEST_SKIP() << "Apache with mod_dav is not installed";
    struct server_case {
        bool basic_auth;
        bool lands;
    };
    // A storage server that wants credentials does not get the login host's.
    for (const server_case c : {server_case{false, true}, server_case{true, false}}) {
        SCOPED_TRACE(c.basic_auth ? "Apache with Basic authentication" : "Apache open");
        dav_server::options opts;
        opts.basic_auth = c.basic_auth;
        dav_server apache(dav_server::kind::apache, opts);
        apache.make_folder("/dav");
        apache.make_folder("/dav/share");
        apache.hand_over();
        const std::string redirect =
            "Redirect: http://127.0.0.1:" + std::to_string(apache.port()) + "/dav/share/report.bin\r\n";
        fake_http_server login_host("127.0.0.2", apache.port(), [&](const auto&, int fd, fake_http_server&) {
            fake_http_server::send_all(fd, fake_http_server::response(404, "Not Found", "", redirect));
            return true;
        });

        dav_test_drive drive("127.0.0.2", apache.port(), "/dav/share", "docs@acct", "5f4dcc3b5aa765d61d8327deb882cf99");
        drive.layer.set_hosted(true);
        counting_error_callback cb;
        drive.layer.set_error_callback(&cb);
        pattern_source src;
        EXPECT_EQ(drive.layer.upload("/report.bin", 200000, nullptr, &src), c.lands ? 200000u : 0u);

        EXPECT_EQ(login_host.count("PROPFIND"), 1u);
        EXPECT_EQ(login_host.count("PUT"), 0u);
        // The storage server is asked in turn before the PUT.
        EXPECT_EQ(apache.count_requests("PROPFIND", "/dav/share/report.bin"), 1u);
        EXPECT_EQ(apache.count_requests("PUT", "/dav/share/report.bin"), c.lands ? 1u : 0u);
        if (c.lands) {
            EXPECT_EQ(apache.read_file("/dav/share/report.bin"), pattern(200000));
            EXPECT_TRUE(cb.texts.empty());
        } else {
            EXPECT_FALSE(std::filesystem::exists(apache.disk_path("/dav/share/report.bin")));
            ASSERT_EQ(cb.texts.size(), 1u);
            EXPECT_EQ(cb.texts[0], "Unauthorized");
        }
    }
}

}  // namespace

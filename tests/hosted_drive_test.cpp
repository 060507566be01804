// Hosted drives end to end: the real service program and driver, a scripted storage service on
// 127.0.0.1 (its binary protocol has no real server here) and Apache mod_dav as the share's WebDAV
// host. The share list picks the host, files read and write through the drive, the volume's figures
// are the service's, and a service that stalls or lies leaves a drive with its default figures or
// no drive at all.

#include <sys/statvfs.h>

#include "protocol/cmd_client_records.hpp"
#include "platform/registry.hpp"
#include "service/ground/settings.hpp"
#include "service/remote/space_info.hpp"
#include "service/remote/storage_auth.hpp"
#include "service/remote/tests/fake_storage_server.hpp"
#include "tests/support/service_drives.hpp"

namespace {

using namespace testsupport;
using behaviour = fake_storage_server::behaviour;

constexpr const char* plain_password = "hosted pass";
constexpr std::uint64_t default_bytes = space_info::default_units * 512;

class HostedDrive : public service_drive_test {
protected:
    void before_start() override
    {
        // The WebDAV side takes the whole user name and the password's digest.
        dav_server::options o;
        o.user = "docs@acct";
        o.password = storage::md5_hex(plain_password);
        server_ = std::make_unique<dav_server>(server_kind(), o);
        server_->make_folder("dav");
        server_->write_file("dav/hello.txt", "hello hosted");
        service_ = std::make_unique<fake_storage_server>(plain_password);
        service_->set_shares({ { "other", "127.0.0.9", "127.0.0.9" }, { "docs", "127.0.0.1", "127.0.0.1" } });
        service_->set_space(std::string("1073741824\x1b") + "268435456");
        auto key = platform::registry_key::create(platform::registry_hive::local_machine, service_settings_key);
        ASSERT_TRUE(key);
        key->set_dword("HostedServiceWebdavPort", server_->port());
        key->set_dword("HostedServiceSpacePort", service_->port());
    }

    cvdtserv_cmds::mount_dav_cmd hosted_site(std::string_view mount_point, std::string user = "docs@acct") const
    {
        auto m = site(mount_point);
        m.URL = "http://127.0.0.1:" + std::to_string(service_->port()) + "/";
        m.User = std::move(user);
        m.Pass = plain_password;
        m.IsICSorTL = 1;
        return m;
    }

    struct figures {
        std::uint64_t total = 0;
        std::uint64_t available = 0;
    };
    static figures space_of(const fs::path& volume)
    {
        struct statvfs st {};
        EXPECT_EQ(::statvfs(volume.c_str(), &st), 0);
        return { std::uint64_t(st.f_blocks) * st.f_frsize, std::uint64_t(st.f_bavail) * st.f_frsize };
    }

    static std::string read_all(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::unique_ptr<fake_storage_server> service_;
};

TEST_F(HostedDrive, ShareHostServesTheFilesAndTheServiceTheFigures)
{
    auto pipe = connect();
    ASSERT_EQ(mount(pipe, hosted_site("X")).result, 0);
    auto x = volume_of('X');
    ASSERT_TRUE(x);

    EXPECT_EQ(read_all(*x / "hello.txt"), "hello hosted");
    std::ofstream(*x / "new.txt", std::ios::binary) << "written through the drive";
    EXPECT_TRUE(eventually([&] { return server_->read_file("dav/new.txt") == "written through the drive"; }));

    const auto space = space_of(*x);
    EXPECT_EQ(space.total, 1073741824u);
    EXPECT_EQ(space.available, 805306368u);

    // The share list with the account's stamp, then the space of the share with the whole name.
    const auto requests = service_->requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].head.command, storage::cmd_share_list);
    EXPECT_EQ(requests[0].user, "acct");
    EXPECT_EQ(requests[1].head.command, storage::cmd_space);
    EXPECT_EQ(requests[1].head.argument, "docs");
    EXPECT_EQ(requests[1].user, "docs@acct");
    for (const auto& r : requests) EXPECT_TRUE(r.stamp_ok && r.magic_ok);
    // The WebDAV requests went below the service's "/dav" folder.
    EXPECT_GT(server_->count_requests("PROPFIND", "/dav/"), 0u);
    EXPECT_EQ(server_->count_requests("PROPFIND", "/hello.txt"), 0u);
    EXPECT_TRUE(unmount(pipe, "X"));
}

TEST_F(HostedDrive, ShareListFailuresLeaveNoDrive)
{
    auto pipe = connect();
    EXPECT_EQ(mount(pipe, hosted_site("Y", "nobody@acct")).result, -2) << "no such share";
    auto wrong = hosted_site("Y");
    wrong.Pass = "not the password";
    EXPECT_EQ(mount(pipe, wrong).result, -2) << "the service refuses the stamp";
    service_->set_behaviour(storage::cmd_share_list, behaviour::lying_count);
    EXPECT_EQ(mount(pipe, hosted_site("Y")).result, -2) << "a count the bytes do not back";
    service_->set_behaviour(storage::cmd_share_list, behaviour::stall);
    EXPECT_EQ(mount(pipe, hosted_site("Y")).result, -2) << "no answer";
    EXPECT_FALSE(fs::exists(fs::symlink_status(link('Y'))));
    EXPECT_EQ(server_->count_requests("PROPFIND"), 0u) << "no host, no WebDAV request";
}

TEST_F(HostedDrive, SpaceFailuresKeepTheDriveWithItsDefaultFigures)
{
    auto pipe = connect();
    struct space_case {
        const char* what;
        behaviour b;
        std::string text;
    };
    const space_case cases[] = {
        { "a reply cut short", behaviour::short_data, std::string("1073741824\x1b") + "1" },
        { "a text without ESC", behaviour::answer, "1073741824 1" },
        { "no answer", behaviour::stall, "" },
    };
    char letter = 'P';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service_->set_behaviour(storage::cmd_space, c.b);
        service_->set_space(c.text);
        ASSERT_EQ(mount(pipe, hosted_site(std::string(1, letter))).result, 0);
        auto v = volume_of(letter);
        ASSERT_TRUE(v);
        EXPECT_EQ(read_all(*v / "hello.txt"), "hello hosted");
        const auto space = space_of(*v);
        EXPECT_EQ(space.total, default_bytes);
        EXPECT_EQ(space.available, default_bytes);
        EXPECT_TRUE(unmount(pipe, std::string(1, letter)));
        ++letter;
    }
}

} // namespace

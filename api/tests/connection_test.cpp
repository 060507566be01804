// The connection's parts that no export reaches: the login request's bounds, the start retry, and
// the install and re-point roads.

#include "api/service_connection.hpp"
#include "tests/support/fake_service.hpp"

#include "api/module_path.hpp"
#include "platform/service_manager.hpp"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

bool overlong_login(void*, int, int, char* user, char* password)
{
    std::memset(user, 'u', 64);
    std::memset(password, 'p', 128);
    return true;
}

TEST(Connection, LoginStringsStayInsideTheirBuffers)
{
    fake_service fake;
    qmapi::CServiceConnection connection(overlong_login, nullptr, nullptr, false);
    int error = 0;
    ASSERT_TRUE(connection.Connect(nullptr, 0, &error)) << error;
    fake.take_requests();
    fake.script({ hex("0c000000 6e69676c 01000000") });
    EXPECT_TRUE(connection.ManageLogin(u"ftp://h", u"s", false));
    auto requests = fake.take_requests();
    ASSERT_EQ(requests.size(), 1u);
    // 63 + 127 + 7 + 1 units of text.
    EXPECT_EQ(requests[0].size(), 36u + 2 * (63 + 127 + 7 + 1));
}

TEST(Connection, ServiceThatNeverRunsIsRetriedOnceThenGivesUp)
{
    fake_service fake(true, false);
    platform::service_status pending;
    pending.state = platform::service_state::start_pending;
    platform::service_status_handle("qmsvc").report(pending);
    qmapi::CServiceConnection connection(nullptr, nullptr, nullptr, false);
    connection.start_retry_delay = std::chrono::milliseconds(20);
    int error = 0;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(connection.Connect(nullptr, 0, &error));
    EXPECT_EQ(error, -17);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(20));
}

// The install and re-point roads, which no export takes, with the real service program placed
// beside the module.
class InstallRoad : public testing::Test {
protected:
    void SetUp() override
    {
        fake_.emplace(false, false);
        std::filesystem::create_directories(fake_->root() / "var/log");
        std::filesystem::create_directories(fake_->root() / "lib");
        std::filesystem::create_symlink(QM_QMSVC, fake_->root() / "lib/qmsvc");
        saved_module_ = qmapi::module_file();
        qmapi::set_module_file(fake_->root() / "lib/libqmapi.so.1");
    }

    void TearDown() override
    {
        qmapi::set_module_file(saved_module_);
        qmapi::CServiceConnection(nullptr, nullptr, nullptr, false).RemoveService();
        for (int i = 0; i < 500 && state() != platform::service_state::stopped; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fake_.reset();
    }

    platform::service_state state()
    {
        std::error_code ec;
        auto scm = platform::service_manager::open(platform::scm_access::all, ec);
        auto svc = scm ? scm->open_service("qmsvc", platform::service_access::query_status, ec) : std::nullopt;
        auto st = svc ? svc->query_status(ec) : std::nullopt;
        return st ? st->state : platform::service_state::stopped;
    }

    std::optional<platform::service_config> config()
    {
        std::error_code ec;
        auto scm = platform::service_manager::open(platform::scm_access::all, ec);
        auto svc = scm ? scm->open_service("qmsvc", platform::service_access::query_config, ec) : std::nullopt;
        return svc ? svc->query_config(ec) : std::nullopt;
    }

    std::optional<fake_service> fake_;
    std::filesystem::path saved_module_;
};

TEST_F(InstallRoad, MissingServiceIsInstalledFromBesideTheModule)
{
    qmapi::CServiceConnection connection(nullptr, nullptr, nullptr, false);
    int error = 0;
    EXPECT_FALSE(connection.Connect(nullptr, 0, &error));
    EXPECT_EQ(error, -15);

    connection.install = true;
    ASSERT_TRUE(connection.Connect(nullptr, 0, &error)) << error;
    auto installed = config();
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->image_path, (fake_->root() / "lib/qmsvc").string());
    EXPECT_EQ(installed->display_name, "Quillmap Service");
    EXPECT_EQ(installed->start, platform::start_type::auto_start);
    EXPECT_EQ(state(), platform::service_state::running);
}

TEST_F(InstallRoad, RePointRunsTheProgramBesideTheModule)
{
    std::error_code ec;
    auto scm = platform::service_manager::open(platform::scm_access::all, ec);
    ASSERT_TRUE(scm->create_service("qmsvc", "Quillmap Service", platform::service_access::all,
                                    platform::service_type::own_process, platform::start_type::demand_start,
                                    platform::error_control_normal, "/nonexistent/qmsvc", ec));
    qmapi::CServiceConnection connection(nullptr, nullptr, nullptr, false);
    connection.re_point = true;
    int error = 0;
    ASSERT_TRUE(connection.Connect(nullptr, 0, &error)) << error;
    EXPECT_EQ(config()->image_path, (fake_->root() / "lib/qmsvc").string());
    EXPECT_EQ(state(), platform::service_state::running);
}

} // namespace

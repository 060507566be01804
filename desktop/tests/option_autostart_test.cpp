// The options record's service start type setter against the real service program, installed in
// a temporary QUILLMAP_ROOT: the wish is stored in the record and reaches the service manager.

#include "desktop/option.hpp"

#include "api/qmapi.h"
#include "platform/service_manager.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

using namespace platform;

// Installs a service named qmsvc with on-demand start under a fresh temporary QUILLMAP_ROOT for
// each test, and stops and removes it afterwards.
class OptionAutostart : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the buffer then holds the new folder's name.
        char tmpl[] = "/tmp/qm-option-svc-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::setenv("QUILLMAP_ROOT", tmpl, 1);
        std::filesystem::create_directories(root_ / "var/log");
        std::error_code ec;
        auto scm = service_manager::open(scm_access::all, ec);
        ASSERT_TRUE(scm) << ec.message();
        ASSERT_TRUE(scm->create_service("qmsvc", "Quillmap Service", service_access::all, service_type::own_process,
                                        start_type::demand_start, error_control_normal, QM_QMSVC, ec))
            << ec.message();
    }

    void TearDown() override
    {
        // The client library is shut down before the service is stopped.
        QuillmapShutdown();
        std::error_code ec;
        if (auto svc = service(service_access::all)) {
            svc->control(service_control::stop, nullptr, ec);
            // Waits at most 500 × 10 ms, about five seconds, for the service to stop before
            // removing it; a failed status query ends the wait early.
            for (int i = 0; i < 500; ++i) {
                auto st = svc->query_status(ec);
                if (!st || st->state == service_state::stopped) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            svc->remove(ec);
        }
        ::unsetenv("QUILLMAP_ROOT");
        std::filesystem::remove_all(root_, ec);
    }

    // Opens a new manager on each call; nullopt when the manager or the service cannot be opened.
    std::optional<service_handle> service(std::uint32_t access)
    {
        std::error_code ec;
        auto scm = service_manager::open(scm_access::all, ec);
        return scm ? scm->open_service("qmsvc", access, ec) : std::nullopt;
    }

    std::uint32_t start_type_now()
    {
        std::error_code ec;
        auto svc = service(service_access::query_config);
        auto config = svc ? svc->query_config(ec) : std::nullopt;
        // 0 when the configuration cannot be read.
        return config ? config->start : 0;
    }

    std::filesystem::path root_;
};

TEST_F(OptionAutostart, TheWishIsStoredAndGivenToTheService)
{
    // Without the library started the wish is still stored, and the service is left as it is.
    COption o;
    o.SetServiceAutostart(true);
    EXPECT_TRUE(o.GetServiceAutostart());
    // Byte 16 is the low byte of the little-endian service-autostart int.
    EXPECT_EQ(o.ToBytes()[16], 1);
    // Before QuillmapStartup the service keeps its on-demand start.
    EXPECT_EQ(start_type_now(), start_type::demand_start);

    ASSERT_EQ(QuillmapStartup(), ResultOk);
    o.SetServiceAutostart(true);
    // Once the library has started, the setter changes the service's start type.
    EXPECT_EQ(start_type_now(), start_type::auto_start);
    o.SetServiceAutostart(false);
    EXPECT_FALSE(o.GetServiceAutostart());
    EXPECT_EQ(o.ToBytes()[16], 0);
    EXPECT_EQ(start_type_now(), start_type::demand_start);
}

} // namespace

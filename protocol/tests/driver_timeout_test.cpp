// The driver's request time-out as the registry gives it.

#include "protocol/driver_timeout.hpp"

#include "platform/registry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace {

using namespace std::chrono_literals;

TEST(driver_timeout, comes_from_the_registry_within_its_bounds)
{
    // mkdtemp overwrites the trailing XXXXXX in place, so the template must be a writable array,
    // not a string literal.
    char tmpl[] = "/tmp/qm-qmfs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    ::setenv("QUILLMAP_ROOT", tmpl, 1);
    struct timeout_case {
        std::optional<std::uint32_t> seconds; // nullopt: no value
        std::chrono::milliseconds expected;
    };
    // An absent value and zero both fall back to 60 seconds, while 4000000000 seconds is clamped
    // to one day.
    const timeout_case cases[] = {
        {std::nullopt, 60s},
        {0, 60s},
        {5, 5s},
        {4000000000u, 24h}, // no wait beyond a day
    };
    for (const auto& c : cases) {
        auto key = platform::registry_key::create(platform::registry_hive::local_machine, "SOFTWARE\\Tessaline Inc\\Quillmap");
        ASSERT_TRUE(key);
        // Each case either writes the value or removes it, so nothing carries over from the
        // previous case.
        if (c.seconds)
            ASSERT_TRUE(key->set_dword("DriverRequestTimeout", *c.seconds));
        else
            key->remove_value("DriverRequestTimeout");
        EXPECT_EQ(driver_request_timeout(), c.expected) << (c.seconds ? *c.seconds : -1);
    }
    ::unsetenv("QUILLMAP_ROOT");
    // The directory is removed only after the variable is unset.
    std::filesystem::remove_all(tmpl);
}

} // namespace

#pragma once
// The fixture of the driver's mount tests: the real qmfs binary in a temporary QUILLMAP_ROOT, the
// scripted service connected to it, and drive 0 mounted with a folder "docs" holding "a.txt".

#include "driver/tests/fake_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qmfs_test {

inline constexpr std::uint32_t owner = 1234;

std::vector<std::string> mount_points();
// A mount shows as another device than its parent folder; a dead one as ENOTCONN.
bool is_mounted(const std::filesystem::path& p);
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5));

class qmfs_mount : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Runs before qmfs starts, with QUILLMAP_ROOT set: what a test sets in the registry.
    virtual void before_start() {}

    std::vector<logged_request> of_kind(drv::request_kind kind);

    std::filesystem::path root_;
    std::filesystem::path mnt_;
    std::unique_ptr<qmfs_process> proc_;
    std::unique_ptr<fake_service> svc_;
};

} // namespace qmfs_test

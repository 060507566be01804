/*
 * Mounts a real qmfs volume for the FUSE tests. SetUp starts the qmfs process under a fresh
 * temporary root, checks that the device reports no connections, connects the fake service's drive
 * pipe, adds a docs folder and file, then mounts drive 0 and waits for its acknowledgement.
 * TearDown stops both sides and detaches any mount still left under the root. The helpers poll for
 * conditions and tell whether a path is a mount point.
 */
#include "driver/tests/mount_fixture.hpp"

#include "driver/mount_table.hpp"
#include "platform/paths.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace qmfs_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> mount_points()
{
    std::vector<std::string> out;
    for (const auto& [id, point] : qmfs::mounts())
        out.push_back(point);
    return out;
}

// A mount point lies on another device than its parent. A stat that fails with ENOTCONN or
// ECONNABORTED is a FUSE mount whose process has gone, and that still counts as mounted.
bool is_mounted(const fs::path& p)
{
    struct stat self {}, parent {};
    if (::stat(p.parent_path().c_str(), &parent) != 0)
        return false;
    if (::stat(p.c_str(), &self) != 0)
        return errno == ENOTCONN || errno == ECONNABORTED;
    return self.st_dev != parent.st_dev;
}

// Polls every 20ms until the limit runs out. One last check after the deadline still catches a
// condition that turned true at the very end.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

void qmfs_mount::SetUp()
{
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "FUSE mounts need root and /dev/fuse";
    char tmpl[] = "/tmp/qmfs-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("QUILLMAP_ROOT", root_.c_str(), 1);
    before_start();
    proc_ = std::make_unique<qmfs_process>(root_);
    svc_ = std::make_unique<fake_service>();
    auto count = svc_->getnconn();
    ASSERT_TRUE(count) << proc_->log();
    EXPECT_EQ(count->status, 1);
    EXPECT_EQ(count->version, drv::interface_version);
    EXPECT_EQ(count->connections, 0u);
    ASSERT_TRUE(svc_->connect_pipe());
    svc_->put_folder(u"\\docs");
    svc_->put_file(u"\\docs\\a.txt", "hello");
    ASSERT_EQ(svc_->mount(0, 1, owner), 1);
    // Sequence 1 is the one given to mount just above, so this waits for the acknowledgement of
    // that record.
    ASSERT_EQ(svc_->wait_ack(1, 5000), std::optional<std::uint8_t>(1)) << proc_->log();
    mnt_ = platform::paths::volume_path(0);
    ASSERT_TRUE(is_mounted(mnt_));
}

void qmfs_mount::TearDown()
{
    // An empty root means SetUp skipped or stopped before mkdtemp, so there is nothing to undo.
    if (root_.empty())
        return;
    svc_.reset();
    if (HasFailure() && proc_)
        std::cerr << "qmfs log:\n" << proc_->log();
    if (proc_) {
        EXPECT_TRUE(proc_->terminate(5000)) << "qmfs did not stop";
    }
    proc_.reset();
    // Mounts left under the root are detached lazily, so remove_all does not walk into a live
    // volume.
    for (const auto& m : mount_points())
        if (m.starts_with(root_.string()))
            ::umount2(m.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(root_, ec);
}

// Keeps only the logged requests of one kind, in the order the fake received them.
std::vector<logged_request> qmfs_mount::of_kind(drv::request_kind kind)
{
    std::vector<logged_request> out;
    for (const auto& r : svc_->requests())
        if (r.kind == kind)
            out.push_back(r);
    return out;
}

} // namespace qmfs_test

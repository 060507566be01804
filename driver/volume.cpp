#include "driver/volume.hpp"

#include "driver/mount_table.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <fstream>
#include <sys/mount.h>
#include <time.h>

namespace qmfs {

namespace {

constexpr int ack_wait_ms = 5000;

} // namespace

volume::volume(volume_options options, request_channel& channel, std::function<void(std::uint32_t)> on_gone)
    : calls(channel),
      cache_reads(options.index, drv::generation_of_sequence(options.sequence),
                  [&channel](drv::byte_vector release) { return channel.post(std::move(release)); }),
      opt_(std::move(options)), channel_(channel), on_gone_(std::move(on_gone))
{
    ::clock_gettime(CLOCK_REALTIME, &mounted_at_);
}

volume::~volume()
{
    stop();
    if (thread_.joinable())
        thread_.join();
}

std::filesystem::path volume::mount_path() const { return platform::paths::volume_path(opt_.index); }

void volume::start()
{
    thread_ = std::thread([this] { run(); });
}

bool volume::mount_session()
{
    std::error_code ec;
    std::filesystem::create_directories(mount_path(), ec);
    std::string opts = "allow_other,default_permissions,fsname=qmfs,subtype=qmfs,max_read=" + std::to_string(max_read_io);
    const char* argv[] = {"qmfs", "-o", opts.c_str()};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    fuse_session* se = fuse_session_new(&args, &volume_operations(), sizeof(fuse_lowlevel_ops), this);
    fuse_opt_free_args(&args);
    if (!se)
        return false;
    if (fuse_session_mount(se, mount_path().c_str()) != 0) {
        fuse_session_destroy(se);
        return false;
    }
    // Found through mountinfo: a stat of the mount would wait for this very session.
    std::string dev;
    for (const auto& [id, point] : mounts())
        if (point == mount_path().string())
            dev = id;
    if (opt_.read_ahead && !dev.empty())
        widen_read_ahead(dev);
    std::lock_guard lock(mu_);
    session_ = se;
    device_id_ = dev;
    return true;
}

// The kernel reads ahead of a FUSE file only as far as its 128 KiB default: one request in flight,
// each a round trip through the service. A window of several reads as large as the drive takes goes
// out as that many requests side by side, so a reply's trip back overlaps the next read's; a
// read-ahead that is not raised (no sysfs here) only costs speed.
void volume::widen_read_ahead(const std::string& device)
{
    std::ofstream out("/sys/class/bdi/" + device + "/read_ahead_kb");
    out << read_ahead_reads * max_io / 1024;
}

void volume::run()
{
    const bool mounted = mount_session();
    // The service opens the drive pipe before its first mount record, but qmfs may not have taken
    // that connection yet.
    channel_.post(drv::encode(drv::mount_ack{{drv::request_kind::mount_ack, opt_.index, 0, opt_.sequence},
                      static_cast<std::uint8_t>(mounted ? 1 : 0)}),
        ack_wait_ms);
    // Drive gone is for the service that learnt of the drive, not for one that came later.
    const std::uint64_t epoch = channel_.epoch();
    if (mounted) {
        bool stop_now;
        {
            std::lock_guard lock(mu_);
            stop_now = stop_requested_;
        }
        if (stop_now)
            unmount_all();
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_clone_fd(config, 0);
        fuse_loop_cfg_set_idle_threads(config, 10);
        fuse_loop_cfg_set_max_threads(config, max_session_threads);
        fuse_session_loop_mt(session_, config);
        fuse_loop_cfg_destroy(config);
        {
            std::lock_guard lock(mu_);
            fuse_session_unmount(session_);
            fuse_session_destroy(session_);
            session_ = nullptr;
        }
        ending_ = true;
        channel_.post_to(epoch, drv::encode_header_only({drv::request_kind::dismount, opt_.index, 0, 0, generation()}));
    }
    std::error_code ec;
    std::filesystem::remove(mount_path(), ec);
    finished_ = true;
    if (on_gone_)
        on_gone_(opt_.index);
}

void volume::stop()
{
    std::lock_guard lock(mu_);
    stop_requested_ = true;
    if (session_)
        unmount_all();
}

// Detaches the device mount and every bind of it (folder mount points); open files keep the file
// system alive until they close. Device numbers are reused once a file system is gone, so binds are
// looked for only while the device's own mount still shows that number.
void volume::unmount_all()
{
    const std::string own = mount_path().string();
    std::vector<std::string> points;
    bool ours = false;
    for (const auto& [id, point] : mounts()) {
        if (id != device_id_ || device_id_.empty())
            continue;
        ours |= point == own;
        points.push_back(point);
    }
    ::umount2(own.c_str(), MNT_DETACH);
    if (!ours)
        return;
    for (const auto& point : points)
        if (point != own)
            ::umount2(point.c_str(), MNT_DETACH);
}

void volume::file_opened(std::uint32_t handle, fuse_ino_t ino)
{
    std::lock_guard lock(handles_mu_);
    auto& entry = open_files_[handle];
    entry.first = ino;
    ++entry.second;
}

void volume::file_closed(std::uint32_t handle)
{
    std::lock_guard lock(handles_mu_);
    auto it = open_files_.find(handle);
    if (it != open_files_.end() && --it->second.second == 0)
        open_files_.erase(it);
}

std::optional<fuse_ino_t> volume::inode_of(std::uint32_t handle)
{
    std::lock_guard lock(handles_mu_);
    auto it = open_files_.find(handle);
    if (it == open_files_.end())
        return std::nullopt;
    return it->second.first;
}

bool volume::is_open(fuse_ino_t ino)
{
    std::lock_guard lock(handles_mu_);
    return std::any_of(open_files_.begin(), open_files_.end(), [ino](const auto& f) { return f.second.first == ino; });
}

void volume::invalidate(fuse_ino_t ino)
{
    std::lock_guard lock(mu_);
    if (session_)
        fuse_lowlevel_notify_inval_inode(session_, ino, 0, 0);
}

std::uint64_t volume::add_dir(std::shared_ptr<open_dir> dir)
{
    std::lock_guard lock(handles_mu_);
    const std::uint64_t fh = next_dir_++;
    dirs_[fh] = std::move(dir);
    return fh;
}

std::shared_ptr<open_dir> volume::dir(std::uint64_t fh)
{
    std::lock_guard lock(handles_mu_);
    auto it = dirs_.find(fh);
    return it == dirs_.end() ? nullptr : it->second;
}

std::shared_ptr<open_dir> volume::take_dir(std::uint64_t fh)
{
    std::lock_guard lock(handles_mu_);
    auto it = dirs_.find(fh);
    if (it == dirs_.end())
        return nullptr;
    auto out = std::move(it->second);
    dirs_.erase(it);
    return out;
}

} // namespace qmfs

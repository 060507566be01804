#include "driver/volume_table.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace qmfs {

namespace {

// How long a mount record waits for the volume that held its index before to finish.
constexpr auto ending_wait = std::chrono::milliseconds(2000);

// The uid the mount record carries; all ones means root only.
uid_t owner_of(std::uint32_t uid) { return uid == 0xFFFFFFFFu ? 0 : static_cast<uid_t>(uid); }

gid_t group_of(uid_t uid)
{
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found)
        return found->pw_gid;
    return 0;
}

} // namespace

volume_table::~volume_table()
{
    stop_all();
    std::map<std::uint32_t, std::shared_ptr<volume>> all;
    {
        std::lock_guard lock(mu_);
        all.swap(volumes_);
    }
}

void volume_table::reap()
{
    std::vector<std::shared_ptr<volume>> done;
    {
        std::lock_guard lock(mu_);
        for (auto it = volumes_.begin(); it != volumes_.end();) {
            if (it->second->finished()) {
                done.push_back(std::move(it->second));
                it = volumes_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined outside the lock: a finishing volume's last step takes it.
}

void volume_table::on_gone(std::uint32_t)
{
    std::lock_guard lock(mu_);
    gone_.notify_all();
}

std::uint8_t volume_table::mount(const drv::mount_record& record)
{
    reap();
    if (record.drive_index > drv::max_drive_index)
        return 0;
    volume_options opt;
    opt.index = record.drive_index;
    opt.sequence = record.sequence;
    opt.uid = owner_of(record.owner_uid);
    opt.gid = group_of(opt.uid);
    opt.read_ahead = record.use_read_ahead != 0;
    opt.label = record.label;
    volume* v;
    {
        std::unique_lock lock(mu_);
        // The service takes an index again once it heard the drive there is gone; that drive may
        // still be removing its folder.
        if (auto it = volumes_.find(record.drive_index); it != volumes_.end()) {
            std::shared_ptr<volume> held = it->second;
            if (held->ending())
                gone_.wait_for(lock, ending_wait, [&] { return held->finished(); });
            if (!held->finished())
                return 0;
            if (auto now = volumes_.find(record.drive_index); now != volumes_.end() && now->second == held)
                volumes_.erase(now);
            if (volumes_.contains(record.drive_index))
                return 0;
            // Joined outside the lock: its thread may still be on its last step.
            lock.unlock();
            held.reset();
            lock.lock();
            if (volumes_.contains(record.drive_index))
                return 0;
        }
        auto fresh = std::make_shared<volume>(opt, channel_, [this](std::uint32_t i) { on_gone(i); });
        v = fresh.get();
        volumes_[record.drive_index] = std::move(fresh);
    }
    v->start();
    return 1;
}

std::uint8_t volume_table::remove(const drv::mount_record& record)
{
    reap();
    std::lock_guard lock(mu_);
    auto it = volumes_.find(record.drive_index);
    if (it == volumes_.end() || it->second->finished())
        return 0;
    later_.push([this, ack = drv::encode(drv::mount_ack{
                           {drv::request_kind::mount_ack, record.drive_index, 0, record.sequence}, 1})] {
        channel_.post(ack);
    });
    it->second->stop();
    return 1;
}

std::uint32_t volume_table::connections()
{
    reap();
    std::lock_guard lock(mu_);
    return volumes_.empty() ? 0 : volumes_.rbegin()->first + 1;
}

bool volume_table::set_write_protect(std::uint32_t index, bool protect)
{
    std::lock_guard lock(mu_);
    auto it = volumes_.find(index);
    if (it == volumes_.end())
        return false;
    it->second->write_protected = protect;
    return true;
}

bool volume_table::notify(std::uint32_t index, std::uint32_t handle)
{
    std::shared_ptr<volume> v;
    {
        std::lock_guard lock(mu_);
        auto it = volumes_.find(index);
        if (it == volumes_.end())
            return false;
        v = it->second;
    }
    auto ino = v->inode_of(handle);
    if (!ino)
        return false;
    // The file changed on the server: its next stat asks the service.
    v->inodes.forget_seen(*ino);
    later_.push([v, ino = *ino] { v->invalidate(ino); });
    return true;
}

void volume_table::stop_all()
{
    std::lock_guard lock(mu_);
    for (auto& [index, v] : volumes_)
        v->stop();
}

bool volume_table::wait_all_gone(int timeout_ms)
{
    std::unique_lock lock(mu_);
    const bool all = gone_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (auto& [index, v] : volumes_)
            if (!v->finished())
                return false;
        return true;
    });
    lock.unlock();
    if (all)
        reap();
    return all;
}

} // namespace qmfs

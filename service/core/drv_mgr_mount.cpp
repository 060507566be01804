// Mounting and unmounting: the driver link, the mount records and their acknowledgements, and the
// letters and folder mount points the volumes show at.

#include "service/core/drv_mgr.hpp"

#include "platform/codepage.hpp"
#include "platform/paths.hpp"
#include "platform/tick.hpp"
#include "platform/wait.hpp"
#include "service/cache/geometry.hpp"
#include "service/core/dismount_slots.hpp"
#include "service/ground/service_log.hpp"
#include "service/ground/settings.hpp"
#include "service/core/statistics.hpp"
#include "service/core/volumes.hpp"
#include "service/remote/thread_cancel.hpp"
#include "service/connections/webdav_connection.hpp"

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>

namespace {

using lock = std::lock_guard<std::recursive_mutex>;

// How long the device may take to appear after the driver was started.
constexpr std::uint32_t device_wait_ms = 5000;
// How long a driver whose device call failed may take to close its end of the drive pipe.
constexpr int dying_driver_wait_ms = 1000;
constexpr const char* drive_pipe_name = "\\\\.\\Pipe\\corvessa_drive_service";

std::string narrow(std::u16string_view text) { return platform::utf16_to_utf8(text); }

bool is_ascii_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// "X" or "X:" (either case).
bool names_letter(std::u16string_view mp)
{
    return (mp.size() == 1 || (mp.size() == 2 && mp[1] == u':')) && is_ascii_letter(mp[0]);
}

std::filesystem::path drive_root() { return global_settings().drive_root(); }

void report(const drv_mgr::progress_callback& progress, std::uint32_t percent)
{
    if (progress) progress(percent);
}

} // namespace

bool drv_mgr::driver_ready() const
{
    return device_.is_open() && drive_pipe_ && !link_lost_.load() && !pipe_hung_up();
}

bool drv_mgr::pipe_hung_up(int wait_ms) const
{
    const int fd = drive_pipe_fd_.load();
    if (fd < 0) return false;
    pollfd p { fd, POLLRDHUP, 0 };
    const std::uint32_t start = platform::tick_count();
    for (;;) {
        // A message waiting to be read makes the poll ready too: only the hang-up counts.
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) return true;
        if (platform::tick_count() - start >= static_cast<std::uint32_t>(wait_ms)) return false;
        platform::sleep_ms(10);
    }
}

int drv_mgr::MountDrive(const command_caller& caller, std::u16string_view mount_point,
                        const progress_callback& progress, std::int32_t owner_client_id,
                        std::u16string_view volume_label)
{
    log_event("MountDrive...\r\n");
    const std::u16string copy = normalize_mount_point(mount_point);
    const bool letter = names_letter(mount_point);
    if (copy.empty() || (!letter && copy.size() <= 2)) {
        log_event("MountDrive: letter is empty\r\n");
        return mount_result::mount_failed;
    }
    if (letter && volumes::letter_in_use(drive_root(), copy[0])) {
        log_event("MountDrive: Letter %s is in use\r\n", narrow(copy).c_str());
        return mount_result::letter_in_use;
    }
    if (!letter) {
        // Refused before the driver hears of it: the login stays pending for another folder.
        const std::string why = volumes::check_mount_folder(narrow(copy), caller.uid);
        if (!why.empty()) {
            log_event("MountToFolder: Could not access a folder (%s), Folder = '%s'\r\n", why.c_str(),
                      narrow(copy).c_str());
            return mount_result::mount_failed;
        }
    }

    std::shared_ptr<iconnection> connection;
    {
        std::lock_guard hold(logins_lock_);
        auto it = pending_.find(caller.client_id);
        if (it == pending_.end() || !it->second) return mount_result::failed;
        connection = std::move(it->second);
        pending_.erase(it);
    }

    // The space figures come before the driver link is taken: a network round trip must not hold
    // up the other mounts and unmounts, nor every driver request.
    if (global_settings().QuerySpaceAtMount) {
        if (auto* dav = dynamic_cast<webdav_connection*>(connection.get())) {
            log_event("MountDrive: Finding out total/free space\r\n");
            dav->update_space_info();
        }
    }
    std::lock_guard link(link_lock_);
    if (!init_driver(progress)) return mount_result::mount_failed;
    std::uint32_t index;
    // The record's sequence number is the drive's generation: the driver's requests carry it.
    const std::uint32_t sequence = next_sequence();
    {
        lock hold(table_lock_);
        // Each drive takes a cache file on the service's disk.
        if (caller.uid != 0 && drives_of(caller.uid) >= global_settings().MaxDrivesPerUser) {
            log_event("MountDrive: user %u has %u drives, the most one user may have\r\n",
                      static_cast<unsigned>(caller.uid), global_settings().MaxDrivesPerUser);
            return mount_result::mount_failed;
        }
        // Requests carry the index in 12 bits: a larger one would reach another drive.
        const auto added = add_drive(connection, copy, owner_client_id, caller.uid, drv::generation_of_sequence(sequence));
        if (!added) {
            log_event("MountDrive: no drive index left (%zu drives held)\r\n", table_.size());
            return mount_result::mount_failed;
        }
        index = *added;
    }
    report(progress, 60);

    const char16_t record_letter = letter ? mount_point[0] : 0;
    const std::u16string label = volume_label.empty() ? u"QMFS" : std::u16string(volume_label);
    std::uint32_t error = 0;
    std::uint8_t result = 0;
    if (!send_mount_record(index, true, record_letter, connection->get_driver_flag(), label, caller.uid, sequence,
                           error, result)) {
        log_event("MountDrive: DeviceIoControl(CTL_MOUNT_DRIVE) failed, Error=%s",
                  error_text(static_cast<int>(error)).c_str());
        // A driver that did not answer in time may still make the volume: take it back.
        return undo_mount(index, error == driver_device::error_timeout, record_letter);
    }
    if (result == 0) {
        log_event("MountDrive: DeviceIoControl(CTL_MOUNT_DRIVE) responded error\r\n");
        return undo_mount(index, false, record_letter);
    }
    switch (wait_mount_ack(sequence, result)) {
    case ack_wait::arrived:
        if (result == 0) {
            log_event("MountDrive: DeviceIoControl(CTL_MOUNT_DRIVE) responded error\r\n");
            return undo_mount(index, false, record_letter);
        }
        break;
    case ack_wait::timed_out:
        // The driver took the record and may still make the volume: take it back.
        log_event("MountDrive: no acknowledgement from the driver\r\n");
        return undo_mount(index, true, record_letter);
    case ack_wait::link_lost:
        log_event("MountDrive: the driver link ended\r\n");
        return undo_mount(index, false, record_letter);
    }

    const std::filesystem::path device = platform::paths::volume_path(index);
    report(progress, 80);
    drive bound;
    if (letter) {
        if (int e = volumes::define_letter(drive_root(), copy[0], device); e != 0) {
            log_event("MountDrive (%s) : DefineDosDevice failed, Error=%s", narrow(copy).c_str(), error_text(e).c_str());
            return undo_mount(index, true, record_letter);
        }
        bound.dismount_slot = dismount_slots::add(volumes::letter_link(drive_root(), copy[0]).string(), false);
        log_event("MountDrive: Broadcasting changes...\r\n");
    } else {
        volumes::folder_result r = volumes::mount_to_folder(narrow(copy), device, caller.uid);
        if (r.error != 0) {
            log_event("MountToFolder: Failure, Error code = %d, Folder = '%s' (%s)\r\n", r.error, narrow(copy).c_str(),
                      r.reason.c_str());
            return undo_mount(index, true, record_letter);
        }
        bound.folder = std::move(r.mount);
        bound.dismount_slot = dismount_slots::add(narrow(copy), true, bound.folder->volume.get());
    }
    {
        lock hold(table_lock_);
        table_[index].folder = bound.folder;
        table_[index].dismount_slot = bound.dismount_slot;
    }
    log_event("MountDrive: Success\r\n");
    return mount_result::ok;
}

std::uint32_t drv_mgr::drives_of(uid_t uid) const
{
    lock hold(table_lock_);
    return static_cast<std::uint32_t>(std::count_if(table_.begin(), table_.end(), [uid](const drive& d) {
        return d.connection && !d.connection->is_unmounting() && d.owner_uid == uid;
    }));
}

int drv_mgr::undo_mount(std::uint32_t index, bool accepted, char16_t letter)
{
    std::shared_ptr<iconnection> dropped;
    {
        lock hold(table_lock_);
        if (index < table_.size()) {
            dropped = std::move(table_[index].connection);
            // A volume the driver took stays its until it reports the drive gone.
            table_[index].held = accepted;
        }
    }
    if (accepted) {
        const std::uint32_t sequence = next_sequence();
        std::uint32_t error = 0;
        std::uint8_t result = 0;
        if (!send_mount_record(index, false, letter, 0, {}, 0, sequence, error, result)) {
            log_event("MountDrive : DeviceIoControl (removing) error: %s", error_text(static_cast<int>(error)).c_str());
        } else if (result == 0 || wait_mount_ack(sequence, result) != ack_wait::arrived || result == 0) {
            log_event("MountDrive : DeviceIoControl (removing) responses error: %s", error_text(0).c_str());
        }
    }
    return mount_result::mount_failed;
}

bool drv_mgr::send_mount_record(std::uint32_t index, bool mount, char16_t letter, std::uint8_t connection_flag,
                                std::u16string_view label, uid_t owner, std::uint32_t sequence, std::uint32_t& error,
                                std::uint8_t& result)
{
    drv::mount_record record;
    record.sequence = sequence;
    record.owner_uid = owner;
    record.drive_index = index;
    record.mount = mount ? 1 : 0;
    record.letter = letter;
    if (mount) {
        record.use_read_ahead = global_settings().UseReadAhead ? 1 : 0;
        record.connection_flag = connection_flag;
        record.label = std::u16string(label.substr(0, drv::mount_label_units));
    }
    drv::byte_vector out = drv::encode(drv::ctl_reply { drv::request_kind::mount, 0 });
    result = 0;
    if (!device_.call(drv::CTL_MOUNT_DRIVE, drv::encode(record), out, error)) return false;
    auto reply = drv::decode_ctl_reply(out);
    result = reply ? reply->result : 0;
    return true;
}

drv_mgr::ack_wait drv_mgr::wait_mount_ack(std::uint32_t sequence, std::uint8_t& result)
{
    const std::uint32_t start = platform::tick_count();
    for (;;) {
        {
            std::lock_guard hold(ack_lock_);
            for (const ack& a : acks_) {
                if (a.sequence != sequence) continue;
                result = a.result;
                // Only one mount waits at a time: whatever else is listed came after its waiter gave up.
                acks_.clear();
                return ack_wait::arrived;
            }
            ack_event_.reset();
        }
        if (link_lost_.load()) return ack_wait::link_lost;
        if (platform::tick_count() - start >= ack_timeout_ms_) return ack_wait::timed_out;
        // Alertable: the periodic timers' APCs run on this thread meanwhile.
        platform::waitable* objects[] = { &ack_event_ };
        platform::wait_any(objects, 100, true);
    }
}

void drv_mgr::unbind(const drive& d, const std::u16string& mount_point)
{
    const std::filesystem::path device = platform::paths::volume_path(d.connection->get_drive_index());
    if (names_letter(mount_point)) {
        if (int e = volumes::remove_letter(drive_root(), mount_point[0], device); e != 0)
            log_event("RemoveDrive: DefineDosDevice returns error : %d[%s]", e, error_text(e).c_str());
        log_event("MountDrive: Broadcasting changes...\r\n");
    } else if (int e = d.folder ? volumes::unmount_folder(*d.folder) : 0; e != 0) {
        log_event("UnMountAtFolder: Failure, Error code = %d, Folder = '%s'\r\n", e, narrow(mount_point).c_str());
    }
    dismount_slots::remove(d.dismount_slot);
}

bool drv_mgr::RemoveDrive(const command_caller& caller, std::u16string_view mount_point, std::int32_t index)
{
    return remove_drive(caller, mount_point, index) == removal::done;
}

drv_mgr::removal drv_mgr::remove_drive(const command_caller& caller, std::u16string_view mount_point,
                                       std::int32_t index)
{
    log_event("RemoveDrive: [%s]...\r\n", narrow(mount_point).c_str());
    drive found;
    {
        lock hold(table_lock_);
        drive* d = nullptr;
        if (index == -1) {
            const std::u16string wanted = normalize_mount_point(mount_point);
            for (auto& entry : table_) {
                if (entry.connection && !entry.connection->is_unmounting()
                    && normalize_mount_point(entry.connection->get_mount_point()) == wanted) {
                    d = &entry;
                    break;
                }
            }
            if (!d) {
                log_event("RemoveDrive : Incorrect drive letter: %s\r\n", narrow(mount_point).c_str());
                return removal::refused;
            }
        } else {
            const auto i = static_cast<std::size_t>(index);
            if (index < 0 || i >= table_.size() || !table_[i].connection || table_[i].connection->is_unmounting()) {
                log_event("RemoveDrive : wrong argument\r\n");
                return removal::refused;
            }
            d = &table_[i];
        }
        if (!may_change(caller, *d)) {
            log_event("RemoveDrive : drive %s belongs to another user\r\n", narrow(mount_point).c_str());
            return removal::refused;
        }
        d->connection->set_unmounting(true);
        found = *d;
    }
    if (stats_) stats_->drop_drives({ found.connection });
    const std::u16string kept = found.connection->get_mount_point();
    unbind(found, kept);

    const std::uint32_t drive_index = found.connection->get_drive_index();
    std::unique_lock link(link_lock_);
    if (!driver_ready()) {
        link.unlock();
        // No driver will report this drive gone: it goes now.
        {
            lock hold(table_lock_);
            if (drive_index < table_.size() && table_[drive_index].generation == found.generation)
                table_[drive_index] = drive {};
        }
        forget_index(*found.connection);
        return replay_changes(*found.connection, true) ? removal::done : removal::changes_lost;
    }
    const std::uint32_t sequence = next_sequence();
    std::uint32_t error = 0;
    std::uint8_t result = 0;
    const char16_t letter = names_letter(kept) ? kept[0] : 0;
    if (!send_mount_record(drive_index, false, letter, 0, {}, 0, sequence, error, result)) {
        log_event("RemoveDrive : DeviceIoControl error: %s", error_text(static_cast<int>(error)).c_str());
        return removal::refused;
    }
    if (result == 0 || wait_mount_ack(sequence, result) != ack_wait::arrived || result == 0) {
        log_event("RemoveDrive : DeviceIoControl responses error: %s", error_text(0).c_str());
        return removal::refused;
    }
    link.unlock();
    // The driver sends its last cleanups before it reports the drive gone: only then is every
    // change of the drive queued.
    const bool gone = wait_drive_gone(drive_index, found.generation);
    if (!replay_changes(*found.connection, gone)) return removal::changes_lost;
    if (gone) return removal::done;
    // A driver whose last cleanups waited behind a full change queue reports late: with the queue
    // drained it gets another while before the volume counts as held.
    if (wait_drive_gone(drive_index, found.generation))
        return replay_changes(*found.connection, true) ? removal::done : removal::changes_lost;
    // Its letter or folder is gone, but programs still reach the volume through their open files:
    // the drive is not unmounted yet.
    return removal::in_use;
}

bool drv_mgr::wait_drive_gone(std::uint32_t index, std::uint16_t generation)
{
    const std::uint32_t start = platform::tick_count();
    for (;;) {
        {
            lock hold(table_lock_);
            // Once gone, another mount may already have taken the index.
            if (index >= table_.size() || !table_[index].connection || table_[index].generation != generation)
                return true;
            gone_event_.reset();
        }
        // A driver that went away took its volumes with it.
        if (link_lost_.load()) return true;
        if (platform::tick_count() - start >= gone_timeout_ms_) return false;
        platform::waitable* objects[] = { &gone_event_ };
        platform::wait_any(objects, 100, true);
    }
}

bool drv_mgr::replay_changes(iconnection& connection, bool gone)
{
    filesys::geometry* tree = connection.get_geometry();
    if (!tree) return true;
    const std::string mount_point = narrow(connection.get_mount_point());
    bool replayed;
    if (gone) {
        replayed = tree->finish_changes();
    } else {
        // A program still holds a file of the drive open: what it writes is queued when it closes
        // the file and replayed when the drive goes.
        log_event("RemoveDrive: drive %s is still in use\r\n", mount_point.c_str());
        replayed = tree->wait_changes_replayed();
    }
    if (!replayed) log_event("RemoveDrive: changes of drive %s did not all reach the server\r\n", mount_point.c_str());
    return replayed;
}

bool drv_mgr::init_driver(const progress_callback& progress)
{
    // The driver went away since: its volumes went with it, and everything starts again. A mount
    // right after its death may come before any worker has read the end of the pipe, or even
    // before the dying driver's sockets are closed: the device is asked, and a call that fails on
    // a pipe that then ends means the driver is gone (a slow driver keeps its link).
    if (link_lost_.load() || pipe_hung_up()
        || (device_.is_open() && !device_answers() && pipe_hung_up(dying_driver_wait_ms)))
        forget_lost_link();
    if (!device_.is_open()) {
        log_event("init_driver: Driver is not installed, perform install...\r\n");
        report(progress, 30);
        if (!install_driver_ || !install_driver_()) {
            log_event("init_driver: Driver installation failed, exit\r\n");
            return false;
        }
        std::error_code ec;
        if (!device_.open(device_wait_ms, ec)) {
            log_event("init_driver: CreateFile for hdevice failed, Error=%s", error_text(ec.value()).c_str());
            return false;
        }
        report(progress, 50);
        drv::byte_vector out = drv::encode(drv::getnconn_reply {});
        std::uint32_t error = 0;
        std::optional<drv::getnconn_reply> reply;
        if (!device_.call(drv::CTL_GETNCONN, drv::encode_getnconn_request(), out, error)) {
            log_event("init_driver: DeviceIoControl(CTL_GETNCONN) failed, Error=%s",
                      error_text(static_cast<int>(error)).c_str());
        } else if (reply = drv::decode_getnconn_reply(out); !reply || reply->status == 0) {
            log_event("init_driver: DeviceIoControl(CTL_GETNCONN) responded error\r\n");
            reply.reset();
        } else if (reply->version != drv::interface_version) {
            log_event("init_driver: Driver is different version (CTL_GETNCONN)\r\n");
            reply.reset();
        }
        if (!reply) {
            // Closed again, so that a later mount tries anew.
            device_.close();
            return false;
        }
        if (reply->connections != 0) {
            lock hold(table_lock_);
            // The driver may still hold volumes below its count, of a service that ran before.
            if (table_.size() < reply->connections) table_.resize(reply->connections);
            for (std::size_t i = 0; i < reply->connections; ++i) table_[i].held = true;
        }
        if (init_communication_objects()) start_threads();
    }
    if (!drive_pipe_) {
        log_event("init_driver: Driver was installed but a problem occurred\r\n");
        device_.close();
        return false;
    }
    return true;
}

bool drv_mgr::device_answers()
{
    drv::byte_vector out = drv::encode(drv::getnconn_reply {});
    std::uint32_t error = 0;
    return device_.call(drv::CTL_GETNCONN, drv::encode_getnconn_request(), out, error);
}

bool drv_mgr::init_communication_objects()
{
    log_event("Initializing drive pipe...\r\n");
    std::error_code ec;
    auto path = platform::paths::pipe_path(drive_pipe_name);
    platform::message_pipe pipe = path ? platform::message_pipe::connect(*path, ec) : platform::message_pipe();
    if (!pipe.valid()) {
        log_event("init_communication_objects: CreateFile failed, Error=%s", error_text(ec.value()).c_str());
        return false;
    }
    drive_pipe_ = std::make_shared<platform::message_pipe>(std::move(pipe));
    drive_pipe_fd_.store(drive_pipe_->fd());
    link_lost_.store(false);
    log_event("init_communication_objects: exit\r\n");
    return true;
}

void drv_mgr::start_threads()
{
    watch_.set_bound(driver_request_timeout());
    stop_.reset();
    worker_counter_.store(0);
    std::lock_guard hold(workers_lock_);
    idle_workers_.store(worker_count);
    for (std::uint32_t i = 0; i < worker_count; ++i) {
        workers_.emplace_back([this] { worker_thread(); });
        ++live_workers_;
    }
}

bool drv_mgr::wait_for_workers(std::uint32_t ms)
{
    std::unique_lock hold(workers_lock_);
    return workers_ended_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return live_workers_ == 0; });
}

void drv_mgr::stop_threads()
{
    stop_.set();
    // A busy worker may still add one until it sees the stop.
    for (;;) {
        std::vector<std::thread> taken;
        {
            std::lock_guard hold(workers_lock_);
            taken.swap(workers_);
        }
        if (taken.empty()) break;
        for (auto& t : taken)
            if (t.joinable()) t.join();
    }
}

void drv_mgr::close_link()
{
    // Ends the pipe for both sides without closing the descriptor under a worker's feet.
    if (drive_pipe_) ::shutdown(drive_pipe_->fd(), SHUT_RDWR);
    device_.close();
}

void drv_mgr::forget_lost_link()
{
    log_event("init_driver: the driver link was lost, starting it again\r\n");
    close_link();
    stop_threads();
    drive_pipe_fd_.store(-1);
    drive_pipe_.reset();
    // Every volume went with the driver's end of the pipe: free their letters and folders.
    std::vector<drive> gone;
    {
        lock hold(table_lock_);
        for (auto& d : table_) {
            if (d.connection) gone.push_back(d);
            d = drive {};
        }
    }
    for (const auto& d : gone) {
        if (!d.connection->is_unmounting()) {
            if (stats_) stats_->drop_drives({ d.connection });
            unbind(d, d.connection->get_mount_point());
        }
        forget_index(*d.connection);
    }
    link_lost_.store(false);
}

void drv_mgr::on_service_stopping()
{
    // Every drive goes, also past one that fails.
    std::vector<std::u16string> mount_points;
    {
        lock hold(table_lock_);
        for (const auto& d : table_)
            if (d.connection && !d.connection->is_unmounting()) mount_points.push_back(d.connection->get_mount_point());
    }
    for (const auto& mp : mount_points)
        if (!RemoveDrive(service_caller, mp, -1)) log_event("RemoveAllDrives: RemoveDrive failed\r\n");
    // Every network wait ends, and the workers see the stop before the pipe's end, which they would
    // take for a lost driver.
    cancel_all_thread_events();
    stop_.set();
    close_link();
    log_event("on_service_stopping: Waiting for worker threads...\r\n");
    stop_threads();
    log_event("on_service_stopping: Done\r\n");
    drive_pipe_fd_.store(-1);
    drive_pipe_.reset();
    std::vector<drive> left;
    {
        lock hold(table_lock_);
        for (auto& d : table_)
            if (d.connection) left.push_back(std::move(d));
        table_.assign(table_.size(), drive {});
    }
    // Connections go outside the lock: their trees stop their threads and delete the cache files.
    left.clear();
}

void drv_mgr::quick_dismount_all_drives()
{
    // Crash hook: only async-signal-safe work. The driver lets every volume go at the pipe's end.
    const int fd = drive_pipe_fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    dismount_slots::release_all();
}

#pragma once
// The drive manager: logs in to sites, keeps the table of mounted drives, and is the service's only
// party towards the driver (installation, the device, the drive pipe and the workers that
// serve its requests). Every command-pipe client has its own pending login and proxy; unmount, label
// and write protection act only on the caller's own drives unless the caller is root.

#include "platform/event.hpp"
#include "protocol/cmd_records.hpp"
#include "protocol/driver_timeout.hpp"
#include "service/core/connection_builders.hpp"
#include "service/core/drive_lanes.hpp"
#include "service/core/drive_table_view.hpp"
#include "service/core/driver_device.hpp"
#include "service/core/login_runner.hpp"
#include "service/core/reader_baton.hpp"
#include "service/core/request_reader.hpp"
#include "service/core/request_watch.hpp"
#include "service/ground/shutdown_signal.hpp"
#include "service/remote/connection.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

class statistics;
class periodic_timer;
namespace volumes {
struct folder_mount;
}
class work_queue;
struct drive_context;
class reply_sender;

// Who asks: the command-pipe client id (no_client for the service itself) and its uid.
struct command_caller {
    std::uint32_t client_id = 0;
    uid_t uid = 0;
};
inline constexpr std::uint32_t no_client = 0xFFFFFFFF;
inline constexpr command_caller service_caller { no_client, 0 };
// The index of a connection whose drive is gone.
inline constexpr std::uint32_t no_drive_index = 0xFFFFFFFF;

// Result codes of the mount path.
namespace mount_result {
inline constexpr int ok = 0;
inline constexpr int failed = -1;  // nothing pending, or a general failure
inline constexpr int no_answer = -2; // the server did not answer (in time)
inline constexpr int letter_in_use = -4;
inline constexpr int mount_failed = -6;
inline constexpr int cache_failed = -13;
inline constexpr int tls_not_supported = -18; // an https:// or ftps:// address
} // namespace mount_result

class drv_mgr : public iconnection_callback, public drive_table_view {
public:
    using progress_callback = std::function<bool(std::uint32_t percent)>;

    // How long a mount waits for the driver's acknowledgement before it fails with -6.
    static constexpr std::uint32_t default_ack_timeout_ms = 30000;
    // How long an unmount waits for the driver to report the drive gone (its last open file closed)
    // before it settles for the changes queued so far.
    static constexpr std::uint32_t default_gone_timeout_ms = 10000;
    static constexpr std::uint32_t worker_count = 3;
    // One drive's requests hold at most this many workers; while every worker is busy another
    // starts, up to max_workers, so that slow drives leave one free for the rest.
    static constexpr std::uint32_t per_drive_workers = 2;
    static constexpr std::uint32_t max_workers = 16;
    static constexpr std::size_t max_queued_per_drive = 256;

    // Installs and starts the driver; true once it runs.
    using driver_installer = std::function<bool()>;

    drv_mgr();
    // Tests bring their own connections and driver.
    drv_mgr(connection_builders builders, driver_installer installer);
    ~drv_mgr();
    drv_mgr(const drv_mgr&) = delete;
    drv_mgr& operator=(const drv_mgr&) = delete;

    void set_statistics(statistics* stats) { stats_ = stats; }
    statistics* get_statistics() const { return stats_; }
    void set_ack_timeout(std::uint32_t ms) { ack_timeout_ms_ = ms; }
    void set_answer_wait(std::uint32_t ms) { device_.set_answer_wait(ms); }
    void set_gone_timeout(std::uint32_t ms) { gone_timeout_ms_ = ms; }

    // Logins leave their connection in the caller's pending slot: 0, -13 when the cache cannot be
    // made, -1 when no connection of that kind can be built.
    int ManageLogin(const command_caller& caller, std::string_view url, int unused, std::string_view user,
                    std::string_view password, std::u16string_view site_text, bool hosted);
    int ManageLoginDav(const command_caller& caller, const cvdtserv_cmds::mount_dav_cmd& cmd);
    int ManageLoginFtp(const command_caller& caller, const cvdtserv_cmds::mount_ftp_cmd& cmd);
    int TestConnection(const command_caller& caller);
    // Runs log_in (one of the ManageLogin calls, made for the slot it is given) and then, when test
    // is set, TestConnection, on a thread of their own within the LoginTimeLimit setting; the
    // connection then waits in the caller's pending slot. Their result, or -2 when the limit passed.
    int login_within(const command_caller& caller, bool test,
                     std::function<int(const command_caller& slot)> log_in);
    // Mounts the caller's pending connection: 0, -1 nothing pending, -4 letter in use, -6 failed.
    // Progress: 30 and 50 while the driver is first set up, then 60 and 80.
    int MountDrive(const command_caller& caller, std::u16string_view mount_point, const progress_callback& progress,
                   std::int32_t owner_client_id, std::u16string_view volume_label);
    // Lets the drive go and returns once every change made on it is on the server: false when the
    // driver refused, when changes could not be replayed within the drive's drain limit, or when a
    // program still holds a file of its volume open.
    bool RemoveDrive(const command_caller& caller, std::u16string_view mount_point, std::int32_t index);
    bool RemoveAllDrives(const command_caller& caller);
    void forget_client(std::uint32_t client_id);
    // Drops the caller's pending connection (an AutoMount-only request mounts nothing).
    void release_pending(const command_caller& caller);
    std::shared_ptr<iconnection> pending(const command_caller& caller) const;

    bool set_proxy(const command_caller& caller, std::string_view host, std::uint32_t port,
                   std::optional<std::string_view> user, std::optional<std::string_view> password);
    bool set_sizes(const command_caller& caller, std::u16string_view mount_point, std::uint64_t total, std::uint64_t free);
    std::uint8_t set_write_protect(const command_caller& caller, std::u16string_view mount_point, bool protect);
    std::vector<std::shared_ptr<iconnection>> find_drives(std::string_view letters) const;
    // One entry per letter, in the letters' order: the letter's drive, or null when none.
    std::vector<std::shared_ptr<iconnection>> drives_by_letter(std::string_view letters) const;
    std::shared_ptr<iconnection> get_connection(std::uint32_t index) const;
    work_queue& get_work_queue();
    // The table step of a mount: the lowest index that no drive holds (nullopt when all 4,096 are
    // held), the connection's mount info, the entry stored under the mount record's generation.
    std::optional<std::uint32_t> add_drive(std::shared_ptr<iconnection> connection, std::u16string_view mount_point,
                                           std::int32_t owner_client_id, uid_t owner_uid, std::uint16_t generation = 0);
    // A drive that is gone keeps no index: what its connection still tells (a file changed on the
    // server) reaches no other drive that took the index.
    static void forget_index(iconnection& connection);
    // The drive at the index when its mount has that generation (a request of a drive that went
    // before the index was taken again finds nothing).
    std::shared_ptr<iconnection> get_connection(std::uint32_t index, std::uint16_t generation) const;

    // Lookups of the drive commands, each under the table lock.
    // 'gdsl': the caller's own drives (every drive for root).
    std::u16string drives_list(const command_caller& caller = service_caller) const;
    // 'gdpr': the site text of the caller's drive on the letter (any user's for root).
    std::optional<std::u16string> site_text_of(const command_caller& caller, char16_t letter) const;
    bool set_drive_label(const command_caller& caller, std::u16string_view mount_point,
                         std::u16string_view label); // 'labl'
    // The connection of the last letter drive whose letter is `letter` ignoring case ('aumt'); none
    // when that drive is not the caller's.
    std::shared_ptr<iconnection> last_letter_drive(const command_caller& caller, char16_t letter) const;

    // CTL_NOTIFY: a file of the drive changed or vanished on the server.
    bool notify(std::uint32_t drive_index, std::uint32_t entry_handle) override;
    // CTL_REPLY of a reply whose first word gives its size. False, and nothing sent, when that size
    // is shorter than a reply header or longer than the bytes given, or when the device is gone.
    bool send_sized_reply(std::span<const std::uint8_t> reply);
    std::unique_lock<std::recursive_mutex> hold_table() const override;
    std::vector<owned_drive> drives_with_owners() const override;
    // The user cancelled the running transfer with this serial number; false when none has it.
    bool cancel_transfer(std::uint32_t serial);
    // Every minute: the space figures of the WebDAV drives.
    void on_timer();
    void on_service_stopping();
    // Waits up to ms for every driver worker to end; true at once when none runs.
    bool wait_for_workers(std::uint32_t ms);
    // From the crash hook: async-signal-safe; closes the drive pipe (the driver lets every volume
    // go) and removes every letter link and folder mount point.
    void quick_dismount_all_drives();

    // "X" and "x:" become "X:"; a folder loses its trailing "/"; other texts stay as they are.
    static std::u16string normalize_mount_point(std::u16string_view mount_point);
    // Whether the driver link is up (device open, drive pipe open, not lost).
    bool driver_ready() const;

private:
    struct proxy {
        std::string host;
        std::string user;
        std::string password;
        std::uint32_t port = 0;
    };
    struct drive {
        std::shared_ptr<iconnection> connection;
        uid_t owner_uid = 0;
        std::shared_ptr<volumes::folder_mount> folder; // the bind of a folder mount point
        int dismount_slot = -1;
        // The driver may hold a volume at this index (from the mount record until it reports the
        // drive gone): the index is not taken again meanwhile.
        bool held = false;
        std::uint16_t generation = 0;
    };
    struct ack {
        std::uint32_t sequence = 0;
        std::uint8_t result = 0;
    };
    enum class ack_wait { arrived, timed_out, link_lost };
    // How an unmount ended: the drive stayed (the driver refused), it went but some of its changes
    // did not reach the server, its volume is still in use by a program's open files, or it went
    // with all of its changes on the server.
    enum class removal { refused, changes_lost, in_use, done };

    int store_pending(const command_caller& caller, const std::function<std::shared_ptr<iconnection>()>& build);
    bool may_change(const command_caller& caller, const drive& d) const;
    // The mounted drives of a user (not those going away).
    std::uint32_t drives_of(uid_t uid) const;
    removal remove_drive(const command_caller& caller, std::u16string_view mount_point, std::int32_t index);

    // The driver link.
    bool init_driver(const progress_callback& progress);
    bool init_communication_objects();
    void start_threads();
    void stop_threads();
    void close_link();
    void forget_lost_link();
    // The driver's end of the drive pipe is gone (or goes within wait_ms), whether or not a worker
    // has seen it yet.
    bool pipe_hung_up(int wait_ms = 0) const;
    // A connection-count call on the open device gets its answer.
    bool device_answers();
    std::uint32_t next_sequence() { return mount_sequence_.fetch_add(1) + 1; }
    bool send_mount_record(std::uint32_t index, bool mount, char16_t letter, std::uint8_t connection_flag,
                           std::u16string_view label, uid_t owner, std::uint32_t sequence, std::uint32_t& error,
                           std::uint8_t& result);
    ack_wait wait_mount_ack(std::uint32_t sequence, std::uint8_t& result);
    // True once the driver reported the drive of that generation gone or the driver link was lost.
    bool wait_drive_gone(std::uint32_t index, std::uint16_t generation);
    bool replay_changes(iconnection& connection, bool gone);
    int undo_mount(std::uint32_t index, bool accepted, char16_t letter);
    void unbind(const drive& d, const std::u16string& mount_point);

    // Worker side.
    void worker_thread();
    void dispatch_request(drive_context& context, std::span<const std::uint8_t> message, reply_sender& sender);
    // A drive's request and, on the same worker, those queued behind it for that drive.
    void serve_drive(drive_context& context, std::uint32_t drive, std::span<const std::uint8_t> message,
                     reply_sender& sender);
    // Another worker while every worker is busy (and fewer than max_workers run).
    void add_worker();
    void on_drive_gone(const drv::request_header& header, reply_sender& sender);
    void on_mount_ack(std::span<const std::uint8_t> message, reply_sender& sender);

    // Destroyed last: transfers of the drives still report to it while the table goes.
    std::unique_ptr<statistics> statistics_;
    connection_builders builders_;
    driver_installer install_driver_;
    shutdown_subscription shutdown_;
    statistics* stats_ = nullptr;
    std::atomic<std::uint32_t> worker_counter_ { 0 };
    std::uint32_t ack_timeout_ms_ = default_ack_timeout_ms;
    std::uint32_t gone_timeout_ms_ = default_gone_timeout_ms;

    // Driver link: device, drive pipe and workers.
    driver_device device_;
    std::shared_ptr<platform::message_pipe> drive_pipe_;
    std::atomic<int> drive_pipe_fd_ { -1 };
    std::atomic<bool> link_lost_ { false };
    reader_baton baton_; // who reads the drive pipe next
    platform::event stop_ { true, false };
    std::mutex workers_lock_;
    std::vector<std::thread> workers_; // under workers_lock_
    std::uint32_t live_workers_ = 0;   // under workers_lock_: started and not yet ended
    std::condition_variable workers_ended_;
    std::atomic<std::uint32_t> idle_workers_ { 0 };
    drive_lanes lanes_ { per_drive_workers, max_queued_per_drive };
    // Stops the server waits of requests the driver has already answered on its own.
    request_watch watch_ { driver_request_timeout() };
    // Large requests' buffers: two cover a writer whose next write is read while one is handled.
    request_buffers spares_ { 2 };

    std::mutex ack_lock_;
    std::vector<ack> acks_;
    platform::event ack_event_ { true, false };
    std::atomic<std::uint32_t> mount_sequence_ { 0 };

    mutable std::recursive_mutex table_lock_;
    std::vector<drive> table_;
    // Set when the driver reports a drive gone (under the table lock, after its entry emptied).
    platform::event gone_event_ { true, false };

    // Commands run on threads of their own: the pending logins and proxies are shared between them.
    mutable std::mutex logins_lock_;
    std::map<std::uint32_t, std::shared_ptr<iconnection>> pending_;
    std::map<std::uint32_t, proxy> proxies_;
    std::atomic<std::uint32_t> next_login_slot_ { 0 };
    // One mount or unmount at a time talks to the driver: its records, their acknowledgements and
    // the link's set-up.
    std::mutex link_lock_;

    std::unique_ptr<periodic_timer> space_timer_;
    // Destroyed first: logins still running late end before what they use goes.
    login_runner logins_;
};

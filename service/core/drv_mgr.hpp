#pragma once
// The drive manager: the table of mounted drives, the pending logins waiting to be mounted, the
// proxies given for later logins, and the lookups the commands make. Every command-pipe client has
// its own pending login and proxy; unmount, label and write protection act only on the caller's own
// drives unless the caller is root.

#include "service/core/cmd_records.hpp"
#include "service/core/shutdown_signal.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

class iconnection;
class statistics;

// Who asks: the command-pipe client id (no_client for the service itself) and its uid.
struct command_caller {
    std::uint32_t client_id = 0;
    uid_t uid = 0;
};
inline constexpr std::uint32_t no_client = 0xFFFFFFFF;
inline constexpr command_caller service_caller { no_client, 0 };

// Result codes of the mount path.
namespace mount_result {
inline constexpr int ok = 0;
inline constexpr int failed = -1;  // nothing pending, or a general failure
inline constexpr int letter_in_use = -4;
inline constexpr int mount_failed = -6;
inline constexpr int cache_failed = -13;
} // namespace mount_result

class drv_mgr {
public:
    using progress_callback = std::function<bool(std::uint32_t percent)>;

    drv_mgr();
    ~drv_mgr();
    drv_mgr(const drv_mgr&) = delete;
    drv_mgr& operator=(const drv_mgr&) = delete;

    void set_statistics(statistics* stats) { stats_ = stats; }
    statistics* get_statistics() const { return stats_; }

    // Logins leave their connection in the caller's pending slot: 0, or -13 when the cache cannot
    // be made; -1 while no connection layer is built in.
    int ManageLogin(const command_caller& caller, std::string_view url, int unused, std::string_view user,
                    std::string_view password, std::u16string_view site_text, bool hosted);
    int ManageLoginDav(const command_caller& caller, const cvdtserv_cmds::mount_dav_cmd& cmd);
    int ManageLoginFtp(const command_caller& caller, const cvdtserv_cmds::mount_ftp_cmd& cmd);
    int TestConnection(const command_caller& caller);
    // Mounts the caller's pending connection: 0, -1 nothing pending, -4 letter in use, -6 failed.
    int MountDrive(const command_caller& caller, std::u16string_view mount_point, const progress_callback& progress,
                   std::int32_t owner_client_id, std::u16string_view volume_label);
    bool RemoveDrive(const command_caller& caller, std::u16string_view mount_point, std::int32_t index);
    bool RemoveAllDrives(const command_caller& caller);
    void forget_client(std::uint32_t client_id);
    // Drops the caller's pending connection (an AutoMount-only request mounts nothing).
    void release_pending(const command_caller& caller);
    std::shared_ptr<iconnection> pending(const command_caller& caller) const;

    bool set_proxy(const command_caller& caller, std::string_view host, std::uint32_t port,
                   std::optional<std::string_view> user, std::optional<std::string_view> password);
    bool set_sizes(std::u16string_view mount_point, std::uint64_t total, std::uint64_t free);
    std::uint8_t set_write_protect(const command_caller& caller, std::u16string_view mount_point, bool protect);
    std::vector<std::shared_ptr<iconnection>> find_drives(std::string_view letters) const;
    std::shared_ptr<iconnection> get_connection(std::uint32_t index) const;
    // The table step of a mount: the next index, the connection's mount info, the entry stored.
    std::uint32_t add_drive(std::shared_ptr<iconnection> connection, std::u16string_view mount_point,
                            std::int32_t owner_client_id, uid_t owner_uid);

    // Lookups of the drive commands, each under the table lock.
    std::u16string drives_list() const;                               // 'gdsl'
    std::optional<std::u16string> site_text_of(char16_t letter) const; // 'gdpr'
    bool set_drive_label(const command_caller& caller, std::u16string_view mount_point,
                         std::u16string_view label); // 'labl'
    // The connection of the last letter drive whose letter is `letter` ignoring case ('aumt'); none
    // when that drive is not the caller's.
    std::shared_ptr<iconnection> last_letter_drive(const command_caller& caller, char16_t letter) const;

    void on_service_stopping();
    void quick_dismount_all_drives();

    // "X" and "x:" become "X:"; longer texts stay as they are.
    static std::u16string normalize_mount_point(std::u16string_view mount_point);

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
    };

    bool may_change(const command_caller& caller, const drive& d) const;
    bool init_driver(const progress_callback& progress);

    shutdown_subscription shutdown_;
    statistics* stats_ = nullptr;

    mutable std::recursive_mutex table_lock_;
    std::vector<drive> table_;

    // Touched by commands only, on the service main thread.
    std::map<std::uint32_t, std::shared_ptr<iconnection>> pending_;
    std::map<std::uint32_t, proxy> proxies_;
};

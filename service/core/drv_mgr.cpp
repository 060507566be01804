#include "service/core/drv_mgr.hpp"

#include "platform/codepage.hpp"
#include "service/core/service_log.hpp"
#include "service/core/statistics.hpp"
#include "service/remote/connection.hpp"


namespace {

using lock = std::lock_guard<std::recursive_mutex>;

std::string narrow(std::u16string_view text) { return platform::utf16_to_utf8(text); }

char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool is_letter_drive(std::u16string_view mount_point) { return !mount_point.empty() && mount_point.size() <= 2; }

} // namespace

drv_mgr::drv_mgr()
    : shutdown_(subscribe_shutdown([this] { on_service_stopping(); }))
{
}

drv_mgr::~drv_mgr() { unsubscribe_shutdown(shutdown_); }

std::u16string drv_mgr::normalize_mount_point(std::u16string_view mount_point)
{
    if (mount_point.empty() || mount_point.size() > 2) return std::u16string(mount_point);
    return { upper(mount_point[0]), u':' };
}

bool drv_mgr::may_change(const command_caller& caller, const drive& d) const
{
    return caller.uid == 0 || caller.uid == d.owner_uid;
}

int drv_mgr::ManageLogin(const command_caller& caller, std::string_view url, int, std::string_view,
                         std::string_view, std::u16string_view, bool)
{
    log_event("Manage login...");
    // The connection layers are not part of this service build yet: no site can be logged in to.
    log_event("Manage login: no connection layer for %.*s", static_cast<int>(url.size()), url.data());
    pending_.erase(caller.client_id);
    return mount_result::failed;
}

int drv_mgr::ManageLoginDav(const command_caller& caller, const cvdtserv_cmds::mount_dav_cmd& cmd)
{
    log_event("Manage login (dav)...");
    return ManageLogin(caller, cmd.URL, 1, cmd.User, cmd.Pass, cmd.Param, cmd.IsICSorTL != 0);
}

int drv_mgr::ManageLoginFtp(const command_caller& caller, const cvdtserv_cmds::mount_ftp_cmd& cmd)
{
    log_event("Manage login (ftp)...");
    return ManageLogin(caller, cmd.URL, 1, cmd.User, cmd.Pass, cmd.Param, cmd.IsICSorTL != 0);
}

int drv_mgr::TestConnection(const command_caller& caller)
{
    log_event("TestConnection : Testing connection...");
    auto it = pending_.find(caller.client_id);
    int result = it == pending_.end() || !it->second ? mount_result::failed : it->second->verify_login();
    if (result == 0) {
        log_event("TestConnection : OK");
        return 0;
    }
    log_event("TestConnection : Server Connect Fail (%d)", result);
    pending_.erase(caller.client_id);
    return result;
}

std::shared_ptr<iconnection> drv_mgr::pending(const command_caller& caller) const
{
    auto it = pending_.find(caller.client_id);
    return it == pending_.end() ? nullptr : it->second;
}

void drv_mgr::release_pending(const command_caller& caller) { pending_.erase(caller.client_id); }

int drv_mgr::MountDrive(const command_caller& caller, std::u16string_view, const progress_callback& progress,
                        std::int32_t, std::u16string_view)
{
    log_event("MountDrive...");
    auto it = pending_.find(caller.client_id);
    if (it == pending_.end() || !it->second) return mount_result::failed;
    std::shared_ptr<iconnection> connection = std::move(it->second);
    pending_.erase(it);
    // The driver link is not part of this service build yet, so init_driver never succeeds and the
    // taken connection is dropped, as after any failed driver start.
    if (!init_driver(progress)) return mount_result::mount_failed;
    return mount_result::mount_failed;
}

bool drv_mgr::init_driver(const progress_callback&)
{
    log_event("init_driver: Driver is not installed, perform install...");
    log_event("init_driver: Driver installation failed, exit");
    return false;
}

std::uint32_t drv_mgr::add_drive(std::shared_ptr<iconnection> connection, std::u16string_view mount_point,
                                 std::int32_t owner_client_id, uid_t owner_uid)
{
    lock hold(table_lock_);
    auto index = static_cast<std::uint32_t>(table_.size());
    connection->set_mount_info(normalize_mount_point(mount_point), index, owner_client_id);
    table_.push_back({ std::move(connection), owner_uid });
    return index;
}

bool drv_mgr::RemoveDrive(const command_caller& caller, std::u16string_view mount_point, std::int32_t index)
{
    log_event("RemoveDrive: [%s]...", narrow(mount_point).c_str());
    std::shared_ptr<iconnection> connection;
    {
        lock hold(table_lock_);
        drive* found = nullptr;
        if (index == -1) {
            std::u16string wanted = normalize_mount_point(mount_point);
            for (auto& d : table_) {
                if (d.connection && !d.connection->is_unmounting()
                    && normalize_mount_point(d.connection->get_mount_point()) == wanted) {
                    found = &d;
                    break;
                }
            }
            if (!found) {
                log_event("RemoveDrive : Incorrect drive letter: %s", narrow(mount_point).c_str());
                return false;
            }
        } else {
            auto i = static_cast<std::size_t>(index);
            if (index < 0 || i >= table_.size() || !table_[i].connection || table_[i].connection->is_unmounting()) {
                log_event("RemoveDrive : wrong argument");
                return false;
            }
            found = &table_[i];
        }
        if (!may_change(caller, *found)) {
            log_event("RemoveDrive : drive %s belongs to another user", narrow(mount_point).c_str());
            return false;
        }
        connection = found->connection;
        connection->set_unmounting(true);
    }
    if (stats_) stats_->drop_drives({ connection });
    // Without a driver link there is no removal record to send: the drive is gone for the service.
    return true;
}

bool drv_mgr::RemoveAllDrives(const command_caller& caller)
{
    log_event("RemoveAllDrives...");
    std::vector<std::u16string> mount_points;
    {
        lock hold(table_lock_);
        for (const auto& d : table_)
            if (d.connection && !d.connection->is_unmounting() && may_change(caller, d))
                mount_points.push_back(d.connection->get_mount_point());
    }
    for (const auto& mp : mount_points) {
        if (!RemoveDrive(caller, mp, -1)) {
            log_event("RemoveAllDrives: RemoveDrive failed");
            return false;
        }
    }
    log_event("RemoveAllDrives succeded");
    return true;
}

void drv_mgr::forget_client(std::uint32_t client_id)
{
    pending_.erase(client_id);
    proxies_.erase(client_id);
    std::vector<std::pair<std::u16string, std::int32_t>> owned;
    {
        lock hold(table_lock_);
        for (std::size_t i = 0; i < table_.size(); ++i) {
            const auto& c = table_[i].connection;
            if (c && !c->is_unmounting() && c->get_owner_client_id() == static_cast<std::int32_t>(client_id))
                owned.emplace_back(c->get_mount_point(), static_cast<std::int32_t>(i));
        }
    }
    for (const auto& [mp, index] : owned)
        RemoveDrive(service_caller, mp, index);
}

bool drv_mgr::set_proxy(const command_caller& caller, std::string_view host, std::uint32_t port,
                        std::optional<std::string_view> user, std::optional<std::string_view> password)
{
    proxy& p = proxies_[caller.client_id];
    if (host.empty()) {
        // A cleared proxy keeps no credentials for a later one.
        p = {};
        return true;
    }
    p.host = host;
    p.port = port;
    p.user = user ? std::string(*user) : std::string();
    p.password = user && password ? std::string(*password) : std::string();
    return true;
}

bool drv_mgr::set_sizes(std::u16string_view mount_point, std::uint64_t total, std::uint64_t free)
{
    std::u16string wanted = normalize_mount_point(mount_point);
    std::shared_ptr<iconnection> connection;
    {
        lock hold(table_lock_);
        for (const auto& d : table_)
            if (d.connection && normalize_mount_point(d.connection->get_mount_point()) == wanted) {
                connection = d.connection;
                break;
            }
    }
    if (!connection) return false;
    space_info info = connection->get_space_info();
    std::uint64_t sector = info.full_size.bytes_per_sector ? info.full_size.bytes_per_sector : 1;
    info.full_size.total_units = total / sector;
    info.full_size.caller_available_units = free / sector;
    info.full_size.actual_available_units = free / sector;
    connection->set_space_info(info);
    return true;
}

std::uint8_t drv_mgr::set_write_protect(const command_caller& caller, std::u16string_view mount_point, bool)
{
    std::u16string wanted = normalize_mount_point(mount_point);
    lock hold(table_lock_);
    for (const auto& d : table_) {
        if (d.connection && !d.connection->is_unmounting()
            && normalize_mount_point(d.connection->get_mount_point()) == wanted) {
            if (!may_change(caller, d)) return 0;
            // Write protection is an order to the driver, whose link this service build does not have.
            log_event("set_write_protect: DeviceIoControl(CTL_SET_WRITE_PROTECT) failed, Error=%s",
                      "no driver link");
            return 0;
        }
    }
    log_event("set_write_protect : Incorrect drive letter: %s", narrow(mount_point).c_str());
    return 0;
}

std::vector<std::shared_ptr<iconnection>> drv_mgr::find_drives(std::string_view letters) const
{
    std::vector<std::shared_ptr<iconnection>> found;
    lock hold(table_lock_);
    for (char letter : letters) {
        for (const auto& d : table_) {
            if (!d.connection || d.connection->is_unmounting()) continue;
            std::u16string mp = d.connection->get_mount_point();
            if (is_letter_drive(mp) && upper(mp[0]) == upper(static_cast<unsigned char>(letter))) {
                found.push_back(d.connection);
                break;
            }
        }
    }
    return found;
}

std::shared_ptr<iconnection> drv_mgr::get_connection(std::uint32_t index) const
{
    lock hold(table_lock_);
    return index < table_.size() ? table_[index].connection : nullptr;
}

std::u16string drv_mgr::drives_list() const
{
    std::u16string text;
    lock hold(table_lock_);
    for (const auto& d : table_) {
        if (!d.connection || d.connection->is_unmounting()) continue;
        std::u16string mp = d.connection->get_mount_point();
        // A letter drive contributes its bare letter, whichever form it was mounted with.
        text += is_letter_drive(mp) ? std::u16string(1, upper(mp[0])) : mp;
    }
    return text;
}

std::optional<std::u16string> drv_mgr::site_text_of(char16_t letter) const
{
    lock hold(table_lock_);
    for (auto d = table_.rbegin(); d != table_.rend(); ++d) {
        if (!d->connection || d->connection->is_unmounting()) continue;
        std::u16string mp = d->connection->get_mount_point();
        if (is_letter_drive(mp) && normalize_mount_point(mp) == normalize_mount_point(std::u16string(1, letter)))
            return d->connection->get_site_text();
    }
    return std::nullopt;
}

bool drv_mgr::set_drive_label(const command_caller& caller, std::u16string_view mount_point,
                              std::u16string_view label)
{
    std::u16string wanted = normalize_mount_point(mount_point);
    lock hold(table_lock_);
    for (const auto& d : table_) {
        if (!d.connection || d.connection->is_unmounting()) continue;
        if (normalize_mount_point(d.connection->get_mount_point()) != wanted) continue;
        if (!may_change(caller, d)) return false;
        d.connection->set_volume_label(std::u16string(label));
        return true;
    }
    return false;
}

std::shared_ptr<iconnection> drv_mgr::last_letter_drive(const command_caller& caller, char16_t letter) const
{
    const drive* last = nullptr;
    lock hold(table_lock_);
    for (const auto& d : table_) {
        if (!d.connection || d.connection->is_unmounting()) continue;
        std::u16string mp = d.connection->get_mount_point();
        if (is_letter_drive(mp) && upper(mp[0]) == upper(letter)) last = &d;
    }
    return last && may_change(caller, *last) ? last->connection : nullptr;
}

void drv_mgr::on_service_stopping()
{
    RemoveAllDrives(service_caller);
    lock hold(table_lock_);
    for (auto& d : table_)
        d.connection.reset();
}

void drv_mgr::quick_dismount_all_drives()
{
    // Runs from the crash hook, so only async-signal-safe work belongs here: closing the driver link
    // (the driver then lets every volume go) and removing letter links. This service build has
    // neither a driver link nor letter links yet.
}

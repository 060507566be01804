/*
 * Keeps the table of mounted drives and the logins that come before them. A login builds a
 * connection through the configured builders and parks it in pending_ under the caller's client
 * id. add_drive puts a connection into the first free table slot, and the slot's position is the
 * drive index that device calls and notifications carry. Table queries take the recursive
 * table_lock_, and login state takes the separate logins_lock_. Several operations copy what they
 * need under a lock and act after releasing it. Changing a drive needs the caller to be root or
 * the uid that mounted it.
 */
#include "service/core/drv_mgr.hpp"

#include "platform/bytes.hpp"
#include "platform/codepage.hpp"
#include "service/cache/geometry.hpp"
#include "service/core/driver_install.hpp"
#include "service/core/login_url.hpp"
#include "service/ground/periodic_timer.hpp"
#include "service/ground/service_log.hpp"
#include "service/ground/settings.hpp"
#include "service/core/statistics.hpp"
#include "service/ground/work_queue.hpp"
#include "service/remote/login_params.hpp"
#include "service/connections/webdav_connection.hpp"

#include <algorithm>
#include <stdexcept>

namespace {

using lock = std::lock_guard<std::recursive_mutex>;

// The period, in milliseconds, handed to the timer that runs on_timer.
constexpr std::uint32_t space_timer_period_ms = 60000;
constexpr std::int32_t default_code_page = 949;

std::string narrow(std::u16string_view text) { return platform::utf16_to_utf8(text); }

// Only ASCII a to z are raised; any other character comes back unchanged.
char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// An address no connection can serve is refused before any login starts. The address itself is
// not logged: it may carry a user name and password.
bool refused_tls(std::string_view url)
{
    if (!names_tls_scheme(url)) return false;
    log_event("TLS is not supported\r\n");
    return true;
}

// "D" and "D:" are letter drives; any mount point longer than two characters is a folder.
bool is_letter_drive(std::u16string_view mount_point) { return !mount_point.empty() && mount_point.size() <= 2; }

// A 48-byte restriction of the command record widened into the form of the FTP limits block.
ftp_restriction_entry widen_restriction(const cvdtserv_cmds::QMFTPRESTRICTIONS& r)
{
    // Reads four bytes little-endian from the given offset. Bytes 01 02 00 00 at offset 4 give
    // 0x0201, which is 513.
    auto value = [&](std::size_t offset) {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(r.bytes[offset + i]) << (8 * i);
        return static_cast<std::int32_t>(v);
    };
    ftp_restriction_entry e;
    e.lead = r.bytes[0];
    // values[0..7] come from offsets 4 to 32 in order. Offsets 36, 44 and 40 fill values[10], [13]
    // and [14]; the remaining slots get the fixed numbers below.
    for (std::size_t i = 0; i < 8; ++i)
        e.values[i] = value(4 + 4 * i);
    e.values[8] = 1;
    e.values[9] = 1;
    e.values[10] = value(36);
    e.values[11] = 1000;
    e.values[12] = 1000;
    e.values[13] = value(44);
    e.values[14] = value(40);
    return e;
}

// The fields both login records share, from the address and the login texts.
struct login_texts {
    std::string_view url, user, password, proxy_host, proxy_user, proxy_password;
    std::uint32_t proxy_port = 0;
    std::u16string_view site_text;
    std::int32_t code_page = default_code_page;
    bool driver_flag = false;
};

// Copies the parsed address parts and all texts into either login record type; both have these
// same-named fields.
template<class params_t>
void fill_login(params_t& params, const login_address& address, const login_texts& t)
{
    params.server_host = address.server;
    params.path = address.path;
    params.port = address.port;
    params.url = std::string(t.url);
    params.user = std::string(t.user);
    params.password = std::string(t.password);
    params.proxy_host = std::string(t.proxy_host);
    params.proxy_port = static_cast<std::int32_t>(t.proxy_port);
    params.proxy_user = std::string(t.proxy_user);
    params.proxy_password = std::string(t.proxy_password);
    params.site_text = std::u16string(t.site_text);
    params.code_page = t.code_page;
    params.driver_flag = t.driver_flag ? 1 : 0;
}

// code_page and driver_flag come from the extension record; the other texts come from the command
// itself.
login_texts texts_of(const cvdtserv_cmds::mount_drive2_cmd& cmd, const cvdtserv_cmds::mount_extension& ext)
{
    return { cmd.URL, cmd.User, cmd.Pass, cmd.ProxyHost, cmd.ProxyUser, cmd.ProxyPass, cmd.ProxyPort, cmd.Param,
             static_cast<std::int32_t>(ext.CodePage), ext.ConnectionFlag != 0 };
}

} // namespace

drv_mgr::drv_mgr()
    : drv_mgr(default_connection_builders(), InstallAndRunDriver)
{
}

// The shutdown subscription and the timer both call back into this object.
drv_mgr::drv_mgr(connection_builders builders, driver_installer installer)
    : statistics_(make_statistics())
    , builders_(std::move(builders))
    , install_driver_(std::move(installer))
    , shutdown_(subscribe_shutdown([this] { on_service_stopping(); }))
    , stats_(statistics_.get())
    , space_timer_(std::make_unique<periodic_timer>(space_timer_period_ms, [this] { on_timer(); }))
{
    // The statistics object is installed for transfers from construction on; the destructor
    // uninstalls it only if it is still the installed one.
    install_transfer_statistics(statistics_.get());
}

drv_mgr::~drv_mgr()
{
    // The timer, whose callback uses this object, is stopped first, then the shutdown callback is
    // unsubscribed, before the link and threads go.
    space_timer_.reset();
    unsubscribe_shutdown(shutdown_);
    close_link();
    stop_threads();
    if (transfer_statistics() == statistics_.get()) install_transfer_statistics(nullptr);
}

std::u16string drv_mgr::normalize_mount_point(std::u16string_view mount_point)
{
    // Trailing slashes are stripped only from folder-length names. "c:/" strips to "c:", which is
    // no longer than two and so becomes "C:". "/mnt/x//" becomes "/mnt/x". "d" becomes "D:".
    if (mount_point.size() > 2) {
        // A folder named with a trailing "/" is the same folder: stored and compared without it.
        while (mount_point.size() > 1 && mount_point.back() == u'/')
            mount_point.remove_suffix(1);
        if (mount_point.size() > 2) return std::u16string(mount_point);
    }
    if (mount_point.empty()) return {};
    return { upper(mount_point[0]), u':' };
}

bool drv_mgr::may_change(const command_caller& caller, const drive& d) const
{
    // Root (uid 0) may change any drive; anyone else may change only drives they mounted.
    return caller.uid == 0 || caller.uid == d.owner_uid;
}

work_queue& drv_mgr::get_work_queue() { return service_work_queue(); }

std::optional<std::uint32_t> drv_mgr::add_drive(std::shared_ptr<iconnection> connection,
                                                std::u16string_view mount_point, std::int32_t owner_client_id,
                                                uid_t owner_uid, std::uint16_t generation)
{
    lock hold(table_lock_);
    // Only the drives held at one time count: an index is free again once its drive is gone.
    auto free = std::find_if(table_.begin(), table_.end(), [](const drive& d) { return !d.held && !d.connection; });
    if (free == table_.end()) {
        // The table grows only while its size is at most max_drive_index, so indices run from 0 to
        // max_drive_index inclusive; past that, nullopt.
        if (table_.size() > drv::max_drive_index) return std::nullopt;
        free = table_.insert(table_.end(), drive {});
    }
    const auto index = static_cast<std::uint32_t>(free - table_.begin());
    const std::u16string normalized = normalize_mount_point(mount_point);
    // The connection learns its own normalized mount point and index, so later lookups compare
    // normalized forms.
    connection->set_mount_info(normalized, index, owner_client_id);
    // Changes that never reach the server are kept for the user who mounted the drive.
    if (filesys::geometry* tree = connection->get_geometry())
        tree->set_owner(owner_uid, platform::utf16_to_utf8(normalized));
    *free = drive { std::move(connection), owner_uid, nullptr, -1, true, generation };
    return index;
}

void drv_mgr::forget_index(iconnection& connection)
{
    connection.set_mount_info(connection.get_mount_point(), no_drive_index, connection.get_owner_client_id());
}

int drv_mgr::store_pending(const command_caller& caller, const std::function<std::shared_ptr<iconnection>()>& build)
{
    std::shared_ptr<iconnection> connection;
    try {
        connection = build();
    } catch (const std::exception& e) {
        // A build that throws with the message "cache_fs" maps to cache_failed; any other
        // exception propagates.
        if (std::string_view(e.what()) == "cache_fs") return mount_result::cache_failed;
        throw;
    }
    if (!connection) return mount_result::failed;
    if (auto* common = dynamic_cast<common_connection*>(connection.get())) common->set_self(connection);
    std::lock_guard hold(logins_lock_);
    // A new login replaces any connection still pending for the same client.
    pending_[caller.client_id] = std::move(connection);
    return mount_result::ok;
}

int drv_mgr::login_within(const command_caller& caller, bool test,
                          std::function<int(const command_caller& slot)> log_in)
{
    // The login runs in a slot of its own, so that one given up can never fill the caller's slot
    // after a later login did; it starts with the caller's proxy.
    const command_caller slot { 0x80000000u | (next_login_slot_.fetch_add(1) % 0x7FFFFFFFu), caller.uid };
    {
        std::lock_guard hold(logins_lock_);
        if (auto p = proxies_.find(caller.client_id); p != proxies_.end()) proxies_[slot.client_id] = p->second;
    }
    // Removes everything the slot left behind; it runs when the login gives up or throws.
    auto drop_slot = [this, id = slot.client_id] {
        std::lock_guard hold(logins_lock_);
        pending_.erase(id);
        proxies_.erase(id);
    };
    auto login = [this, slot, test, log_in = std::move(log_in)] {
        int result = log_in(slot);
        // When testing was asked for, a successful login is tested as well, against the connection
        // now pending in the slot.
        if (result == 0 && test) result = TestConnection(slot);
        return result;
    };
    const std::uint32_t limit = global_settings().LoginTimeLimit;
    std::optional<int> result;
    try {
        result = logins_.run(caller.uid, login, drop_slot, limit);
    } catch (...) {
        drop_slot();
        throw;
    }
    // No result within LoginTimeLimit: the slot is dropped and the caller gets no_answer.
    if (!result) {
        log_event("Manage login: no answer from the server within %u ms\r\n", static_cast<unsigned>(limit));
        drop_slot();
        return mount_result::no_answer;
    }
    std::lock_guard hold(logins_lock_);
    proxies_.erase(slot.client_id);
    auto it = pending_.find(slot.client_id);
    // A slot with nothing pending is still the source of the result, and the caller's own slot is
    // left untouched.
    if (it == pending_.end()) return *result;
    // Only a successful login moves its connection to the caller's id; a failed one is discarded
    // with the slot.
    if (*result == 0) pending_[caller.client_id] = std::move(it->second);
    pending_.erase(it);
    return *result;
}

int drv_mgr::ManageLogin(const command_caller& caller, std::string_view url, int, std::string_view user,
                         std::string_view password, std::u16string_view site_text, bool hosted)
{
    if (refused_tls(url)) return mount_result::tls_not_supported;
    log_event("Manage login...\r\n");
    const login_address address = split_login_url(url, login_scheme::any);
    proxy p;
    {
        std::lock_guard hold(logins_lock_);
        // The caller's proxy is copied under the lock and used without holding it.
        if (auto it = proxies_.find(caller.client_id); it != proxies_.end()) p = it->second;
    }
    const login_texts texts { url, user, password, p.host, p.user, p.password, p.port, site_text };
    int result;
    // Any address that does not parse as FTP is logged in as WebDAV.
    if (!address.ftp) {
        webdav_params params;
        fill_login(params, address, texts);
        params.hosted = hosted ? 1 : 0;
        if (!builders_.webdav) return mount_result::failed;
        result = store_pending(caller, [&] { return builders_.webdav(*this, params); });
    } else {
        ftp_params params;
        fill_login(params, address, texts);
        params.passive = 1;
        if (!builders_.ftp) {
            log_event("Manage login: FTP connections are not available\r\n");
            return mount_result::failed;
        }
        result = store_pending(caller, [&] { return builders_.ftp(*this, params); });
    }
    if (result == mount_result::ok) log_event("Login succeded\r\n");
    return result;
}

int drv_mgr::ManageLoginDav(const command_caller& caller, const cvdtserv_cmds::mount_dav_cmd& cmd)
{
    if (refused_tls(cmd.URL)) return mount_result::tls_not_supported;
    log_event("Manage login (dav)...\r\n");
    webdav_params params;
    fill_login(params, split_login_url(cmd.URL, login_scheme::webdav), texts_of(cmd, cmd));
    params.hosted = cmd.IsICSorTL != 0 ? 1 : 0;
    params.storage_server = narrow(cmd.StorageServer);
    params.rate = cmd.RateLimit;
    params.volume_label = cmd.VolumeLabel;
    if (!builders_.webdav) return mount_result::failed;
    int result = store_pending(caller, [&] { return builders_.webdav(*this, params); });
    if (result == mount_result::ok) log_event("Manage login (dav): Login succeded\r\n");
    return result;
}

int drv_mgr::ManageLoginFtp(const command_caller& caller, const cvdtserv_cmds::mount_ftp_cmd& cmd)
{
    if (refused_tls(cmd.URL)) return mount_result::tls_not_supported;
    log_event("Manage login (ftp)...\r\n");
    ftp_params params;
    fill_login(params, split_login_url(cmd.URL, login_scheme::ftp), texts_of(cmd, cmd));
    params.passive = cmd.IsPassive != 0 ? 1 : 0;
    params.volume_label = cmd.VolumeLabel;
    for (const auto& c : cmd.credentials)
        params.credentials.push_back({ static_cast<std::uint8_t>(c.type_mask), c.user, c.password });
    for (const auto& r : cmd.restrictions)
        params.restrictions.push_back(widen_restriction(r));
    if (!builders_.ftp) {
        log_event("Manage login (ftp): FTP connections are not available\r\n");
        return mount_result::failed;
    }
    int result = store_pending(caller, [&] { return builders_.ftp(*this, params); });
    if (result == mount_result::ok) log_event("Manage login (ftp): Login succeded\r\n");
    return result;
}

int drv_mgr::TestConnection(const command_caller& caller)
{
    log_event("TestConnection : Testing connection...\r\n");
    std::shared_ptr<iconnection> tested = pending(caller);
    int result = tested ? tested->verify_login() : mount_result::failed;
    if (result == 0) {
        log_event("TestConnection : OK\r\n");
        return 0;
    }
    log_event("TestConnection : Server Connect Fail (%d)\r\n", result);
    std::lock_guard hold(logins_lock_);
    // The pending connection is erased only if it is still the one tested, so a newer login stored
    // meanwhile survives.
    if (auto it = pending_.find(caller.client_id); it != pending_.end() && it->second == tested) pending_.erase(it);
    return result;
}

std::shared_ptr<iconnection> drv_mgr::pending(const command_caller& caller) const
{
    std::lock_guard hold(logins_lock_);
    auto it = pending_.find(caller.client_id);
    return it == pending_.end() ? nullptr : it->second;
}

void drv_mgr::release_pending(const command_caller& caller)
{
    // Declared before the lock guard, so it is destroyed after the lock is released, and the
    // connection's destruction runs outside logins_lock_.
    std::shared_ptr<iconnection> released;
    std::lock_guard hold(logins_lock_);
    if (auto it = pending_.find(caller.client_id); it != pending_.end()) {
        released = std::move(it->second);
        pending_.erase(it);
    }
}

bool drv_mgr::RemoveAllDrives(const command_caller& caller)
{
    log_event("RemoveAllDrives...\r\n");
    std::vector<std::u16string> mount_points;
    {
        lock hold(table_lock_);
        for (const auto& d : table_)
            if (d.connection && !d.connection->is_unmounting() && may_change(caller, d))
                mount_points.push_back(d.connection->get_mount_point());
    }
    bool all_replayed = true;
    for (const auto& mp : mount_points) {
        switch (remove_drive(caller, mp, -1)) {
        case removal::refused:
            // A refused removal stops at once; the drives after it are not tried.
            log_event("RemoveAllDrives: RemoveDrive failed\r\n");
            return false;
        case removal::changes_lost:
        case removal::in_use:
            // That drive is on its way out all the same: the next ones go too.
            all_replayed = false;
            break;
        case removal::done:
            break;
        }
    }
    if (!all_replayed) {
        log_event("RemoveAllDrives: some drives are still in use or their changes did not reach the server\r\n");
        return false;
    }
    log_event("RemoveAllDrives succeded\r\n");
    return true;
}

void drv_mgr::forget_client(std::uint32_t client_id)
{
    {
        std::lock_guard hold(logins_lock_);
        pending_.erase(client_id);
        proxies_.erase(client_id);
    }
    // Drives are identified by mount point and index here, then removed after the lock is
    // released, as the service rather than as the client.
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
    std::lock_guard hold(logins_lock_);
    proxy& p = proxies_[caller.client_id];
    if (host.empty()) {
        // A cleared proxy keeps no credentials for a later one.
        p = {};
        return true;
    }
    // The optional user is stored only when given; the password is stored only when a user is
    // given too.
    p.host = host;
    p.port = port;
    p.user = user ? std::string(*user) : std::string();
    p.password = user && password ? std::string(*password) : std::string();
    return true;
}

bool drv_mgr::set_sizes(const command_caller& caller, std::u16string_view mount_point, std::uint64_t total,
                        std::uint64_t free)
{
    std::u16string wanted = normalize_mount_point(mount_point);
    std::shared_ptr<iconnection> connection;
    {
        lock hold(table_lock_);
        for (const auto& d : table_)
            if (d.connection && normalize_mount_point(d.connection->get_mount_point()) == wanted) {
                // The figures are what programs see on the drive: only its owner (or root) sets them.
                if (!may_change(caller, d)) return false;
                connection = d.connection;
                break;
            }
    }
    if (!connection) return false;
    space_info info = connection->get_space_info();
    // A sector size of 0 counts as 1. With a total of 1,000,000 bytes and 512-byte sectors, there
    // are 1953 units.
    const std::uint64_t full_sector = info.full_size.bytes_per_sector ? info.full_size.bytes_per_sector : 1;
    const std::uint64_t sector = info.size.bytes_per_sector ? info.size.bytes_per_sector : 1;
    info.full_size.total_units = total / full_sector;
    info.full_size.caller_available_units = free / full_sector;
    info.full_size.actual_available_units = free / full_sector;
    // Both volume queries answer the same figures.
    info.size.total_units = total / sector;
    info.size.available_units = free / sector;
    connection->set_space_info(info);
    return true;
}

std::uint8_t drv_mgr::set_write_protect(const command_caller& caller, std::u16string_view mount_point, bool protect)
{
    std::u16string wanted = normalize_mount_point(mount_point);
    std::optional<std::uint32_t> index;
    {
        lock hold(table_lock_);
        for (const auto& d : table_) {
            if (d.connection && !d.connection->is_unmounting()
                && normalize_mount_point(d.connection->get_mount_point()) == wanted) {
                if (!may_change(caller, d)) {
                    log_event("set_write_protect : drive %s belongs to another user\r\n", narrow(mount_point).c_str());
                    return 0;
                }
                index = d.connection->get_drive_index();
                break;
            }
        }
    }
    if (!index) {
        log_event("set_write_protect : Incorrect drive letter: %s\r\n", narrow(mount_point).c_str());
        return 0;
    }
    // The preset reply that call() sends as output room; its result byte stays 0 unless the driver
    // answers otherwise.
    drv::byte_vector out = drv::encode(drv::ctl_reply { drv::request_kind::write_protect, 0 });
    std::uint32_t error = 0;
    const auto in = drv::encode(drv::write_protect_request { *index, static_cast<std::uint8_t>(protect ? 1 : 0) });
    if (!device_.call(drv::CTL_SET_WRITE_PROTECT, in, out, error)) {
        log_event("set_write_protect: DeviceIoControl(CTL_SET_WRITE_PROTECT) failed, Error=%s",
                  error_text(static_cast<int>(error)).c_str());
        return 0;
    }
    auto reply = drv::decode_ctl_reply(out);
    // A reply that fails to decode counts as result 0, which callers take as failure.
    std::uint8_t result = reply ? reply->result : 0;
    if (result == 0) log_event("set_write_protect: DeviceIoControl(CTL_SET_WRITE_PROTECT) responded error\r\n");
    return result;
}

std::vector<std::shared_ptr<iconnection>> drv_mgr::find_drives(std::string_view letters) const
{
    auto found = drives_by_letter(letters);
    std::erase(found, nullptr);
    return found;
}

std::vector<std::shared_ptr<iconnection>> drv_mgr::drives_by_letter(std::string_view letters) const
{
    // The result runs parallel to letters, with nullptr wherever no letter drive matches; the
    // first match in table order wins.
    std::vector<std::shared_ptr<iconnection>> found(letters.size());
    lock hold(table_lock_);
    for (std::size_t i = 0; i < letters.size(); ++i) {
        for (const auto& d : table_) {
            if (!d.connection || d.connection->is_unmounting()) continue;
            std::u16string mp = d.connection->get_mount_point();
            // The char is widened through unsigned char, so bytes of 0x80 and above do not turn
            // negative.
            if (is_letter_drive(mp) && upper(mp[0]) == upper(static_cast<unsigned char>(letters[i]))) {
                found[i] = d.connection;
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

std::shared_ptr<iconnection> drv_mgr::get_connection(std::uint32_t index, std::uint16_t generation) const
{
    lock hold(table_lock_);
    // A slot reused by a later drive has another generation, so a stale index plus generation gets
    // nullptr.
    if (index >= table_.size() || table_[index].generation != generation) return nullptr;
    return table_[index].connection;
}

std::u16string drv_mgr::drives_list(const command_caller& caller) const
{
    std::u16string text;
    lock hold(table_lock_);
    for (const auto& d : table_) {
        if (!d.connection || d.connection->is_unmounting() || !may_change(caller, d)) continue;
        std::u16string mp = d.connection->get_mount_point();
        // A letter drive contributes its bare letter, whichever form it was mounted with.
        text += is_letter_drive(mp) ? std::u16string(1, upper(mp[0])) : mp;
    }
    return text;
}

std::optional<std::u16string> drv_mgr::site_text_of(const command_caller& caller, char16_t letter) const
{
    lock hold(table_lock_);
    // The walk runs from the end, so of several matching drives the caller may change, the one in
    // the highest slot answers.
    for (auto d = table_.rbegin(); d != table_.rend(); ++d) {
        if (!d->connection || d->connection->is_unmounting() || !may_change(caller, *d)) continue;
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
    // The last matching drive in table order is picked first, and only then is the caller checked
    // against it; a drive of another user there yields nullptr.
    return last && may_change(caller, *last) ? last->connection : nullptr;
}

bool drv_mgr::notify(std::uint32_t drive_index, std::uint32_t entry_handle)
{
    // A drive that went has no volume to tell; its index may be another drive's by now.
    if (drive_index == no_drive_index) return false;
    drv::byte_vector out = drv::encode(drv::ctl_reply { drv::request_kind::notify, 0 });
    std::uint32_t error = 0;
    return device_.call(drv::CTL_NOTIFY, drv::encode(drv::notify_request { drive_index, entry_handle }), out, error);
}

bool drv_mgr::send_sized_reply(std::span<const std::uint8_t> reply)
{
    platform::byte_reader r(reply);
    // The reply's first four bytes give its real length; it must cover at least the reply header
    // and fit the buffer. A 100-byte buffer that says 64 sends 64 bytes.
    const std::uint32_t size = r.u32();
    if (!r.ok() || size < drv::reply_header_size || size > reply.size()) return false;
    return device_.send_reply(reply.first(size));
}

// The mutex is recursive, so a thread holding this lock can still call the table methods that lock
// it again.
std::unique_lock<std::recursive_mutex> drv_mgr::hold_table() const { return std::unique_lock(table_lock_); }

std::vector<drive_table_view::owned_drive> drv_mgr::drives_with_owners() const
{
    std::vector<drive_table_view::owned_drive> out;
    lock hold(table_lock_);
    for (const auto& d : table_)
        if (d.connection) out.push_back({ d.connection, d.owner_uid });
    return out;
}

bool drv_mgr::cancel_transfer(std::uint32_t serial)
{
    lock hold(table_lock_);
    for (const auto& d : table_) {
        if (!d.connection) continue;
        transfer_op_list* ops = d.connection->get_op_list();
        // The table lock is held while each operation list is asked, which keeps the
        // table-before-list lock order; the first list that cancels the serial ends the search.
        if (ops && ops->cancel(serial)) return true;
    }
    return false;
}

void drv_mgr::on_timer()
{
    std::vector<std::shared_ptr<iconnection>> drives;
    {
        lock hold(table_lock_);
        for (const auto& d : table_)
            if (d.connection && !d.connection->is_unmounting() && dynamic_cast<webdav_connection*>(d.connection.get()))
                drives.push_back(d.connection);
    }
    // Space is refreshed after the table lock is released; the static_cast relies on the
    // dynamic_cast filter above.
    for (const auto& c : drives)
        static_cast<webdav_connection*>(c.get())->refresh_space_info();
}

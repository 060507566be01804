#include "service/connections/webdav_connection.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/codepage.hpp"
#include "platform/registry.hpp"
#include "platform/tick.hpp"
#include "service/remote/connection_id.hpp"
#include "service/remote/remote_path.hpp"
#include "service/remote/storage_auth.hpp"
#include "service/remote/storage_session.hpp"
#include "service/remote/transfer_observer.hpp"

namespace {

constexpr std::string_view settings_key = "SOFTWARE\\Tessaline Inc\\Quillmap";
constexpr std::string_view update_switch_name = "UpdateSpaceInformation";

// Where the hosted service's WebDAV side and its storage servers listen. Settings only so that a
// test can put both on free loopback ports; they are read and never written.
constexpr std::string_view hosted_webdav_port_name = "HostedServiceWebdavPort";
constexpr std::string_view hosted_space_port_name = "HostedServiceSpacePort";
constexpr std::uint32_t hosted_webdav_port = 80;
constexpr std::uint32_t hosted_space_port = 13104;

// The share list names hosts that receive the user's credentials: only a bare host name or IPv4
// address is taken, never a port, a path or user information.
bool plain_host_name(const std::string& host) {
    return !host.empty() && host.size() <= 127 && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

std::uint16_t port_setting(const std::optional<platform::registry_key>& key, std::string_view name,
                           std::uint32_t fallback) {
    const auto v = key ? key->query_dword(name) : std::nullopt;
    return static_cast<std::uint16_t>(v && *v > 0 && *v <= 65535 ? *v : fallback);
}

// Splits share@account at the first '@'.
std::optional<std::pair<std::string, std::string>> split_user(const std::string& user) {
    const auto at = user.find('@');
    if (at == std::string::npos) return std::nullopt;
    return std::pair{user.substr(0, at), user.substr(at + 1)};
}

}  // namespace

webdav_connection::webdav_connection(iconnection_callback& manager, int, const webdav_params& params)
    : params_(params), manager_(manager) {
    read_update_switch();
    params_.plain_password = params_.password;
    if (params_.hosted) {
        // The hosted service knows the password only by its digest and serves its shares below
        // "/dav" on port 80. Its share list gives the WebDAV host; without one the host stays
        // empty and the login test fails.
        params_.password = storage::md5_hex(params_.plain_password);
        resolve_share();
        params_.path = "/dav" + add_leading_slash(params_.path);
        params_.port = hosted_webdav_port_;
    }
    pool_.configure(params_.server_host, params_.port, params_.proxy_host, params_.proxy_port, params_.user,
                    params_.password);
    start_tick_ = platform::tick_count();
    space_.volume_label = space_info::webdav_label;
    connection_id_ = take_connection_id();

    resolver_ = std::make_unique<path_resolver>();
    resolver_->set_code_page(params_.code_page);
    resolver_->set_root(add_trailing_slash(params_.path));
    layer_ = std::make_unique<network_layer>(*resolver_, pool_);
    layer_->set_error_callback(this);
    layer_->set_hosted(params_.hosted);
    // Members built so far are released by their owners when the tree cannot be made.
    geometry_ = std::make_unique<filesys::geometry>(this, this, layer_.get(), connection_id_);
    compose_label();
    set_rate(params_.rate);
}

void webdav_connection::set_rate(std::uint32_t rate) {
    params_.rate = rate;
    layer_->set_limiter(bandwidth_limiter::for_rate(rate));
}

webdav_connection::~webdav_connection() {
    // The tree first: it stops the drive's workers and deletes the cache file; the pool last, once
    // every session is back. Each read holds the limiter it charges.
    geometry_.reset();
    layer_->set_limiter(nullptr);
    resolver_.reset();
    layer_.reset();
    pool_.close_all();
}

void webdav_connection::read_update_switch() {
    // Registry failures leave the switch on.
    auto key = platform::registry_key::create(platform::registry_hive::local_machine, settings_key);
    if (!key) return;
    if (auto v = key->query_dword(update_switch_name))
        update_space_information_ = *v;
    else
        key->set_dword(update_switch_name, update_space_information_);
    hosted_webdav_port_ = port_setting(key, hosted_webdav_port_name, hosted_webdav_port);
    hosted_space_port_ = port_setting(key, hosted_space_port_name, hosted_space_port);
}

void webdav_connection::resolve_share() {
    // Any failure leaves the host empty: the drive then fails its login test.
    const std::string address = params_.url.empty() || params_.url.front() == '/' ? std::string() : params_.url;
    params_.server_host.clear();
    const auto parts = split_user(params_.user);
    if (!parts) return;
    auto session = storage_session_create(address, {}, parts->second, params_.plain_password, params_.proxy_host,
                                          params_.proxy_port);
    if (!session) return;
    std::uint32_t count = 0;
    const auto* shares = storage_list_shares(*session, count);
    if (!shares) return;
    const auto match = std::find_if(shares->begin(), shares->end(),
                                    [&](const storage::share_record& s) { return s.name == parts->first; });
    if (match != shares->end() && plain_host_name(match->webdav_host)) {
        params_.server_host = match->webdav_host;
        if (params_.storage_server.empty()) params_.storage_server = match->storage_server;
    }
    storage_free_list(*session, shares);
}

void webdav_connection::compose_label() {
    const auto at = params_.user.find('@');
    if (at == std::string::npos) return;
    const std::u16string name = platform::utf8_to_utf16(params_.user.substr(0, at));
    const std::u16string domain = platform::utf8_to_utf16(params_.user.substr(at + 1));
    std::lock_guard hold(lock_);
    if (params_.hosted)
        space_.volume_label = domain + u"@" + name + u"의 QX 퀼맵";
    else
        space_.volume_label = domain + u"의 퀼맵";
}

void webdav_connection::update_space_info() {
    // Only hosted drives have a place to ask for their figures; a failed query keeps the old ones.
    const auto parts = split_user(params_.user);
    if (!params_.hosted || params_.storage_server.empty() || !parts) return;
    if (!plain_host_name(params_.storage_server)) return;
    auto session = storage_session_create(params_.server_host + params_.path, params_.storage_server, params_.user,
                                          params_.plain_password, params_.proxy_host, params_.proxy_port);
    if (!session) return;
    session->space_port = hosted_space_port_;
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    if (!storage_query_space(*session, parts->first, total, used)) return;
    // A share over its quota has nothing free, not nearly 2^64 bytes.
    const std::uint64_t free = total > used ? total - used : 0;
    std::lock_guard hold(lock_);
    const std::uint64_t total_units = total / space_.full_size.bytes_per_sector;
    const std::uint64_t free_units = free / space_.size.bytes_per_sector;
    space_.full_size.total_units = total_units;
    space_.full_size.caller_available_units = free_units;
    space_.full_size.actual_available_units = free_units;
    space_.size.total_units = total_units;
    space_.size.available_units = free_units;
}

void webdav_connection::refresh_space_info() {
    if (update_space_information_ != 0) update_space_info();
}

std::int32_t webdav_connection::verify_login() {
    // A hosted drive whose share was not found has no server to try.
    if (params_.server_host.empty()) return -2;
    return layer_->test_login();
}


bool webdav_connection::on_error(std::string_view text) { return current_gui_man().ask_error_retry(text); }

bool webdav_connection::on_cancel() { return current_gui_man().ask_cancel_retry(); }

bool webdav_connection::on_file_changed(filesys::entry* e) {
    return e && manager_.notify(get_drive_index(), e->handle);
}

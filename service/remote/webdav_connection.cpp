#include "service/remote/webdav_connection.hpp"

#include <ne_md5.h>

#include "platform/codepage.hpp"
#include "platform/registry.hpp"
#include "platform/tick.hpp"
#include "service/remote/connection_id.hpp"
#include "service/remote/remote_path.hpp"
#include "service/remote/transfer_observer.hpp"

namespace {

constexpr std::string_view settings_key = "SOFTWARE\\Tessaline Inc\\Quillmap";
constexpr std::string_view update_switch_name = "UpdateSpaceInformation";

std::string md5_hex(const std::string& text) {
    ne_md5_ctx* ctx = ne_md5_create_ctx();
    if (!ctx) return {};
    ne_md5_process_bytes(text.data(), text.size(), ctx);
    char hex[33] = {};
    ne_md5_finish_ascii(ctx, hex);
    ne_md5_destroy_ctx(ctx);
    return std::string(hex, 32);
}

}  // namespace

webdav_connection::webdav_connection(iconnection_callback& manager, int, const webdav_params& params)
    : params_(params), manager_(manager) {
    read_update_switch();
    params_.plain_password = params_.password;
    if (params_.hosted) {
        // The hosted service knows the password only by its digest and serves its shares below
        // "/dav" on port 80. Its share list gives the WebDAV host; without the storage-service
        // client the host stays empty and the login test fails.
        params_.password = md5_hex(params_.plain_password);
        params_.server_host.clear();
        params_.path = "/dav" + add_leading_slash(params_.path);
        params_.port = 80;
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
    // Members built so far are released by their owners when the tree cannot be made.
    geometry_ = std::make_unique<filesys::geometry>(this, this, layer_.get(), connection_id_);
    compose_label();
    if (params_.rate != 0) {
        limiter_ = bandwidth_limiter::for_rate(params_.rate);
        layer_->set_limiter(limiter_.get());
    }
}

webdav_connection::~webdav_connection() {
    // The tree first: it stops the drive's workers and deletes the cache file. The limiter only
    // after it, so that no reader still charges it; the pool last, once every session is back.
    geometry_.reset();
    layer_->set_limiter(nullptr);
    limiter_.reset();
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
    // Only hosted drives have a place to ask for their figures, and the storage-service client
    // that asks is not part of this build: the figures stay as they are.
    if (!params_.hosted || params_.storage_server.empty() || params_.user.find('@') == std::string::npos) return;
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

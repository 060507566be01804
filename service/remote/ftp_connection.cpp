#include "service/remote/ftp_connection.hpp"

#include "service/core/settings.hpp"
#include "service/remote/connection_id.hpp"
#include "service/remote/transfer_observer.hpp"

ftp_connection::ftp_connection(drv_mgr* manager, const ftp_params& params)
    : params_(params), manager_(manager), id_(take_connection_id()) {
    space_.volume_label = space_info::ftp_label;
    resolver_.set_code_page(params_.code_page);
    resolver_.set_root(params_.path);
    layer_ = std::shared_ptr<ftp::ftp_network_layer>(new ftp::ftp_network_layer(*this, params_));
    layer_->set_owner(layer_);
    layer_->set_error_callback(this);
    filesys::geometry_config config = filesys::config_from_settings(global_settings(), id_);
    // A read-ahead stream holds an FTP session while it waits for its reader; under a site's
    // session limit the session manager does not always ask it to give the session up, and the
    // driver's workers can then all wait for sessions the streams hold. The FTP layer reads on
    // over gaps itself.
    config.use_sync_reading = false;
    geometry_ = std::make_unique<filesys::geometry>(this, this, layer_.get(), config);
}

ftp_connection::~ftp_connection() {
    geometry_.reset();
    layer_.reset();
}

void ftp_connection::set_change_notifier(change_notifier notifier) {
    std::lock_guard guard(lock_);
    notifier_ = std::move(notifier);
}

bool ftp_connection::on_error(std::string_view text) { return current_gui_man().ask_error_retry(text); }

bool ftp_connection::on_cancel() { return current_gui_man().ask_cancel_retry(); }

bool ftp_connection::on_file_changed(filesys::entry* e) {
    change_notifier notify;
    {
        std::lock_guard guard(lock_);
        notify = notifier_;
    }
    return notify ? notify(drive_index_.load(), e) : false;
}

void ftp_connection::set_mount_info(const std::u16string& mount_point, std::uint32_t drive_index,
                                    std::int32_t owner_client_id) {
    std::lock_guard guard(lock_);
    mount_point_ = mount_point;
    drive_index_.store(drive_index);
    owner_client_id_.store(owner_client_id);
}

std::u16string ftp_connection::get_mount_point() {
    std::lock_guard guard(lock_);
    return mount_point_;
}

space_info ftp_connection::get_space_info() {
    std::lock_guard guard(lock_);
    return space_;
}

void ftp_connection::set_volume_label(const std::u16string& label) {
    std::lock_guard guard(lock_);
    space_.volume_label = label;
}

void ftp_connection::set_space_info(const space_info& info) {
    std::lock_guard guard(lock_);
    space_ = info;
}

/*
 * Builds an FTP drive's connection. The resolver is set up from the login record, and the network
 * layer gets its own shared owner and this object as its error callback. The tree is made last,
 * from this layer and the settings for this connection id. The layer's retry questions and the
 * tree's change notices are passed on to others.
 */
#include "service/connections/ftp_connection.hpp"

#include "service/ground/settings.hpp"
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
    geometry_ = std::make_unique<filesys::geometry>(this, this, layer_.get(),
                                                    filesys::config_from_settings(global_settings(), id_));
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
        // The notifier is copied under the lock and called outside it, so the drive manager's
        // handler runs without lock_ held; with no notifier the answer is false.
        notify = notifier_;
    }
    return notify ? notify(drive_index_.load(), e) : false;
}


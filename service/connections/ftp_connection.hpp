// The connection of one FTP drive: its login record, FTP network layer, path resolver, cached
// file tree, volume figures and label. Retry questions of the layer go to the progress bridge;
// changed files found by the tree go to the drive manager.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "service/cache/geometry.hpp"
#include "service/ground/drive_settings.hpp"
#include "service/remote/connection.hpp"
#include "service/remote/ftp_network_layer.hpp"
#include "service/remote/ftp_path_resolver.hpp"
#include "service/remote/login_params.hpp"
#include "service/remote/network_layer_callbacks.hpp"

class drv_mgr;

class ftp_connection final : public inetwork_layer_error_callback,
                             public filesys::igeometry_callback,
                             public common_connection {
public:
    // The drive manager's notice of a changed file: (drive index, entry) -> its answer.
    using change_notifier = std::function<bool(std::uint32_t, filesys::entry*)>;

    // Throws the tree's exception (std::runtime_error "cache_fs") when the cache file cannot be
    // made; whatever was built is released again.
    ftp_connection(drv_mgr* manager, const ftp_params& params);
    ~ftp_connection() override;

    // How changed files reach the drive manager.
    void set_change_notifier(change_notifier notifier);
    std::uint32_t connection_id() const { return id_; }
    const ftp_params& params() const { return params_; }
    drv_mgr* manager() const { return manager_; }

    // inetwork_layer_error_callback: the progress bridge decides.
    bool on_error(std::string_view text) override;
    bool on_cancel() override;
    // filesys::igeometry_callback
    bool on_file_changed(filesys::entry* e) override;

    std::int32_t verify_login() override { return layer_->verify_login(); }
    inetwork_layer* get_network_layer() override { return layer_.get(); }
    filesys::geometry* get_geometry() override { return geometry_.get(); }
    ipath_resolver* get_path_resolver() override { return &resolver_; }
    std::u16string get_site_text() override { return params_.site_text; }
    drive_settings* get_drive_settings() override { return &settings_; }
    std::uint8_t get_driver_flag() override { return params_.driver_flag; }

private:
    const ftp_params params_;
    ftp::path_resolver resolver_;
    drv_mgr* manager_;
    ftp::drive_settings settings_;
    change_notifier notifier_;
    const std::uint32_t id_;
    std::shared_ptr<ftp::ftp_network_layer> layer_;
    // Destroyed first: the tree stops its workers while the layer still serves them.
    std::unique_ptr<filesys::geometry> geometry_;
};

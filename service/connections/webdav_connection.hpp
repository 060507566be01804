// The connection of one WebDAV drive: its login record, session pool, path resolver, network layer
// and cached file tree, its label and space figures. Built at login; the cached tree (and with it
// the drive's cache file) goes first when the connection is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "service/cache/geometry.hpp"
#include "service/ground/drive_settings.hpp"
#include "service/remote/bandwidth_limiter.hpp"
#include "service/remote/connection.hpp"
#include "service/remote/dav_network_layer.hpp"
#include "service/remote/dav_path_resolver.hpp"
#include "service/remote/dav_session_pool.hpp"
#include "service/remote/login_params.hpp"
#include "service/remote/network_layer_callbacks.hpp"

class webdav_connection final : public inetwork_layer_error_callback,
                                public filesys::igeometry_callback,
                                public common_connection {
public:
    // kind is carried for the caller's sake and not used. Throws the cached tree's exceptions
    // (std::runtime_error "cache_fs" when the cache file cannot be made); what was built is released.
    webdav_connection(iconnection_callback& manager, int kind, const webdav_params& params);
    ~webdav_connection() override;
    webdav_connection(const webdav_connection&) = delete;
    webdav_connection& operator=(const webdav_connection&) = delete;

    // Space figures from the hosted storage service (hosted drives only).
    void update_space_info();
    // update_space_info while "UpdateSpaceInformation" is on; the drive manager's minute timer.
    void refresh_space_info();

    std::int32_t verify_login() override;
    inetwork_layer* get_network_layer() override { return layer_.get(); }
    filesys::geometry* get_geometry() override { return geometry_.get(); }
    ipath_resolver* get_path_resolver() override { return resolver_.get(); }
    std::u16string get_site_text() override { return params_.site_text; }
    drive_settings* get_drive_settings() override { return &settings_; }
    std::uint8_t get_driver_flag() override { return params_.driver_flag; }

    // inetwork_layer_error_callback: the progress bridge decides retries.
    bool on_error(std::string_view text) override;
    bool on_cancel() override;
    // filesys::igeometry_callback: the driver hears of the changed file.
    bool on_file_changed(filesys::entry* e) override;

    const webdav_params& params() const { return params_; }
    std::uint32_t connection_id() const { return connection_id_; }
    std::shared_ptr<bandwidth_limiter> limiter() const { return layer_->limiter(); }
    // A new download rate for the drive (bytes per second, 0: none): a new limiter for the drive's
    // next reads; reads under way finish with the one they began with.
    void set_rate(std::uint32_t rate);
    bool space_updates_on() const { return update_space_information_ != 0; }

private:
    void read_update_switch();
    // The WebDAV host (and, unless given, the storage server) of the user's share.
    void resolve_share();
    void compose_label();

    webdav_params params_;
    dav_session_pool pool_;
    iconnection_callback& manager_;
    std::unique_ptr<path_resolver> resolver_;
    std::unique_ptr<network_layer> layer_;
    std::unique_ptr<filesys::geometry> geometry_;
    std::uint32_t update_space_information_ = 1;
    std::uint16_t hosted_webdav_port_ = 80;
    std::uint16_t hosted_space_port_ = 13104;
    std::uint32_t connection_id_ = 0;
    std::uint32_t start_tick_ = 0;
    drive_settings settings_;
};

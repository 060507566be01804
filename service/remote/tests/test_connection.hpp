// A connection that holds only the shared base: enough to own an operation list in tests.
#pragma once

#include "service/remote/connection.hpp"

class test_connection final : public common_connection {
public:
    void set_mount_info(const std::u16string&, std::uint32_t, std::int32_t) override {}
    std::int32_t verify_login() override { return 0; }
    inetwork_layer* get_network_layer() override { return nullptr; }
    filesys::geometry* get_geometry() override { return nullptr; }
    ipath_resolver* get_path_resolver() override { return resolver; }
    std::u16string get_mount_point() override { return u"Z:"; }
    std::u16string get_site_text() override { return u"site"; }
    std::uint32_t get_drive_index() override { return 0; }
    space_info get_space_info() override { return {}; }
    void set_volume_label(const std::u16string&) override {}
    void set_space_info(const space_info&) override {}
    std::int32_t get_owner_client_id() override { return -1; }
    bool is_unmounting() override { return false; }
    void set_unmounting(bool) override {}
    drive_settings* get_drive_settings() override { return nullptr; }
    std::uint8_t get_driver_flag() override { return 0; }

    // Names go through this one when set; otherwise they are taken as UTF-8.
    ipath_resolver* resolver = nullptr;
};

/*
 * Implements iconnection for tests by holding the mount point, drive index, owner, site text,
 * space info and unmounting flag in plain members and returning them unchanged from the getters.
 * The accessors for attached objects (op list, network layer, geometry, path resolver, settings,
 * stats record) return null, and the self and stats setters do nothing. Tests set answers directly
 * through the public space_ and login_result.
 */
#pragma once
// A connection that only keeps what the drive table and the commands read and set.

#include "service/remote/connection.hpp"

#include <string>

class fake_connection : public iconnection {
public:
    // The site text is fixed at construction; no setter changes it afterwards.
    explicit fake_connection(std::u16string site = u"site") : site_(std::move(site)) { }

    // Stored as given with no checks, and read back by get_mount_point, get_drive_index and
    // get_owner_client_id.
    void set_mount_info(const std::u16string& mp, std::uint32_t index, std::int32_t owner) override
    {
        mount_point_ = mp;
        index_ = index;
        owner_ = owner;
    }
    // Returns whatever the test put in login_result, which is 0 unless changed.
    std::int32_t verify_login() override { return login_result; }
    transfer_op_list* get_op_list() override { return nullptr; }
    inetwork_layer* get_network_layer() override { return nullptr; }
    filesys::geometry* get_geometry() override { return nullptr; }
    ipath_resolver* get_path_resolver() override { return nullptr; }
    std::u16string get_mount_point() override { return mount_point_; }
    std::u16string get_site_text() override { return site_; }
    std::uint32_t get_drive_index() override { return index_; }
    space_info get_space_info() override { return space_; }
    // Changes only the label inside space_, so a later set_space_info call replaces it along with
    // the rest.
    void set_volume_label(const std::u16string& label) override { space_.volume_label = label; }
    void set_space_info(const space_info& info) override { space_ = info; }
    std::int32_t get_owner_client_id() override { return owner_; }
    bool is_unmounting() override { return unmounting_; }
    void set_unmounting(bool on) override { unmounting_ = on; }
    void get_self(std::weak_ptr<iconnection>&) override { }
    drive_settings* get_drive_settings() override { return nullptr; }
    void set_stats_record(statistics_ns::drive_record*) override { }
    statistics_ns::drive_record* get_stats_record() override { return nullptr; }
    std::uint8_t get_driver_flag() override { return 0; }

    space_info space_;
    std::int32_t login_result = 0;

private:
    std::u16string site_;
    std::u16string mount_point_;
    std::uint32_t index_ = 0;
    // Stays -1 until set_mount_info is called.
    std::int32_t owner_ = -1;
    bool unmounting_ = false;
};

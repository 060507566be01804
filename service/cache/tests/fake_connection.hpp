/*
 * Provides the connection a tree sees in tests. fake_connection answers most queries with fixed
 * empty values or nulls and hands out resolver_in_use. As a geometry callback, it logs the handle
 * of each changed entry. utf8_resolver does the path conversion behind it.
 */
#pragma once
// The parts of a drive connection the tree reaches in unit tests: its operation list and a path
// resolver that writes names as UTF-8 (and refuses names holding U+FFFF, to test conversion
// failures).

#include "service/remote/connection.hpp"
#include "service/remote/ipath_resolver.hpp"
#include "service/cache/geometry.hpp"

#include <vector>

namespace filesys::testing {

class utf8_resolver final : public ipath_resolver {
public:
    std::string to_remote(std::u16string_view local) override;
    std::u16string to_local(std::string_view remote) override;
    bool to_local_into(std::string_view remote, std::u16string& out) override;
    bool to_remote_into(std::u16string_view local, std::string& out) override;
    // Returns the drive path unchanged, so remote paths get no root prefix.
    std::string join_root(std::string_view drive_path) override { return std::string(drive_path); }
};

class fake_connection final : public common_connection, public igeometry_callback {
public:
    void set_mount_info(const std::u16string&, std::uint32_t, std::int32_t) override {}
    std::int32_t verify_login() override { return 0; }
    inetwork_layer* get_network_layer() override { return nullptr; }
    filesys::geometry* get_geometry() override { return nullptr; }
    // Returns whatever resolver_in_use holds, which is not always the member resolver.
    ipath_resolver* get_path_resolver() override { return resolver_in_use; }
    std::u16string get_mount_point() override { return {}; }
    std::u16string get_site_text() override { return {}; }
    std::uint32_t get_drive_index() override { return 0; }
    space_info get_space_info() override { return {}; }
    void set_volume_label(const std::u16string&) override {}
    void set_space_info(const space_info&) override {}
    std::int32_t get_owner_client_id() override { return -1; }
    bool is_unmounting() override { return false; }
    void set_unmounting(bool) override {}
    drive_settings* get_drive_settings() override { return nullptr; }
    std::uint8_t get_driver_flag() override { return 0; }

    bool on_file_changed(entry* e) override;
    std::vector<uint32_t> changed_handles() const;

    utf8_resolver resolver;
    // Points at resolver by default. A test may aim it at another resolver, which must then
    // outlive every use of this connection.
    ipath_resolver* resolver_in_use = &resolver;

private:
    // Mutable so that the const changed_handles can lock it.
    mutable std::mutex lock_;
    std::vector<uint32_t> changed_;
};

} // namespace filesys::testing

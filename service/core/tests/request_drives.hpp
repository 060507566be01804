#pragma once
// Drives for the driver-request handlers: each a connection with its own tree over an in-memory
// server, in a table the handlers look drives up in, and a sender that keeps every reply.

#include "platform/unique_fd.hpp"
#include "service/cache/geometry.hpp"
#include "service/cache/tests/fake_connection.hpp"
#include "service/cache/tests/fake_network_layer.hpp"
#include "service/core/requests/handle_request.hpp"
#include "service/remote/connection.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace requests::testing {

class test_drive final : public common_connection, public filesys::igeometry_callback {
public:
    // The tree's cache file lies in `cache_folder`; `mount_point` is kept as a drive keeps it ("X:").
    test_drive(const std::string& cache_folder, unsigned number, std::u16string mount_point);
    ~test_drive() override;

    // A drive manager that mounts it gives it its index and mount point.
    void set_mount_info(const std::u16string& mount_point, std::uint32_t index, std::int32_t) override
    {
        mount_point_ = mount_point;
        index_ = index;
    }
    std::int32_t verify_login() override { return 0; }
    inetwork_layer* get_network_layer() override { return &server; }
    filesys::geometry* get_geometry() override { return geo_.get(); }
    ipath_resolver* get_path_resolver() override { return &resolver_; }
    std::u16string get_mount_point() override { return mount_point_; }
    std::u16string get_site_text() override { return {}; }
    std::uint32_t get_drive_index() override { return index_; }
    space_info get_space_info() override;
    void set_volume_label(const std::u16string& label) override;
    void set_space_info(const space_info& info) override;
    std::int32_t get_owner_client_id() override { return -1; }
    bool is_unmounting() override { return unmounting_; }
    void set_unmounting(bool on) override { unmounting_ = on; }
    drive_settings* get_drive_settings() override { return nullptr; }
    std::uint8_t get_driver_flag() override { return 0; }
    bool on_file_changed(filesys::entry*) override { return true; }

    filesys::geometry& geo() { return *geo_; }
    // Waits (up to 10 s) until every queued change reached the server; false if some did not.
    bool drain();

    filesys::testing::fake_network_layer server;

private:
    filesys::testing::utf8_resolver resolver_;
    std::u16string mount_point_;
    std::uint32_t index_ = 0;
    std::atomic<bool> unmounting_{false};
    std::mutex lock_;
    space_info space_;
    std::unique_ptr<filesys::geometry> geo_;
};

// The drive table: index i is drives[i] (null entries are missing drives).
class test_drive_table final : public drive_lookup {
public:
    std::shared_ptr<iconnection> drive(std::uint32_t index) override;
    std::shared_ptr<iconnection> letter_drive(char16_t letter) override;

    std::vector<std::shared_ptr<test_drive>> drives;
};

class reply_collector final : public reply_sender {
public:
    void send(std::span<const std::span<const std::uint8_t>> parts) override
    {
        auto& reply = replies.emplace_back();
        for (const auto& part : parts)
            reply.insert(reply.end(), part.begin(), part.end());
        sent_now.push_back(false);
        fd_of.push_back(0);
    }
    bool send_now(std::span<const std::span<const std::uint8_t>> parts) override
    {
        if (!room)
            return false;
        send(parts);
        sent_now.back() = true;
        return true;
    }
    bool send_with_fd(std::span<const std::span<const std::uint8_t>> parts, int fd) override
    {
        if (!pass_fds)
            return false;
        send(parts);
        fds.emplace_back(::dup(fd));
        fd_of.back() = fds.size();
        return true;
    }
    bool room = true; // whether a reply may go at once
    bool pass_fds = true; // whether a reply may carry a descriptor
    std::vector<platform::unique_fd> fds; // copies of the descriptors sent
    std::vector<std::size_t> fd_of;       // per reply: 1 + its index in fds, or 0
    std::vector<std::vector<std::uint8_t>> replies;
    std::vector<bool> sent_now; // per reply: it went at once
};

} // namespace requests::testing

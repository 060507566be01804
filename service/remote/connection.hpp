// The per-drive connection interface that the drive manager, the cache and the statistics reach
// every drive property through, and the base shared by the WebDAV and FTP connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "service/remote/space_info.hpp"
#include "service/remote/transfer_op.hpp"

class inetwork_layer;
class ipath_resolver;
class drive_settings;
namespace filesys {
class geometry;
}
namespace statistics_ns {
struct drive_record;
}

// What a connection asks of the drive manager: tell the driver that a file of the drive changed or
// vanished on the server.
class iconnection_callback {
public:
    virtual bool notify(std::uint32_t drive_index, std::uint32_t entry_handle) = 0;

protected:
    ~iconnection_callback() = default;
};

class iconnection {
public:
    virtual ~iconnection() = default;

    virtual void set_mount_info(const std::u16string& mount_point, std::uint32_t drive_index,
                                std::int32_t owner_client_id) = 0;
    // 0 ok, -2 failure, -3 authentication refused (-1 only while the connection is closing).
    virtual std::int32_t verify_login() = 0;
    virtual transfer_op_list* get_op_list() = 0;
    virtual inetwork_layer* get_network_layer() = 0;
    virtual filesys::geometry* get_geometry() = 0;
    virtual ipath_resolver* get_path_resolver() = 0;
    virtual std::u16string get_mount_point() = 0;
    virtual std::u16string get_site_text() = 0;
    virtual std::uint32_t get_drive_index() = 0;
    virtual space_info get_space_info() = 0;
    virtual void set_volume_label(const std::u16string& label) = 0;
    virtual void set_space_info(const space_info& info) = 0;
    // The command-pipe client that mounted the drive, -1 for none.
    virtual std::int32_t get_owner_client_id() = 0;
    virtual bool is_unmounting() = 0;
    virtual void set_unmounting(bool on) = 0;
    virtual void get_self(std::weak_ptr<iconnection>& self) = 0;
    virtual drive_settings* get_drive_settings() = 0;
    virtual void set_stats_record(statistics_ns::drive_record* record) = 0;
    virtual statistics_ns::drive_record* get_stats_record() = 0;
    virtual std::uint8_t get_driver_flag() = 0;
};

class common_connection : public iconnection {
public:
    common_connection() : ops_(std::make_unique<transfer_op_list>(*this)) {}

    transfer_op_list* get_op_list() override { return ops_.get(); }
    void get_self(std::weak_ptr<iconnection>& self) override { self = self_; }
    void set_stats_record(statistics_ns::drive_record* record) override { stats_.store(record); }
    statistics_ns::drive_record* get_stats_record() override { return stats_.load(); }
    void set_mount_info(const std::u16string& mount_point, std::uint32_t drive_index,
                        std::int32_t owner_client_id) override
    {
        {
            std::lock_guard hold(lock_);
            mount_point_ = mount_point;
        }
        drive_index_.store(drive_index);
        owner_client_id_.store(owner_client_id);
    }
    std::u16string get_mount_point() override
    {
        std::lock_guard hold(lock_);
        return mount_point_;
    }
    space_info get_space_info() override
    {
        std::lock_guard hold(lock_);
        return space_;
    }
    void set_volume_label(const std::u16string& label) override
    {
        std::lock_guard hold(lock_);
        space_.volume_label = label;
    }
    void set_space_info(const space_info& info) override
    {
        std::lock_guard hold(lock_);
        space_ = info;
    }
    std::uint32_t get_drive_index() override { return drive_index_.load(); }
    std::int32_t get_owner_client_id() override { return owner_client_id_.load(); }
    bool is_unmounting() override { return unmounting_.load(); }
    void set_unmounting(bool on) override { unmounting_.store(on); }

    // Set by the drive manager right after it wraps the new connection in its owning pointer.
    void set_self(std::weak_ptr<iconnection> self) { self_ = std::move(self); }

protected:
    mutable std::mutex lock_;  // guards space_, mount_point_ and what a connection adds to them
    space_info space_;
    std::u16string mount_point_;
    // Set by set_mount_info once the drive manager has placed the drive.
    std::atomic<std::uint32_t> drive_index_{0};
    std::atomic<std::int32_t> owner_client_id_{-1};

private:
    std::atomic<bool> unmounting_{false};
    std::unique_ptr<transfer_op_list> ops_;
    std::weak_ptr<iconnection> self_;
    std::atomic<statistics_ns::drive_record*> stats_{nullptr};
};

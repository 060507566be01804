#pragma once
// The drive statistics. Locks: client lock, then drive lock, then a drive record's lock. Transfers
// take only a drive record's lock, inside a shared hold of the records guard; a drive record is
// destroyed only under the guard held exclusively, so no transfer is using it then. Records of a
// running operation are unlinked from it before they are freed.

#include "service/core/statistics.hpp"
#include "service/core/statistics_records.hpp"

#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace statistics_ns {

class statistics_impl final : public statistics {
public:
    // Ended records a subscription keeps for a client that does not fetch them; the oldest go first.
    static constexpr std::size_t max_ended_records = 8192;

    statistics_impl() = default;
    ~statistics_impl() override;
    statistics_impl(const statistics_impl&) = delete;
    statistics_impl& operator=(const statistics_impl&) = delete;

    void set_to_gather(std::uint32_t client_id, std::uint32_t kind_mask, const drives& list) override;
    void set_update_interval(std::uint32_t client_id, std::uint32_t interval_ms, std::uint8_t flag,
                             std::uint32_t identifier, const drives& list) override;
    void forget_client(std::uint32_t client_id) override;
    void drop_drives(const drives& list) override;
    void obtain(std::vector<std::uint8_t>& reply, std::uint32_t client_id, bool extended,
                const drives& list) override;
    void on_transfer_begin(transfer_op& op, common_connection& connection) override;
    void on_transfer_end(transfer_op& op, common_connection& connection) override;

    // The timer's callback: no reply depends on the update settings.
    void on_timer(timer& settings);

private:
    // Under the drive record's lock.
    static void free_record(drive_record& drive, op_record* record);
    static void add_record(drive_record& drive, subscription& sub, transfer_op& op);
    // Under the client and drive locks: unlinks sub from its drive record and its settings, frees its
    // records; the caller then drops it from the client record.
    void release_subscription(client_record& client, subscription& sub);
    void leave_settings(client_record& client, subscription& sub);
    void destroy_drive_record(drive_record* drive);

    std::mutex client_lock_;
    std::mutex drive_lock_;
    std::shared_mutex records_guard_;
    std::map<std::uint32_t, client_record> clients_;
    std::list<std::unique_ptr<drive_record>> drive_records_;
};

} // namespace statistics_ns

/*
 * Gathers records of drive transfers per client for the 'us' reply. set_to_gather gives a
 * connection a drive_record and one subscription per client. on_transfer_begin puts a pooled
 * op_record into each subscription whose mask matches, linked from the subscription's list and
 * from the operation, and on_transfer_end marks those records ended. obtain copies what fits into
 * the reply and frees ended records once reported. Locks go in the order client_lock_,
 * drive_lock_, records_guard_, then a drive's own lock; the transfer hooks take only
 * records_guard_ shared and the drive lock.
 */
#include "service/core/statistics_impl.hpp"

#include "service/ground/periodic_timer.hpp"
#include "service/core/statistics_block.hpp"
#include "service/remote/connection.hpp"

#include <algorithm>
#include <limits>

namespace statistics_ns {
namespace {

// A kind with the read or write bit makes a long record with offset and size; any other kind makes
// a short one.
bool is_long_kind(std::uint32_t kind) { return (kind & (op_read | op_write)) != 0; }

// The update settings' timer wakes the service thread on every expiry: a period below this is
// taken as this.
constexpr std::uint32_t min_timer_period_ms = 100;

subscription* find_subscription(drive_record& drive, std::uint32_t client_id)
{
    for (subscription* sub : drive.subscriptions)
        if (sub->client_id == client_id) return sub;
    return nullptr;
}

} // namespace

statistics_impl::~statistics_impl()
{
    std::scoped_lock hold(client_lock_, drive_lock_);
    // The drive records first: they still reach the operations through the subscriptions' records.
    while (!drive_records_.empty())
        destroy_drive_record(drive_records_.front().get());
    clients_.clear();
}

void statistics_impl::free_record(drive_record& drive, op_record* record)
{
    // Unlinking the record from a running operation keeps on_transfer_end from touching a record
    // that is back in its pool.
    if (record->op) std::erase(record->op->stats_records, record);
    (record->is_long ? drive.long_pool : drive.short_pool).give_back(record);
}

void statistics_impl::add_record(drive_record& drive, subscription& sub, transfer_op& op)
{
    const bool is_long = is_long_kind(op.kind);
    auto& list = is_long ? sub.longs : sub.shorts;
    // A client that never fetches must not grow the lists without end.
    if (list.size() >= max_ended_records) {
        // The oldest ended record makes room, since lists append at the back. When every record
        // still runs, none is dropped and the list grows past the cap.
        auto ended = std::find_if(list.begin(), list.end(), [](op_record* r) { return r->op == nullptr; });
        if (ended != list.end()) {
            free_record(drive, *ended);
            list.erase(ended);
        }
    }
    op_record* record = (is_long ? drive.long_pool : drive.short_pool).take();
    record->op = &op;
    // The flags are the kind plus running_bit, cut to 16 bits; offset and size keep their low 48
    // bits.
    record->flags = static_cast<std::uint16_t>(op.kind | running_bit);
    record->is_long = is_long;
    record->offset = is_long ? (op.offset & low48) : 0;
    record->size = is_long ? (op.length & low48) : 0;
    record->path = op.path;
    list.push_back(record);
    op.stats_records.push_back(record);
}

void statistics_impl::on_transfer_begin(transfer_op& op, common_connection& connection)
{
    // The shared hold keeps destroy_drive_record from removing the drive record between reading it
    // and locking it.
    std::shared_lock guard(records_guard_);
    drive_record* drive = connection.get_stats_record();
    if (!drive) return;
    std::lock_guard hold(drive->lock);
    // enabled turns false once the last subscription leaves, while the record stays on the
    // connection until drop_drives.
    if (!drive->enabled) return;
    for (subscription* sub : drive->subscriptions)
        if ((sub->mask & op.kind) != 0) add_record(*drive, *sub, op);
}

void statistics_impl::on_transfer_end(transfer_op& op, common_connection& connection)
{
    std::shared_lock guard(records_guard_);
    drive_record* drive = connection.get_stats_record();
    // A destroyed drive record has already removed its records from op.stats_records, so nothing
    // is left to end.
    if (!drive) return;
    std::lock_guard hold(drive->lock);
    // This runs on a disabled drive too, so every record still linked is ended, and its size is
    // read again from op.length.
    for (op_record* record : op.stats_records) {
        record->flags = static_cast<std::uint16_t>(record->flags & ~running_bit);
        if (record->is_long) record->size = op.length & low48;
        record->op = nullptr;
    }
    op.stats_records.clear();
}

void statistics_impl::leave_settings(client_record& client, subscription& sub)
{
    timer* settings = sub.settings;
    if (!settings) return;
    sub.settings = nullptr;
    std::erase(settings->users, &sub);
    // Callers hold client_lock_, which guards the client's timers; a timer goes with its last
    // user.
    if (settings->users.empty())
        client.settings.remove_if([settings](const std::unique_ptr<timer>& t) { return t.get() == settings; });
}

void statistics_impl::release_subscription(client_record& client, subscription& sub)
{
    // Only the drive's side is undone here; the caller removes the subscription from the client's
    // list afterwards.
    leave_settings(client, sub);
    drive_record& drive = *sub.drive;
    std::lock_guard hold(drive.lock);
    for (auto* list : { &sub.longs, &sub.shorts }) {
        for (op_record* record : *list)
            free_record(drive, record);
        list->clear();
    }
    drive.subscriptions.remove(&sub);
    // With no subscription left, on_transfer_begin adds nothing more, but the drive record stays
    // on the connection.
    drive.enabled = !drive.subscriptions.empty();
}

void statistics_impl::set_to_gather(std::uint32_t client_id, std::uint32_t kind_mask, const drives& list)
{
    std::lock_guard clients(client_lock_);
    // The client record is created even when no connection gets a subscription.
    client_record& client = clients_[client_id];
    std::lock_guard drives(drive_lock_);
    for (const auto& connection : list) {
        if (!connection) continue;
        drive_record* drive = connection->get_stats_record();
        if (!drive) {
            if (kind_mask == 0) continue;
            auto fresh = std::make_unique<drive_record>();
            fresh->connection = connection;
            drive = fresh.get();
            drive_records_.push_back(std::move(fresh));
            // From now on, a transfer on this connection reaches the record through
            // get_stats_record.
            connection->set_stats_record(drive);
        }
        subscription* sub = nullptr;
        {
            std::lock_guard hold(drive->lock);
            sub = find_subscription(*drive, client_id);
            if (kind_mask != 0) {
                if (!sub) {
                    auto fresh = std::make_unique<subscription>();
                    fresh->connection = connection;
                    fresh->drive = drive;
                    fresh->drive_index = connection->get_drive_index();
                    fresh->client_id = client_id;
                    sub = fresh.get();
                    client.subscriptions.push_back(std::move(fresh));
                    drive->subscriptions.push_back(sub);
                    drive->enabled = true;
                }
                // A repeated call for the same client and drive only replaces the mask.
                sub->mask = kind_mask;
                continue;
            }
        }
        // The scope above has ended because release_subscription takes drive->lock itself. For
        // example, set_to_gather(7, op_read, {A}) followed by set_to_gather(7, 0, {A}) removes
        // client 7's subscription on A and leaves A's record disabled.
        if (!sub) continue;
        release_subscription(client, *sub);
        client.subscriptions.remove_if([sub](const std::unique_ptr<subscription>& s) { return s.get() == sub; });
    }
}

void statistics_impl::set_update_interval(std::uint32_t client_id, std::uint32_t interval_ms, std::uint8_t flag,
                                          std::uint32_t identifier, const drives& list)
{
    std::lock_guard clients(client_lock_);
    auto found = clients_.find(client_id);
    if (found == clients_.end()) return;
    client_record& client = found->second;
    std::lock_guard drives(drive_lock_);

    // Each call makes one timer, shared by every listed drive the client subscribes to. Each
    // subscription first leaves its earlier timer.
    auto settings = std::make_unique<timer>();
    settings->interval_ms = interval_ms;
    settings->flag = flag;
    settings->identifier = identifier;
    for (const auto& connection : list) {
        drive_record* drive = connection ? connection->get_stats_record() : nullptr;
        if (!drive) continue;
        subscription* sub = nullptr;
        {
            std::lock_guard hold(drive->lock);
            sub = find_subscription(*drive, client_id);
        }
        if (!sub) continue;
        leave_settings(client, *sub);
        sub->settings = settings.get();
        settings->users.push_back(sub);
    }
    // When no listed drive has a subscription, the new timer is discarded.
    if (settings->users.empty()) return;
    // Only flag 0 with a nonzero interval gets a periodic timer, its period clamped to
    // 100..INT32_MAX ms: 30 becomes 100, and 4294967295 becomes 2147483647.
    if (flag == 0 && interval_ms != 0) {
        const auto period = static_cast<std::int32_t>(
            std::clamp<std::uint32_t>(interval_ms, min_timer_period_ms, std::numeric_limits<std::int32_t>::max()));
        timer* target = settings.get();
        settings->periodic = std::make_unique<periodic_timer>(period, [this, target] { on_timer(*target); });
    }
    client.settings.push_back(std::move(settings));
}

void statistics_impl::on_timer(timer&) {}

void statistics_impl::forget_client(std::uint32_t client_id)
{
    std::lock_guard clients(client_lock_);
    auto found = clients_.find(client_id);
    if (found == clients_.end()) return;
    std::lock_guard drives(drive_lock_);
    client_record& client = found->second;
    // The drive records stay, disabled where this client was the last subscriber.
    for (auto& sub : client.subscriptions)
        release_subscription(client, *sub);
    client.subscriptions.clear();
    client.settings.clear();
    clients_.erase(found);
}

void statistics_impl::destroy_drive_record(drive_record* drive)
{
    {
        // The exclusive hold waits out every transfer hook that has reached this drive record.
        std::unique_lock guard(records_guard_);
        std::lock_guard hold(drive->lock);
        if (auto connection = drive->connection.lock(); connection && connection->get_stats_record() == drive)
            connection->set_stats_record(nullptr);
        // The running operations keep no pointers into the pools that go now.
        for (subscription* sub : drive->subscriptions)
            for (auto* list : { &sub->longs, &sub->shorts })
                for (op_record* record : *list)
                    if (record->op) std::erase(record->op->stats_records, record);
    }
    drive_records_.remove_if([drive](const std::unique_ptr<drive_record>& d) { return d.get() == drive; });
}

void statistics_impl::drop_drives(const drives& list)
{
    std::lock_guard clients(client_lock_);
    std::lock_guard drives(drive_lock_);
    for (const auto& connection : list) {
        drive_record* drive = connection ? connection->get_stats_record() : nullptr;
        if (!drive) continue;
        // This is a copy, because release_subscription removes entries from drive->subscriptions.
        std::vector<subscription*> subs(drive->subscriptions.begin(), drive->subscriptions.end());
        for (subscription* sub : subs) {
            auto owner = clients_.find(sub->client_id);
            if (owner == clients_.end()) continue;
            release_subscription(owner->second, *sub);
            owner->second.subscriptions.remove_if(
                [sub](const std::unique_ptr<subscription>& s) { return s.get() == sub; });
        }
        // The connection loses its record, so a later set_to_gather with a nonzero mask makes a
        // fresh one.
        destroy_drive_record(drive);
    }
}

void statistics_impl::obtain(std::vector<std::uint8_t>& reply, std::uint32_t client_id, bool extended,
                             const drives& list)
{
    std::lock_guard clients(client_lock_);
    std::lock_guard drives(drive_lock_);
    // Every listed drive gets a header; a drive without a record or without this client's
    // subscription keeps a zeroed one.
    activity_block block(reply, extended, list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        drive_record* drive = list[i] ? list[i]->get_stats_record() : nullptr;
        if (!drive) continue;
        std::lock_guard hold(drive->lock);
        subscription* sub = find_subscription(*drive, client_id);
        if (!sub) continue;
        // What fits in the reply goes now; the rest stays for the next call.
        std::size_t room = reply.size() < max_reply ? max_reply - reply.size() : 0;
        // Taking stops at the first record that does not fit, so records go out in list order and
        // longs get the room first. With the base layout and 40 bytes of room, a long with path
        // "ab" takes 31 bytes, leaving 9, and a short with path "x" (14 bytes) waits.
        auto take = [&](std::list<op_record*>& records, bool is_long) {
            std::vector<block_entry> entries;
            std::vector<std::list<op_record*>::iterator> reported;
            for (auto it = records.begin(); it != records.end(); ++it) {
                const op_record& r = **it;
                const std::size_t bytes = block.entry_bytes(is_long, r.path);
                if (bytes > room) break;
                room -= bytes;
                entries.push_back({ r.flags, r.offset, r.size, r.path });
                reported.push_back(it);
            }
            return std::pair { std::move(entries), std::move(reported) };
        };
        auto [longs, long_its] = take(sub->longs, true);
        auto [shorts, short_its] = take(sub->shorts, false);
        block.write_drive(i, longs, shorts);
        // An ended operation is reported this once.
        auto retire = [&](std::list<op_record*>& records, std::vector<std::list<op_record*>::iterator>& its) {
            for (auto it : its) {
                // A running record is reported and kept, so the next call reports it again.
                if ((*it)->op) continue;
                free_record(*drive, *it);
                records.erase(it);
            }
        };
        retire(sub->longs, long_its);
        retire(sub->shorts, short_its);
    }
}

} // namespace statistics_ns

std::unique_ptr<statistics> make_statistics() { return std::make_unique<statistics_ns::statistics_impl>(); }

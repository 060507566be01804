// The driver workers: each runs queued jobs first, then (one at a time) reads the next request
// from the drive pipe and handles it to completion, until the service stops or the driver's end
// of the pipe goes. The reader serves the request it read with the pipe still in hand and reads the
// next one itself; only a request that goes on past the baton's bound (one waiting on a server)
// lets a parked worker take the pipe over. A drive's requests beyond its share of workers wait for
// that drive's workers, and a worker is added while all are busy, so a slow drive never holds the
// pipe's last reader.

#include "service/core/drv_mgr.hpp"

#include "platform/wait.hpp"
#include "service/core/request_reader.hpp"
#include "service/core/requests/handle_request.hpp"
#include "service/ground/service_log.hpp"
#include "service/ground/work_queue.hpp"

#include <unistd.h>
#include <utility>

namespace {

constexpr std::size_t initial_read_buffer = 131072;

// A spare buffer a request was read into goes back once the request is done, whichever way.
class spare_in_hand {
public:
    spare_in_hand(request_buffers& spares, std::vector<std::uint8_t>& buffer) : spares_(spares), buffer_(buffer) { }
    spare_in_hand(const spare_in_hand&) = delete;
    spare_in_hand& operator=(const spare_in_hand&) = delete;
    ~spare_in_hand() { spares_.give_back(std::exchange(buffer_, {})); }

private:
    request_buffers& spares_;
    std::vector<std::uint8_t>& buffer_;
};

// Replies go back on the drive pipe their requests came on: the driver's caller waiting for one
// reads it there itself.
class pipe_sender final : public reply_sender {
public:
    explicit pipe_sender(platform::message_pipe& pipe) : pipe_(pipe) { }
    void send(std::span<const std::span<const std::uint8_t>> parts) override { send_ctl_reply(pipe_, parts, true); }
    bool send_now(std::span<const std::span<const std::uint8_t>> parts) override
    {
        return send_ctl_reply(pipe_, parts, false);
    }
    // The cache file goes only to a driver of root or of the service's own user.
    bool send_with_fd(std::span<const std::span<const std::uint8_t>> parts, int fd) override
    {
        const uid_t peer = pipe_.peer().uid;
        if (peer != 0 && peer != ::geteuid()) return false;
        return send_ctl_reply(pipe_, parts, true, fd);
    }

private:
    platform::message_pipe& pipe_;
};

} // namespace

void drv_mgr::worker_thread()
{
    worker_counter_.fetch_add(1);
    struct counted_out {
        drv_mgr& m;
        ~counted_out()
        {
            std::lock_guard hold(m.workers_lock_);
            if (--m.live_workers_ == 0) m.workers_ended_.notify_all();
        }
    } ended { *this };
    std::vector<std::uint8_t> buffer(initial_read_buffer);
    std::vector<std::uint8_t> large;
    drive_context context { *this, {} };
    std::shared_ptr<platform::message_pipe> pipe = drive_pipe_;
    pipe_sender sender(*pipe);
    work_queue& jobs = get_work_queue();
    reader_baton::seat seat;
    reader_baton::takeover takeover(baton_, seat);
    bool kept = false; // the baton is still in hand from the request served last
    for (;;) {
        // Queued jobs before the pipe, the pipe before the stop; parked workers run the jobs while
        // one keeps reading.
        if (!kept && jobs.run_one()) continue;
        if (!kept && !baton_.take_or_park(seat)) {
            platform::waitable* objects[] = { &jobs.ready(), &seat.handed_over, &takeover, &stop_ };
            const std::size_t which = platform::wait_any(objects, platform::infinite);
            if (which != 1 && which != 2) {
                if (baton_.leave(seat)) baton_.pass(seat);
                if (which != 0) break;
                jobs.run_one();
                continue;
            }
        }
        kept = false;
        std::size_t length = 0;
        // The worker reading the pipe runs queued jobs too: with every other worker busy (a lane full
        // of requests that wait for each other) nobody else would, and a timer's job (the expiry of
        // a mapped read's blocks) may be what frees them.
        const read_outcome outcome = read_request(*pipe, stop_, buffer, spares_, large, length, &jobs.ready());
        if (outcome == read_outcome::job) {
            jobs.run_one();
            kept = true;
            continue;
        }
        const spare_in_hand in_hand(spares_, large);
        if (outcome != read_outcome::message || length < drv::request_header_size) {
            baton_.pass(seat);
            if (outcome == read_outcome::stop) break;
            if (outcome == read_outcome::ended) {
                // The driver is gone (or the service closed the link): the next mount starts it
                // again.
                if (!stop_.is_set() && !link_lost_.exchange(true)) log_event("worker_thread: the drive pipe ended\r\n");
                break;
            }
            // A message shorter than a header is dropped without reply.
            continue;
        }
        const std::span<const std::uint8_t> message((large.empty() ? buffer : large).data(), length);
        const auto header = drv::decode_request_header(message);
        if (!header) {
            baton_.pass(seat);
            continue;
        }
        if (header->kind == drv::request_kind::dismount || header->kind == drv::request_kind::mount_ack ||
            header->kind == drv::request_kind::release) {
            // A drive that goes may take long to let go of: the pipe goes on first. A release of
            // mapped reads' blocks never queues behind its drive's requests: a write waiting for
            // those blocks may be what holds the drive's workers.
            baton_.pass(seat);
            dispatch_request(context, message, sender);
            continue;
        }
        // Queued for a worker that serves the drive already: this one reads on.
        if (!lanes_.admit(header->drive_index, message)) {
            kept = true;
            continue;
        }
        if (idle_workers_.fetch_sub(1) == 1) add_worker();
        baton_.begin_serving(seat);
        serve_drive(context, header->drive_index, message, sender);
        kept = baton_.end_serving(seat);
        idle_workers_.fetch_add(1);
    }
}

void drv_mgr::serve_drive(drive_context& context, std::uint32_t drive, std::span<const std::uint8_t> message,
                          reply_sender& sender)
{
    dispatch_request(context, message, sender);
    while (auto queued = lanes_.next(drive))
        dispatch_request(context, *queued, sender);
}

void drv_mgr::add_worker()
{
    std::lock_guard hold(workers_lock_);
    if (stop_.is_set() || workers_.size() >= max_workers) return;
    idle_workers_.fetch_add(1);
    workers_.emplace_back([this] { worker_thread(); });
    ++live_workers_;
}

void drv_mgr::dispatch_request(drive_context& context, std::span<const std::uint8_t> message, reply_sender& sender)
{
    auto header = drv::decode_request_header(message);
    if (!header) return;
    switch (header->kind) {
    case drv::request_kind::dismount:
        on_drive_gone(*header, sender);
        return;
    case drv::request_kind::mount_ack:
        on_mount_ack(message, sender);
        return;
    default: {
        const request_watch::served watched(watch_);
        handle_driver_request(context, message, sender);
    }
    }
}

void drv_mgr::on_drive_gone(const drv::request_header& header, reply_sender& sender)
{
    const std::uint32_t index = header.drive_index;
    drive taken;
    {
        std::lock_guard hold(table_lock_);
        // Only the drive of the volume that went: the index may have been taken again since.
        if (index < table_.size() && table_[index].held && table_[index].generation == header.generation) {
            taken = table_[index];
            table_[index] = drive {};
        }
        gone_event_.set();
    }
    sender.send(drv::encode_reply_header_only({ drv::request_kind::dismount, index, header.request_id }));
    // A drive the driver let go on its own still has its letter or folder.
    if (taken.connection && !taken.connection->is_unmounting()) unbind(taken, taken.connection->get_mount_point());
    if (taken.connection) forget_index(*taken.connection);
    // The last reference may go here (an unmount holds its own while it replays the drive's
    // changes): the drive's tree stops its threads and deletes its cache file.
    taken.connection.reset();
}

void drv_mgr::on_mount_ack(std::span<const std::uint8_t> message, reply_sender& sender)
{
    auto a = drv::decode_mount_ack(message);
    if (!a) return;
    {
        std::lock_guard hold(ack_lock_);
        acks_.push_back({ a->h.handle, a->result });
        ack_event_.set();
    }
    sender.send(drv::encode_reply_header_only({ drv::request_kind::mount_ack, a->h.drive_index, a->h.request_id }));
}

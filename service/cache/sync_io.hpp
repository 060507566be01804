#pragma once
// The read-ahead engine: one long server read per sequentially read file, pulled by its readers.
// A reader's missing range is queued to the file's stream and the arriving bytes go straight into
// the reader's buffer; reads that do not continue the stream are refused and read directly. While
// nobody waits, the fetch keeps up to a buffer's worth of what the server sends for the reads to come,
// so the server never waits for a reader's round trip and those reads wait for nobody.

#include "platform/event.hpp"
#include "service/cache/byte_ring.hpp"
#include "service/cache/sequential_detector.hpp"
#include "service/cache/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>

namespace filesys {

struct file_state;

// A range of bytes [begin, end).
struct byte_range {
    uint64_t begin;
    uint64_t end;
    bool operator==(const byte_range&) const = default;
};
// The bytes both ranges hold; none when they share none (ranges that only touch share none).
std::optional<byte_range> intersect(byte_range a, byte_range b);

class sync_io {
public:
    // One reader's range, held by the reader and by the stream until it is finished. A reader
    // that stops waiting leaves it abandoned: from then on its buffer is the reader's again and
    // the fetch drops the bytes meant for it.
    struct reader_request {
        reader_request(uint64_t offset, uint32_t length, char* buffer)
            : start(offset), end(offset + length), buffer(buffer)
        {
        }
        uint64_t start;
        uint64_t end;
        char* buffer; // receives [start, end)
        std::mutex lock; // result, done, abandoned and every copy into buffer from the fetch
        bool result = false;
        bool done = false;
        bool abandoned = false;
        std::binary_semaphore event{0};
    };
    using request_ref = std::shared_ptr<reader_request>;

    // The stream of one file. Held by the file's state and, while they use it, by its readers and
    // its fetch, so a release never frees a record that someone is inside.
    struct fcb {
        std::mutex record_lock;                   // requests, stops and the sweep, one at a time
        std::condition_variable moved;            // the stream position moved or the stream stopped
        worker_pool::thread_record* worker = nullptr; // under request_lock
        uint64_t stream_start = 0;
        uint64_t stream_end = 0;
        uint64_t position = 0;                    // where the next in-stream read must start
        file_state* owner = nullptr;
        sequential_detector::record detector;
        std::unique_ptr<platform::event> request_event;    // auto reset
        std::unique_ptr<platform::event> fetch_done_event; // manual reset
        std::atomic<uint32_t> last_activity{0};
        std::atomic<bool> active{false};
        // A reader gave up on the running fetch and nothing arrived since: further reads go
        // directly rather than wait on it too.
        std::atomic<bool> stalled{false};
        bool closed = false;                      // released: no fetch starts again (record lock)
        bool started_before = false;              // a fetch ran (record lock)
        bool listed = false;                      // in the stream list, under the list lock
        std::mutex request_lock;
        uint64_t requested = 0;                   // bytes of queued requests not yet handed on
        bool stopped = false;
        std::list<request_ref> requests;
        // Under request_lock: the file's bytes from buffered_start on, taken before anyone asked.
        // While requests wait, nothing is buffered: they start where the buffer would end.
        byte_ring buffered{0};
        uint64_t buffered_start = 0;
        std::condition_variable arrived;          // with request_lock: more bytes, or the fetch ended
        // Under record_lock: ranges past position that reads arriving early took from the buffer;
        // the stream moves over them once the reads before them came.
        std::map<uint64_t, uint64_t> served_ahead;
        // Of the running fetch: the file position of the next byte the server sends, and the rate
        // it sent at while it had reads to serve or room to buffer (bytes per ms, 0: not known yet).
        std::atomic<uint64_t> fetched{0};
        std::atomic<uint32_t> bytes_per_ms{0};
    };
    using stream = std::shared_ptr<fcb>;

    // Runs one server read of [offset, offset + length) of the file, feeding receive() on the
    // calling thread.
    using range_fetcher = std::function<void(file_state*, uint64_t offset, uint64_t length)>;
    // Copies length bytes that arrived at position into the reader's buffer; bytes copied.
    using copier = std::function<uint32_t(file_state*, reader_request&, const char* data, uint64_t position,
                                          uint32_t length)>;

    // The sweep's default idle time-out.
    static constexpr uint32_t idle_timeout_ms = 20000;
    static constexpr uint32_t sweep_period_ms = 1000;
    static constexpr std::size_t sweep_batch = 32;
    // A read at most this far ahead of its stream waits a little for the reads before it: the
    // kernel sends a file's read-ahead requests side by side, so they may arrive out of order, and
    // on a busy machine one of them may lag several megabytes behind the reads that follow it.
    static constexpr uint64_t ahead_window = 8u << 20;
    // A stream that a file's first read starts away from the file's start fetches no more than
    // this past the read (a read of the largest size the driver sends) until reads continue it:
    // such a read is as likely one of many all over the file as the first of a sequential run.
    static constexpr uint64_t first_span_bytes = 1u << 20;
    // How far a fetch reads ahead of its readers.
    static constexpr std::size_t default_buffer_bytes = 8u << 20;

    static constexpr uint32_t default_ahead_wait_ms = 50;
    // The most a read ahead of its stream waits for it, however slow the server is to start a read.
    static constexpr uint32_t max_ahead_wait_ms = 2000;
    // How long a fetch's rate is measured over before it counts.
    static constexpr uint32_t rate_window_ms = 100;
    // How long a reader waits on the stream before it reads directly.
    static constexpr uint32_t default_reader_wait_ms = 5000;

    explicit sync_io(uint32_t give_up_ms = 3000, uint32_t ahead_wait_ms = default_ahead_wait_ms,
                     std::size_t buffer_bytes = default_buffer_bytes,
                     uint32_t reader_wait_ms = default_reader_wait_ms);
    ~sync_io();
    sync_io(const sync_io&) = delete;
    sync_io& operator=(const sync_io&) = delete;

    void set_callbacks(range_fetcher fetcher, copier copy);
    // Starts the workers and the idle sweep (with_timer false: the caller runs sweep() itself).
    void start(bool with_timer = true);

    stream acquire(file_state* owner);
    void init(fcb& r, uint64_t start, uint64_t end);
    // True when the request was queued: the reader then calls wait().
    bool request(const stream& r, uint64_t offset, uint32_t length, uint64_t limit, const request_ref& q);
    // The queued request's outcome: true when all of its bytes arrived. After reader_wait_ms the
    // reader gives up (false) and the stream no longer touches its buffer.
    bool wait(fcb& r, reader_request& q);
    void stop(fcb& r);
    // Stops the stream for good and forgets it; a reader still holding it is refused from now on.
    void release(const stream& r);

    // A session pool ran short: one waiting fetch gives its server read up.
    bool on_read_sessions_exhausted();
    // A piece of the running fetch's data (length 0: its end). The bytes taken, or -1 to stop.
    int receive(const char* data, uint32_t length);
    // For the running fetch: the bytes receive() takes now without waiting for a reader (0 once
    // the fetch is stopped), and the wait, with no server session held, until that is above 0;
    // false when the fetch is to end.
    uint64_t room();
    bool wait_for_room();
    // The periodic job: ends idle workers and stops streams nobody read for the idle time-out.
    void sweep();

    std::size_t worker_threads() const { return pool_.threads(); }
    // How long the server took from a fetch's start to its first byte (smoothed; 0: none yet).
    uint32_t transfer_start_ms() const { return transfer_start_ms_; }
    // How long a read of length at offset, ahead of the stream's position, waits for the stream:
    // at least ahead_wait_ms; longer while the stream, at the rate it runs, brings those bytes
    // sooner than a read of its own could, as that read costs a new server read, and the reads
    // after it, continuing it, another one for the stream that starts again there.
    uint32_t ahead_wait(const fcb& r, uint64_t offset, uint32_t length) const;

    // After how long without a request or a delivery the sweep stops a stream (at least 1 ms).
    void set_idle_timeout(uint32_t ms) { idle_timeout_ = std::max<uint32_t>(ms, 1); }
    uint32_t idle_timeout() const { return idle_timeout_; }
    // The fetch threads: how many at most, and after how long idle ones end.
    void set_pool_limits(worker_pool::limits_t limits) { pool_.set_limits(limits); }
    worker_pool::limits_t pool_limits() const { return pool_.limits(); }

private:
    struct fetch_context;
    static thread_local fetch_context* current_fetch_; // the calling thread's running fetch

    bool queue(fcb& r, const request_ref& q);
    void stop_stream(fcb& r, bool reset_detector);
    void fetch_job(const stream& r, uint64_t start, uint64_t end);
    // Until requests came, or (room_wanted above 0) the buffer has that much room. holds_session:
    // a shortage of sessions elsewhere ends the wait, and the fetch.
    bool wait_for_requests(fetch_context& ctx, std::size_t room_wanted, bool holds_session);
    // The fetch's bytes that nobody asked for yet go to the buffer; 0 when requests came meanwhile
    // or the buffer is full.
    uint32_t keep_ahead(fetch_context& ctx, const char* data, uint32_t length);
    // Under request_lock: hands the buffered bytes at the start of q's range to q (moving its start);
    // the count.
    uint32_t drain_buffer(fcb& r, reader_request& q, bool& ok);
    // Serves the start of a read that continues the stream from the buffer; true when all of it.
    bool take_buffered(fcb& r, uint64_t& offset, uint32_t& length, reader_request& q);
    // A read a little ahead of the stream, whose bytes the fetch brings into the buffer anyway,
    // is served from there without waiting for the reads before it; true when served.
    bool serve_ahead(std::unique_lock<std::mutex>& rl, fcb& r, uint64_t offset, uint32_t length, reader_request& q);
    // After the position moved: past the ranges served ahead that it reached, and the buffered
    // bytes before it are dropped.
    void skip_served(fcb& r);
    void finish_covered(fetch_context& ctx);
    // A piece of length bytes came: the time to the first byte, then the rate, are measured.
    void note_arrival(fetch_context& ctx, uint32_t length);
    void wait_until_caught_up(std::unique_lock<std::mutex>& rl, fcb& r, uint64_t offset);
    // The free buffer a fetch waits for before it keeps more bytes ahead.
    std::size_t refill_room() const { return std::max<std::size_t>(buffer_bytes_ / 4, 1); }

    range_fetcher fetcher_;
    copier copy_;
    std::mutex exhaustion_lock_;
    platform::event exhaustion_event_{true, false};
    int32_t exhaustion_count_ = 0;
    std::mutex list_lock_;
    std::list<stream> streams_;
    uint32_t last_sweep_;
    std::atomic<uint32_t> idle_timeout_{idle_timeout_ms};
    worker_pool pool_;
    sequential_detector detector_;
    uint32_t ahead_wait_ms_;
    std::atomic<uint32_t> transfer_start_ms_{0};
    std::size_t buffer_bytes_;
    uint32_t reader_wait_ms_;
    bool started_ = false;

    // The sweep's own thread: timer jobs of the service run on the driver workers, which readers
    // waiting on a dead stream could all be holding.
    std::mutex timer_lock_;
    std::condition_variable timer_cv_;
    bool timer_stop_ = false;
    std::thread timer_;
};

} // namespace filesys

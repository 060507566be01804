#pragma once
// Uploads a file while an application writes it. A stream runs on one of a few worker threads per
// drive; each write announces its range, and the worker pulls those bytes from the cache into a
// single upload. Writes that are not strictly sequential within the size announced at the start
// end the stream, and the file is then uploaded whole after cleanup. An open stream (a file
// written in order from empty, its size known only at the close) has no per-write hand-over: a
// write moves the written end, and the upload reads up to it and waits there.

#include "service/cache/writer_stream.hpp"
#include "service/remote/network_layer_callbacks.hpp"

#include "platform/event.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace filesys {

class async_writer final : public inetwork_layer_callback {
public:
    static constexpr std::size_t max_workers = 10;
    // A chunk's length takes bits 0-30; bit 31 asks to release its writer once it is taken.
    static constexpr uint32_t wait_bit = 0x80000000u;
    // How far an open stream's upload may trail its writer: what the upload sends in
    // open_lag_time at its measured rate, at least min_open_lag and at most max_open_start_lag,
    // which also holds until the rate is known (its server session may need a login first,
    // while a fast writer goes on).
    static constexpr uint64_t min_open_lag = 256u << 10;
    static constexpr uint64_t max_open_start_lag = 32u << 20;
    static constexpr std::chrono::milliseconds open_lag_time{250};
    static constexpr std::chrono::milliseconds open_rate_window{100};
    // A write never waits on its upload longer than this: a writer beyond the lag limit waits
    // for its upload to come back within it, and a sized stream's writer for its range to be
    // taken. An upload that does not (a slow server, or one whose session is held by requests
    // that wait for the worker this writer keeps) is left, and the file goes up whole after its
    // close. A fast server thus gets the file once while the writes go at its pace.
    static constexpr std::chrono::milliseconds write_wait_limit{300};
    // How long a close waits for an open stream's upload to send the rest: one whose rest takes
    // longer at its measured rate is cut at once, one that is not done by then is cut too, and the
    // file goes up whole after the close.
    static constexpr std::chrono::milliseconds close_wait_limit{5000};
    // How long an upload waits for its writer before the progress window shows it waiting.
    static constexpr uint32_t waiting_shown_after_ms = 250;

    // idle_ms: how long a running upload waits for the next write before it gives its session
    // back and fails (the file then goes up whole after cleanup).
    async_writer(iasync_writer_cb& cb, uint32_t idle_ms);
    ~async_writer() override;
    async_writer(const async_writer&) = delete;
    async_writer& operator=(const async_writer&) = delete;

    // Finds a worker for the stream; false when all of them are busy.
    bool grant_stream(writer_stream& s);
    // 0 when the stream starts, 4 when it is streaming already.
    int32_t begin_stream(writer_stream& s, const std::string& remote_path, file_state* st, uint64_t size,
                         std::shared_ptr<::cached_file> cached);
    // A stream of a file written in order from empty, `written` bytes so far; its upload starts at
    // once and follows the writes. 0 when it starts, 4 when it is streaming already.
    int32_t begin_open_stream(writer_stream& s, const std::string& remote_path, file_state* st, uint64_t written,
                              std::shared_ptr<::cached_file> cached);
    // The writer of an open stream is done and the file holds `size` bytes: the upload sends the
    // rest and ends; the stream's data-taken event comes when it has ended. 0 when that is under
    // way; 1, 2 or 3 as for feed (2 too when size is not what was written).
    int32_t finish_stream(writer_stream& s, uint64_t size);
    // Bytes the stream's upload has taken so far.
    uint64_t bytes_sent(writer_stream& s);
    // Announces the written range [offset, offset + length). 0: queued (with wait, the writer then
    // waits for the stream's data-taken event); 1, 2 or 3: the stream failed, was refused (this
    // range refused it, or the upload fell behind) or is idle. A refusal never waits for the
    // upload to wind down: close_stream does.
    int32_t feed(writer_stream& s, uint64_t offset, uint32_t length, bool wait);
    // Leaves a running stream without waiting for its worker: its upload is cut and the stream
    // stays refused until close_stream.
    void leave(writer_stream& s);
    int32_t stream_state(writer_stream& s);
    // A copy of the stream's error text: empty after success, the drive's text after a failure.
    std::u16string error_text(writer_stream& s);
    // No more data will come for a streaming stream: a zero-length chunk that releases its writer
    // once the worker has taken every range announced before it (after the last range of the
    // size: once the upload ended). An open stream ends at what was written, as finish_stream.
    // 0 when under way (the writer then waits for the stream's data-taken event); else the state.
    int32_t end_of_data(writer_stream& s);
    // Whether the stream's upload has taken any bytes yet (it has a server session then).
    bool has_taken_data(writer_stream& s);
    // Stops the stream (cancelling a running upload), waits until its worker let it go, and
    // releases the worker. The record is idle afterwards.
    void close_stream(writer_stream& s);
    // The network layer ran out of upload sessions: one waiting upload gives its session back.
    bool on_write_sessions_exhausted();

    // The event a writer waits for after a fed range, until the worker handed it on.
    static platform::event& data_taken(writer_stream& s) { return s.worker->data_taken; }

    // inetwork_layer_callback, on a worker thread inside its upload.
    bool read_next(char* buffer, std::size_t length, bool restart) override;
    std::int64_t read_some(char* buffer, std::size_t length, bool restart) override;

private:
    // Sets an open stream's lag limit from its upload's rate (under the stream's lock).
    static void update_lag_limit(writer_stream& s);
    static bool rate_known(const writer_stream& s);
    // The upload's measured rate in bytes a second, 0 while not known.
    static double measured_rate(const writer_stream& s);
    // Waits up to write_wait_limit for an open stream's upload to come back within its lag limit,
    // or to take as much as a write of `length` adds; false when it did neither, or the stream
    // ended meanwhile.
    static bool catch_up_locked(writer_stream& s, std::unique_lock<std::mutex>& sl, uint64_t length);
    // A worker thread's own state; only that thread touches it, in its messages and waits.
    struct context {
        writer_worker* worker = nullptr;
        bool quit = false;
        bool stop = false;
        bool begun = false;        // the upload of the current stream has started
        uint64_t stop_ticket = 0;  // the newest stop asked of this worker
        uint64_t handed = 0;       // bytes handed to the network layer in this attempt
        uint64_t read = 0;         // bytes taken from announced chunks
        writer_stream* stream = nullptr;
        std::deque<uint32_t> chunks;
    };
    static thread_local context* current_;

    void worker_main(writer_worker& w);
    // Waits up to idle_ms for the writer (or a session shortage), the progress window told.
    std::size_t wait_for_writer(writer_stream& s, std::initializer_list<platform::waitable*> objects);
    void on_begin(writer_stream* s);
    void on_data(uint32_t chunk);
    void run_upload(context& c);
    // Queues the stop and waits for the worker's answer; the stream lock is given up meanwhile.
    void stop_locked(writer_stream& s, std::unique_lock<std::mutex>& sl);
    // Refuses the stream (the upload could never hold the file's bytes, or fell behind) and cuts
    // its upload; the worker is let go only by close_stream.
    static int32_t refuse_locked(writer_stream& s);
    // Wakes an open stream's upload that waits for the next write.
    static void wake_upload_locked(writer_stream& s);

    platform::event exhausted_{false, false};
    iasync_writer_cb& cb_;
    std::mutex worker_lock_;
    std::vector<std::unique_ptr<writer_worker>> workers_;
    platform::event ready_{false, false};
    const uint32_t idle_ms_;
};

} // namespace filesys

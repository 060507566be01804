#pragma once
// One file's stream to the server while an application writes it: the record the file keeps, the
// worker that runs it, and what the writer asks of the drive to read the file and upload it.

#include "platform/apc.hpp"
#include "platform/event.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct cached_file;
class inetwork_layer_callback;
class transfer_op;

namespace filesys {

struct file_state;

namespace stream_status {
inline constexpr int32_t completed = 0, failed = 1, refused = 2, idle = 3, streaming = 4;
}

// One worker thread of the writer; never removed before the writer goes.
struct writer_worker {
    std::thread thread;
    platform::event data_taken{false, false}; // auto-reset
    // An open stream's upload waits on this for the next write (auto-reset). Not a message: the
    // upload runs inside the message that began it, which may have taken the wake-up already.
    platform::event more{false, false};
    // Stops are numbered: a closer waits until the worker has acknowledged its own stop, so a stop
    // the worker made itself (session exhaustion) never wakes a later closer too early.
    std::mutex ack_lock;
    std::condition_variable ack_cv;
    uint64_t stops_asked = 0; // under ack_lock
    uint64_t stops_done = 0;  // under ack_lock
    platform::event* cancel = nullptr;        // the thread's own cancel event, set by the thread
    platform::apc_target mailbox;
    bool in_use = false; // under the writer's worker lock
};

// A file's stream state; every field under `lock` except read_position, which only the worker
// running the upload touches.
struct writer_stream {
    std::mutex lock;
    std::u16string error_text;
    file_state* state = nullptr; // null while idle
    std::string remote_path;
    uint64_t queued = 0; // bytes announced to the worker so far
    uint64_t size = 0;   // the file size announced at the start
    int32_t status = stream_status::idle;
    bool taken_any = false; // the upload has taken bytes: it holds a server session
    // A stream whose size is known only at its end: it starts on a file written in order from
    // empty, `queued` is how far it is written, and `size` stays open_size until `ended` fixes it.
    bool open_ended = false;
    bool ended = false;
    bool upload_waits = false; // the upload waits for the next write (wake it)
    // How far an open stream's upload may trail its writer (see async_writer::feed), and the
    // moment and byte count from which the upload's rate is measured.
    uint64_t lag_limit = 0;
    std::condition_variable sent_moved; // the upload took bytes or ended (for a writer waiting)
    std::chrono::steady_clock::time_point rate_from{};
    uint64_t rate_base = 0;
    // The server writes the upload in place and held nothing under this name before it: what a
    // failed or cut upload sent is removed again, so no partial file stays behind. Set before the
    // stream begins; cleared when it closes.
    bool remove_if_cut = false;
    uint64_t sent = 0;         // bytes the upload has taken so far
    writer_worker* worker = nullptr; // the granted worker, null when none
    // The cached data the worker reads; taken at the start, so the worker never needs the state
    // lock that the writer holds while it waits for its range to be taken.
    std::shared_ptr<::cached_file> cached;
    uint64_t read_position = 0;
    // The running upload's record, for the progress window; like read_position, only the worker
    // touches it, and only while its upload runs.
    transfer_op* op = nullptr;
};

// What the writer needs from the drive.
class iasync_writer_cb {
public:
    virtual ~iasync_writer_cb() = default;
    // Reads the next bytes of the streamed file at its read position and advances it; length 0
    // puts the position back to 0.
    virtual uint32_t read_chunk(writer_stream& s, void* buffer, uint32_t length) = 0;
    // The calling thread's cancel event.
    virtual platform::event& get_cancel_event() = 0;
    // One whole upload with `source` supplying the bytes; the bytes uploaded.
    virtual uint64_t upload(writer_stream& s, const std::string& remote_path, uint64_t size,
                            inetwork_layer_callback* source) = 0;
    // Removes what a failed upload left on a server that writes in place.
    virtual void remove_partial(const std::string& remote_path) = 0;
    // Text for a failed stream.
    virtual std::u16string get_text() = 0;
};

} // namespace filesys

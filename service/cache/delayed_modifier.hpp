#pragma once
// Replays the changes made on a drive (new folders, uploads of written files, deletes, renames) to
// the server in queue order, and holds the drive's writers back while its queue is full. Uploads of
// different files that follow each other in the queue run side by side on a few workers; any other
// change runs alone, after everything queued before it and before everything queued after it. A
// change waiting for its retry lets the changes after it go first when they touch other paths.

#include "platform/event.hpp"
#include "service/cache/modifier_queue.hpp"
#include "service/remote/inetwork_layer.hpp"
#include "service/remote/remote_failure.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <set>
#include <thread>
#include <vector>

struct cache_stream;

namespace filesys {

class geometry;
struct entry;
struct file;
struct file_state;

// How a failed replay is tried again: `attempts` tries in all, the delay doubling from `first_delay`
// up to `max_delay`; at the end of the drive the queue is drained for at most `drain_limit`.
struct retry_policy {
    unsigned attempts = 8;
    std::chrono::milliseconds first_delay{500};
    std::chrono::milliseconds max_delay{8000};
    std::chrono::milliseconds drain_limit{60000};
};

class delayed_modifier {
public:
    // Uploads that may run at once on one drive.
    static constexpr unsigned parallel_uploads = 4;
    // Changes waiting for their retry that hold no writer back; beyond them a failing server fills
    // the queue again.
    static constexpr unsigned retry_room = 64;

    struct action {
        enum class kind_t { mknew = 0, write = 1, del = 2, rename = 3 };
        action(kind_t k, entry* e, std::string path, std::string new_path = {})
            : kind(k), target(e), path(std::move(path)), new_path(std::move(new_path))
        {
        }
        virtual ~action() = default;
        kind_t kind;
        entry* target;
        std::string path;     // the entry's remote path (the old one for a rename)
        std::string new_path; // rename only
        uint64_t move_id = 0; // rename only: the tree's record of the unreplayed move
        unsigned failures = 0;
        bool cancelled = false; // its user cancelled its last attempt in the progress window
    };

    delayed_modifier(geometry& geo, unsigned queue_size, const retry_policy& retries);
    // Drains the queue (bounded by the retry policy's drain limit), then stops the worker. Changes
    // that could not be replayed are logged with their paths.
    ~delayed_modifier();
    delayed_modifier(const delayed_modifier&) = delete;
    delayed_modifier& operator=(const delayed_modifier&) = delete;

    void enqueue(std::unique_ptr<action> a, bool wait, file* upload_file = nullptr);
    void wait_not_full() { queue_.wait_not_full(); }
    // Called by a delete of a file being uploaded, holding the file's state lock (given here);
    // returns with the lock held again once the upload has ended.
    void cancel_upload(file_state& st, std::unique_lock<std::mutex>& state_lock);
    std::set<file*> upload_set() const { return queue_.upload_set(); }
    std::size_t queued() const { return queue_.size(); }
    // Whether a delete or rename of the path, of an entry inside it or of a folder holding it is
    // still queued.
    bool holds_removal_of(const std::string& path) const;
    // Changes given up after their last retry, since the modifier started.
    unsigned given_up() const { return given_up_.load(); }

    // True once every queued change has been replayed (or given up); false when some are still
    // queued at the deadline.
    bool wait_drained(std::chrono::steady_clock::time_point deadline) { return queue_.wait_empty_until(deadline); }
    // Ends the workers at once: a running upload is cut short and its network waits end. What is
    // still queued then is logged with its path, and the data of its uploads are kept in the
    // owner's recovery folder; returns how many changes did not reach the server.
    std::size_t stop();

private:
    // One running upload's reader over the cached file.
    class upload_source;

    void run();
    bool replay(action& a);
    bool replay_write(action& a);
    // cancelled: the user cancelled the upload.
    bool process_file_write(file& f, const std::string& path, bool& cancelled);
    // After the last attempt; `refusal` when the server refused the change for good.
    void finish(action& a, bool ok, const remote_failure::note* refusal);

    geometry& geo_;
    retry_policy retries_;
    modifier_queue<action> queue_;

    std::mutex cancel_lock_;
    std::condition_variable cancel_ack_;
    // Files in upload whose delete asked to drop their data once the upload has ended.
    std::set<const file_state*> cancelled_;

    std::atomic<unsigned> given_up_{0};

    std::mutex stop_lock_;
    bool stop_ = false;
    // The workers' cancel events (under stop_lock_), set at a stop to end their network waits.
    std::vector<platform::event*> cancel_events_;
    // Set at a stop: a running upload reads no more of its file.
    std::atomic<bool> cut_{false};
    std::vector<std::thread> workers_;
};

} // namespace filesys

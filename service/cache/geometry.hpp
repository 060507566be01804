#pragma once
// One drive's cached file tree: the folders and files as last listed on the server plus the local
// changes not yet replayed. Every driver request of the drive ends here.

#include "service/cache/async_writer.hpp"
#include "service/cache/cache_types.hpp"
#include "service/cache/delayed_modifier.hpp"
#include "service/cache/entry.hpp"
#include "service/cache/entry_pool.hpp"
#include "service/cache/handle_table.hpp"
#include "service/cache/recovery_folder.hpp"
#include "service/remote/inetwork_layer.hpp"
#include "service/remote/transfer_op.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class cache_fs;
class common_connection;
class ipath_resolver;
class service_settings;

namespace filesys {

class async_writer_cb;
class cache_fs_callback;

// Told when a refresh finds that a file the drive may have cached changed or vanished on the server.
class igeometry_callback {
public:
    virtual bool on_file_changed(entry* e) = 0;

protected:
    ~igeometry_callback() = default;
};

// The drive settings the tree reads, taken once at construction.
struct geometry_config {
    bool use_outdating_only_for_listing = true;
    bool use_folder_stamps = false;
    uint32_t folder_contents_outdate_time = 10000; // ms
    uint32_t modifying_ops_queue_size = 1;
    uint32_t max_cache_size = 0xFFFFFFFF; // blocks
    uint32_t initial_cache_size = 1024;
    uint32_t cache_size_increment = 256;
    int32_t cache_size_relative_increment = 10;
    uint32_t read_buffer_size = 64;
    // Sequential reads go through the read-ahead engine (the service turns it on by default).
    bool use_sync_reading = false;
    // How long a stream survives reads elsewhere in its file before it is given up.
    uint32_t sync_give_up_ms = 3000;
    // How long a read waits on its file's stream before it reads directly.
    uint32_t sync_reader_wait_ms = 5000;
    // Files are uploaded while they are written, when their size is set before the first write.
    bool allow_synchronous_upload = false;
    // How long such an upload waits for the next write before it gives its session back.
    uint32_t stream_idle_ms = 5000;
    // How long a write waits for such an upload that has not got a server session yet.
    uint32_t stream_session_wait_ms = 2000;
    // A file written in order from empty goes up while it is written once this much is written
    // (smaller files go up after cleanup, beside the next ones being written).
    uint64_t open_stream_start = 4u << 20;
    std::string cache_folder;
    unsigned cache_number = 0; // the connection id: the drive's cache file is "<folder>/cache<n>"
    retry_policy replay_retries;
    // Where the data of changes that never reach the server are kept for the drive's owner (empty:
    // nowhere, and such data stay on the drive).
    std::string recovery_root;
    // One line of the service log.
    std::function<void(const std::string&)> log;
};

// The tree's settings from the service's settings, for the drive with that connection id.
geometry_config config_from_settings(const service_settings& s, unsigned cache_number);

// Bits of the driver's open request that the tree reads.
struct open_request {
    uint32_t options = 0;     // 0x01 file only, 0x02 folder only (exactly 2: make a folder), 0x04 open parent
    uint32_t access = 0;      // 0x10: opened for writing
    uint32_t disposition = 2; // 0 supersede, 1 create, 2 open, 3 open-if, 4 overwrite, 5 overwrite-if
};

struct open_reply {
    uint32_t status = 4;      // 0 ok, 1 exists/not created, 2 folder where file needed, 3 file where folder needed, 4 bad path, 5 not found
    uint32_t information = 0; // 1/2 open-parent (exists/not), 3 opened, 4 created, 5 superseded, 6 overwritten
    int64_t times[3] = {-1, -1, -1};
};

namespace open_status {
inline constexpr uint32_t ok = 0, exists = 1, is_folder = 2, is_file = 3, bad_path = 4, not_found = 5;
// The folder's contents are unknown: its listing failed and the server never showed them.
inline constexpr uint32_t unavailable = 6;
// The server cannot take the entry's path.
inline constexpr uint32_t name_too_long = 7;
}
namespace open_info {
inline constexpr uint32_t parent_exists = 1, parent_missing = 2, opened = 3, created = 4,
                          superseded = 5, overwritten = 6;
}

class geometry : public inetwork_layer_misc_callback {
public:
    // Throws std::runtime_error("cache_fs") when the drive's cache file cannot be made.
    geometry(common_connection* owner, igeometry_callback* cb, inetwork_layer* layer, const geometry_config& config);
    // The same with the service's settings; cache_number is the connection id.
    geometry(common_connection* owner, igeometry_callback* cb, inetwork_layer* layer, unsigned cache_number);
    ~geometry();
    geometry(const geometry&) = delete;
    geometry& operator=(const geometry&) = delete;

    // Driver request entry points.
    entry* open(folder* start, std::u16string_view path, const open_request& req, open_reply& reply);
    // The bytes go to the sink where it takes them, else into the buffer.
    // With pinned, a large enough read may instead be answered by its places in the cache file.
    uint32_t read(file* f, uint64_t offset, uint32_t length, void* buffer, const cache_view_sink* sink = nullptr,
                  cache_pinned_read* pinned = nullptr);
    // The drive's cache store, for pinned reads: their release, the store's id and its file.
    ::cache_fs& cache_store() { return *cache_; }
    uint32_t write(file* f, int64_t offset, uint32_t length, const void* data);
    bool set_size(file* f, uint64_t size);
    bool del(entry* e);
    // too_long (may be null) is set when the server cannot take the new path (or one below it).
    bool rename(entry* e, std::u16string_view new_name, folder* target, uint8_t* name_exists,
                bool replace, uint8_t* replaced, bool* too_long = nullptr);
    bool list(folder* f, ilist_callback* cb);
    void cleanup(entry* e, bool write_side, bool read_side);
    void close(entry* e);

    // The entry of a 32-bit driver handle, or null when the handle is unknown or stale.
    entry* from_handle(uint32_t handle) const { return handles_.find(handle); }
    folder* root() const { return root_; }
    // The entry's path in the tree, safe to take while another request renames it.
    std::string path_of(const entry& e) const;

    // Walks the tree and returns every broken count: an entry's pins must equal the holds below it.
    // Empty when the tree is sound. For tests and diagnostics.
    std::vector<std::string> check_invariants();
    // Objects taken from the pools (files, folders, states).
    std::size_t entries_in_use() const;
    // Changes queued for the server and not yet replayed.
    std::size_t queued_changes() const { return modifier_->queued(); }
    // Waits until every queued change has been replayed, at most for the drain limit; true when
    // none is left. Changes may still come later.
    bool wait_changes_replayed();
    // For a drive the driver has let go (no request will come for it again): queues the upload of
    // every file whose changed data no cleanup queued (a handle the driver never cleaned up), then
    // replays the queue for at most the drain limit and stops, cutting a running upload short.
    // What is left then is logged with its path, and its data are kept in the owner's recovery
    // folder. True when every change reached the server. Only the first call acts.
    bool finish_changes();
    // The drive's owner and how the owner named the drive: whose recovery folder keeps the data of
    // changes that never reach the server.
    void set_owner(uid_t uid, std::string drive);
    // The user who mounted the drive; none before it was mounted (a login's test).
    std::optional<uid_t> owner_uid() const;

    // inetwork_layer_misc_callback.
    bool on_read_sessions_exhausted() override;
    bool on_write_sessions_exhausted() override;

private:
    friend class delayed_modifier;
    friend class cache_fs_callback;
    friend class async_writer_cb;

    // Tree helpers (geometry.cpp).
    struct parent_lock {
        std::unique_lock<std::recursive_mutex> guard;
        folder* parent = nullptr; // stays the entry's folder while the guard is held
    };
    // Locks the folder the entry is in (the geometry lock for the root). A move may change the
    // parent between its read and the lock, so it is read again under the lock until it holds.
    parent_lock lock_parent(entry& e);
    // Adds n pins to `from` and every folder above it, each under the lock of the folder it is in,
    // so a move of that folder counts the pin either on its old or on its new chain. No folder lock
    // may be held by the caller.
    void pin_chain(folder* from, int32_t n);
    void release(entry* e);
    void free_subtree(entry* e);
    // Open files losing their name (geometry_kept.cpp). Whether driver handles other than the
    // caller's `own` keep the file open.
    bool held_by_others(file& f, uint32_t own);
    // Fetches what the cache lacks of the file while the server still has it and keeps all of it
    // there until the file is unbound; false (logged) when the cache cannot hold the whole file.
    bool keep_for_handles(file& f);
    // Ends the hold a rename took on the file it replaces; a file left in place after all gives
    // its kept blocks back to recycling.
    void let_go_kept(file& f);
    // The entry was changed here: it is modified now, as on a local disk, until a listing shows a
    // newer time from the server.
    static void touch(entry& e);
    void unbind(file_state& st);
    // The file's read-ahead stream, made on first use; null without the engine.
    sync_io::stream stream_of(file& f);
    // Stops and lets go of a stream taken from its file state.
    void end_stream(sync_io::stream s);
    void start_read_ahead();
    bool bind(file& f, file_state& st);
    file_state& state_of(file& f);
    void set_path(entry& e, std::string path);
    void assign_short_name(entry& e, const folder& parent);
    // Queues an upload for every file with changed data and none queued; how many.
    std::size_t queue_dirty_files();
    // Calls fn for every file of the tree, under its folder's lock.
    void for_each_file(const std::function<void(file&)>& fn);
    // Marks the file's changed data as queued for upload and holds the file for the upload; false
    // when there is nothing to upload or an upload is queued already. Under the parent's lock.
    bool take_upload(file& f, std::string& path);
    // Queues the upload taken by take_upload (no parent lock held); `parent` is the folder the file
    // was in under take_upload's lock: its pins belong to the hold taken there.
    void queue_upload(file& f, folder* parent, std::string path);
    bool remote_name(std::u16string_view name, std::string& out) const;
    void log(const std::string& line) const;
    uint32_t now() const;

    // Data that never reached the server (geometry_recovery.cpp). Copies what the file holds
    // that the server does not into the owner's recovery folder, and names the copy in the log and
    // the progress window. Under no lock.
    enum class unsent { none, kept, lost };
    unsent keep_unsent(file& f, const std::string& path);
    // Tells the progress window, as a failure of an operation `kind` on the path, what did not
    // reach the server.
    void tell_not_done(const std::string& path, uint32_t kind, const std::string& notice);

    // Uploads while writing (geometry_writer.cpp). All under the file's state lock.
    // Starts or feeds the file's stream after a write of [offset, offset + length); `size` is the
    // file's size before the write. Returns once the worker handed the range on.
    void stream_write(file& f, file_state& st, uint64_t size, uint64_t offset, uint32_t length);
    // size: the announced size, or open_size for a file written in order from empty.
    bool start_stream(file& f, file_state& st, uint64_t size);
    // Before a write-side cleanup, under no lock: the stream of a file written in order from
    // empty gets its final size and sends its rest; waits while that upload moves.
    void finish_open_stream(file& f);
    // Ends the file's stream, if one runs; the file keeps whatever dirty mark it has. True when
    // the stream's upload had completed: the server holds the file, even a new one, from then on.
    bool stop_writer_stream(file_state& st);
    // The same for an entry about to get another path (under its folder's lock); a file the
    // server now holds is no longer new, so its move is replayed.
    void stop_stream_of(entry& e);
    // At cleanup, under the file's folder lock: ends the stream (always on the write side, else
    // only once it is over); a stream that completed leaves the file clean.
    void end_stream_at_cleanup(file_state& st, bool write_side);
    void stop_all_streams();
    void start_writer();
    void stop_writer();

    // Opening (geometry_open.cpp).
    entry* find_child(folder& f, std::u16string_view name) const;
    // Null when the name has no server form, or (too_long set) the server cannot take its path.
    entry* create_child(folder& parent, std::u16string_view name, bool make_folder, bool& too_long);
    void make_current(folder& f);

    // Listings (geometry_listing.cpp).
    void refresh_if_outdated(folder& f);
    bool refresh(folder& f);
    // Under the folder lock, after its listing failed: marks it and logs the server's reason.
    void note_list_failure(folder& f);
    // Under the folder lock: its listing failed and the server never showed what it holds.
    static bool contents_unknown(const folder& f);
    // hidden_left_out (when given): the listing could not show names that begin with a dot.
    bool fill_entries(std::vector<entry*>& out, folder& f, bool* hidden_left_out = nullptr);
    void notify_changed_files(folder& f);
    void forget_cached(const std::string& path, uint64_t size);
    // The next look into the folder at that remote path ("" the root), when the tree holds it,
    // lists it anew. No folder lock may be held by the caller.
    void outdate_folder(const std::string& path);

    // Renames not yet replayed (geometry_moves.cpp). Until the modifier has replayed a rename, the
    // server holds the entry (and everything below a folder) under its old path.
    struct pending_move {
        uint64_t id;
        std::string from;
        std::string to;
    };
    // Gives the renamed entry its new path and records the move, in one step under the path lock,
    // so no fetch ever sees the new path without the move. Returns the move's id.
    uint64_t move_path(entry& e, const std::string& from, const std::string& to);
    // The modifier replayed the move (or gave it up): the server path is the tree path again.
    void end_move(uint64_t id);
    // Where the server holds the entry now: its tree path with the unreplayed renames undone,
    // newest first.
    std::string server_path(const entry& e) const;
    // True when the server's entry at `at` is shown by the tree elsewhere than at `here`.
    bool moved_away(const std::string& at, const std::string& here) const;
    // True when the entry got its path from a rename not yet replayed.
    bool moving_in(const entry& e) const;

    // A network operation framed for the statistics and the progress window.
    transfer_op frame(const std::string& path, uint32_t kind, uint64_t offset = 0, uint64_t length = 0,
                      uint64_t total = 0);

    geometry_config config_;
    igeometry_callback* callback_;
    inetwork_layer* layer_;
    ipath_resolver* resolver_;
    transfer_op_list& ops_;

    std::recursive_mutex root_lock_;
    // Held by a folder's move to another folder from its ancestry check until the move is queued;
    // taken before any folder lock. Only such moves change a folder's parent.
    std::mutex folder_move_lock_;
    mutable std::mutex path_lock_; // leaf: every remote path changes and is copied under it
    std::deque<pending_move> moves_; // under path_lock_, in the order the tree was renamed
    uint64_t next_move_id_ = 0;      // under path_lock_
    // Held shared from taking a server path to the end of the request made with it, and
    // exclusively by the modifier while it replays a rename, so a request never goes to a path
    // the server just left.
    mutable std::shared_mutex move_lock_;
    entry_pool<file> files_;
    entry_pool<folder> folders_;
    entry_pool<file_state> states_;
    handle_table handles_;
    folder* root_ = nullptr;

    std::unique_ptr<cache_fs_callback> cache_cb_;
    std::unique_ptr<::cache_fs> cache_;
    std::unique_ptr<delayed_modifier> modifier_;
    std::once_flag finished_;
    bool all_replayed_ = false;
    mutable std::mutex owner_lock_;
    recovery_owner owner_; // under owner_lock_
    std::unique_ptr<sync_io> reader_;
    std::unique_ptr<async_writer_cb> writer_cb_;
    std::unique_ptr<async_writer> writer_;
};

} // namespace filesys

#pragma once
// An in-memory server behind inetwork_layer for the tree's unit tests: a folder tree of byte
// strings, request counters, failure injection and a gate that holds uploads while a test looks.

#include "service/remote/inetwork_layer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace filesys::testing {

class fake_network_layer final : public inetwork_layer {
public:
    // op_read counts direct reads (read_to_buffer), op_stream reads into a data sink, op_blocks
    // block-list reads (read_blocks).
    enum op {
        op_list, op_read, op_upload, op_remove, op_make_folder, op_rename, op_create_empty, op_stream, op_blocks,
        op_count
    };

    struct node {
        bool folder = false;
        std::string data;
        int64_t mtime = -1;
    };

    // Server contents, keyed by remote path ("/a/b.txt"); the root "/" always exists.
    void put_file(const std::string& path, const std::string& data, int64_t mtime = 1000);
    void put_folder(const std::string& path);
    void erase(const std::string& path);
    bool exists(const std::string& path) const;
    std::string content(const std::string& path) const;
    bool is_folder(const std::string& path) const;
    // Entries a listing of `folder` adds verbatim (names a real server might send).
    void add_raw_listing_name(const std::string& folder, std::u16string name);
    // Listings give this size for the file instead of its real one.
    void announce_size(const std::string& path, std::uint64_t size);

    unsigned count(op o) const { return counts_[o].load(); }
    // The next n requests of kind o fail (after counting).
    void fail_next(op o, unsigned n);
    // The next n requests of kind o are refused for good with the server text `text` (after
    // counting), as a real server's 403 or 550 would be.
    void refuse_next(op o, unsigned n, std::string text);
    // Paths longer than `bytes` the server cannot read (0: any length); the takes_path questions.
    void set_path_limit(std::size_t bytes) { path_limit_ = bytes; }
    unsigned path_questions() const { return path_questions_.load(); }
    // The next n requests of kind o are not made (after counting), as while the drive has its
    // server marked silent.
    void hold_next(op o, unsigned n);
    // Every request fails while the server is down.
    void set_down(bool down) { down_ = down; }
    // While closed, uploads wait inside the layer after their first chunk.
    void close_upload_gate();
    void open_upload_gate();
    // Waits until an upload is held at the closed gate.
    void wait_upload_held();
    // Waits at most `limit` until `count` uploads are held at the closed gate at once.
    bool wait_uploads_held(unsigned count, std::chrono::milliseconds limit);
    unsigned uploads_held() const;
    // Streamed reads send `bytes` of their range, then send nothing more until released, as a
    // server that stalls mid-body.
    void hold_streams_after(std::uint64_t bytes);
    void release_streams();
    std::size_t upload_chunk = 4096;
    // Uploads replace the server's file with an empty one as they start, as an FTP STOR does.
    std::atomic<bool> truncate_at_upload{false};
    // Once an upload has read this many bytes it starts its body again from byte 0, as a client
    // library does when it resends a request; 0: never.
    std::atomic<std::size_t> resend_upload_after{0};
    // A pause after each chunk an upload sends: a slow server.
    std::atomic<unsigned> upload_chunk_pause_us{0};
    // Uploads wait for a session until the flag goes (then they run) or their thread is cancelled.
    std::atomic<bool> uploads_wait_for_session{false};
    // Runs once in the next listing, after the server's contents were read and before the
    // listing is answered: a change that ends while a real listing travels.
    void on_next_listing(std::function<void()> hook);
    // Pieces a read into a data sink arrives in.
    std::size_t stream_chunk = 16384;
    // Listings leave names that begin with a dot out and say so, as an FTP server that refuses to
    // show hidden entries.
    std::atomic<bool> hides_dot_names{false};
    // Ranges ("first-last" in bytes) the block-list reads asked for, one per run of neighbouring blocks.
    std::vector<std::string> block_ranges() const;
    // After this many bytes of its first run, a block-list read says the run starts again and
    // sends it whole, as a layer does after a dropped connection; 0: never.
    std::atomic<std::size_t> restart_block_run_after{0};
    // After its first run, a block-list read says the run starts again and sends the whole list
    // once more from its first run, as a layer does when the server moves the file elsewhere.
    std::atomic<bool> restart_block_list_after_first_run{false};
    // Block-list runs go on to the end of the file, as from a server that ignores the range's end.
    std::atomic<bool> ignore_block_range_end{false};
    // Block-list reads go on delivering when that face refuses data, as a careless layer would.
    std::atomic<bool> ignore_sink_refusal{false};
    // Block-list reads deliver through the completer's range-read face, when it has one.
    std::atomic<bool> blocks_through_read_callback{false};

    void set_owner(std::weak_ptr<inetwork_layer>) override {}
    void set_error_callback(inetwork_layer_error_callback*) override {}
    void set_misc_callback(inetwork_layer_misc_callback* cb) override { misc_ = cb; }
    bool supports_folder_stamp() override { return false; }
    bool keeps_old_copy_during_upload() override { return keeps_old_copy; }
    // As a WebDAV server; off, as an FTP server that writes the file in place.
    std::atomic<bool> keeps_old_copy{true};
    bool get_folder_stamp(const std::string&, std::int64_t&) override { return false; }
    bool list(const std::string& path, ilist_callback* cb) override;
    std::uint64_t read_to_callback(const std::string&, std::uint64_t, std::uint64_t, transfer_op*,
                                   inetwork_layer_read_callback*) override;
    std::uint64_t read_to_buffer(const std::string& path, std::uint64_t offset, std::uint64_t length,
                                 char* buffer) override;
    std::uint64_t upload(const std::string& path, std::uint64_t size, transfer_op* op,
                         inetwork_layer_callback* source) override;
    bool remove(const std::string& path, bool is_folder) override;
    bool make_folder(const std::string& path) override;
    bool rename(const std::string& old_path, const std::string& new_path, bool is_folder) override;
    bool create_empty_file(const std::string& path) override;
    bool takes_path(const std::string& path) override
    {
        ++path_questions_;
        return path_limit_ == 0 || path.size() <= path_limit_;
    }
    bool read_blocks(const std::string&, std::uint32_t, const std::uint16_t*, std::uint32_t, std::uint64_t,
                     iread_completer*) override;
    platform::event& get_cancel_event() override;
    void on_file_closed(const std::string&) override {}
    void on_file_released(const std::string&) override {}

    inetwork_layer_misc_callback* misc() const { return misc_; }

private:
    bool begin(op o);
    static std::string parent_of(const std::string& path);

    mutable std::mutex lock_;
    std::map<std::string, node> nodes_{{"/", node{true, {}, -1}}};
    std::map<std::string, std::vector<std::u16string>> raw_names_;
    std::map<std::string, std::uint64_t> announced_;
    std::atomic<unsigned> counts_[op_count]{};
    unsigned fail_[op_count]{};
    unsigned held_[op_count]{};
    unsigned refuse_[op_count]{};
    std::string refusal_text_[op_count];
    std::atomic<bool> down_{false};
    std::atomic<std::size_t> path_limit_{0};
    std::atomic<unsigned> path_questions_{0};
    std::condition_variable gate_cv_;
    bool gate_closed_ = false;
    unsigned uploads_held_ = 0;
    std::function<void()> listing_hook_;
    std::mutex stream_hold_lock_;
    std::condition_variable stream_hold_cv_;
    std::uint64_t stream_hold_after_ = 0;
    bool streams_held_ = false;
    std::vector<std::string> block_ranges_;
    inetwork_layer_misc_callback* misc_ = nullptr;
};

} // namespace filesys::testing

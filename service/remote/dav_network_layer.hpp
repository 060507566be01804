// The WebDAV network layer: every operation of inetwork_layer as HTTP requests on the drive's
// session pool, with the redirect memory of ranged reads and the retry questions to the error
// callback.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "service/remote/dav_request_room.hpp"
#include "service/remote/dav_requests.hpp"
#include "service/remote/inetwork_layer.hpp"
#include "service/remote/listing_limits.hpp"
#include "service/remote/server_reach.hpp"

class bandwidth_limiter;
class dav_session_lease;
class dav_session_pool;
class ipath_resolver;

class network_layer final : public inetwork_layer {
public:
    static constexpr std::uint32_t block_size = 65536;
    static constexpr int max_redirects = 5;
    static constexpr std::size_t redirect_memory_limit = 100;

    network_layer(ipath_resolver& resolver, dav_session_pool& pool);
    ~network_layer() override;

    // The drive's download limiter, installed on the reading thread for every read (null: none).
    // A read keeps the limiter it started with; the next read takes the one set now.
    void set_limiter(std::shared_ptr<bandwidth_limiter> limiter);
    std::shared_ptr<bandwidth_limiter> limiter() const;
    void set_default_source(inetwork_layer_callback* source) { default_source_.store(source); }
    // A hosted drive's upload first asks where the file lives (PROPFIND), and follows a 404 with a
    // "Redirect" header to the host it names.
    void set_hosted(bool hosted) { hosted_.store(hosted); }
    // Bounds of one listing; the service settings unless set before use.
    void set_listing_limits(const listing_limits& limits) { listing_limits_ = limits; }
    // The login test: PROPFIND of the site's folder. 0 ok, -3 authentication refused (401, 407),
    // -2 any other failure, -1 while the pool is closing.
    std::int32_t test_login();

    void set_owner(std::weak_ptr<inetwork_layer> owner) override;
    void set_error_callback(inetwork_layer_error_callback* cb) override { error_cb_.store(cb); }
    void set_misc_callback(inetwork_layer_misc_callback*) override {}
    bool supports_folder_stamp() override { return true; }
    // A PUT replaces the file only once its body arrived whole.
    bool keeps_old_copy_during_upload() override { return true; }
    bool get_folder_stamp(const std::string& path, std::int64_t& stamp) override;
    bool list(const std::string& path, ilist_callback* cb) override;
    std::uint64_t read_to_callback(const std::string& path, std::uint64_t offset, std::uint64_t length,
                                   transfer_op* op, inetwork_layer_read_callback* sink) override;
    std::uint64_t read_to_buffer(const std::string& path, std::uint64_t offset, std::uint64_t length,
                                 char* buffer) override;
    std::uint64_t upload(const std::string& path, std::uint64_t size, transfer_op* op,
                         inetwork_layer_callback* source) override;
    bool remove(const std::string& path, bool is_folder) override;
    bool make_folder(const std::string& path) override;
    bool rename(const std::string& old_path, const std::string& new_path, bool is_folder) override;
    bool create_empty_file(const std::string& path) override;
    bool takes_path(const std::string& path) override;
    bool takes_move(const std::string& old_path, const std::string& new_path, bool is_folder,
                    const std::string& below) override;
    bool read_blocks(const std::string& path, std::uint32_t base_block, const std::uint16_t* blocks,
                     std::uint32_t count, std::uint64_t file_size, iread_completer* completer) override;
    platform::event& get_cancel_event() override;
    void on_file_closed(const std::string&) override {}
    void on_file_released(const std::string&) override {}

    // The host that reads of path go to after a redirect ("" = the login host).
    std::string redirect_host(const std::string& path);
    // Whether the server answers; while it is marked silent the pool hands out no session.
    const server_reach& reach() const { return reach_; }

private:
    enum class range_outcome { done, redirected, failed };
    enum class probe_outcome { put, switched, failed };

    // The retry question after a failed attempt; true means try again.
    bool ask_retry(const dav::attempt& a);
    bool request_with_retry(const char* method, const std::string& full, const dav::header_list& headers,
                            bool empty_body);
    range_outcome fetch_range(dav_session_lease& lease, std::string& host, int& redirects, const std::string& path,
                              std::uint64_t offset, std::uint64_t length, const dav::data_sink& sink,
                              const std::function<void(std::uint64_t delivered)>& before_retry, transfer_op* op);
    void remember_redirect(const std::string& path, const std::string& host);
    // The hosted upload's probe on the lease's host (host: "" for the login host); on a switch the
    // lease and host are the new host's.
    probe_outcome probe_upload(dav_session_lease& lease, const std::string& path, std::string& host);
    // A PROPFIND of full with Depth 0 (and the headers): whether the server read it, when it
    // answered; what it answered is learnt into room.
    std::optional<bool> probe_read(const std::string& full, const dav::header_list& headers, dav::request_room& room,
                                    std::size_t length);
    // The paths of a move's request line and Destination header (a folder's with the slash).
    std::pair<std::string, std::string> move_urls(const std::string& old_path, const std::string& new_path,
                                                  bool is_folder);
    // The Destination header of a move to full.
    std::string destination_of(const std::string& full) const;
    // PROPFIND with Depth 1 of a folder about to be deleted: true when it has no members.
    bool folder_is_empty(const std::string& path, const std::string& full);

    std::mutex lock_;  // guards redirect_hosts_
    std::unordered_map<std::string, std::string> redirect_hosts_;
    ipath_resolver& resolver_;
    dav_session_pool& pool_;
    std::atomic<inetwork_layer_callback*> default_source_{nullptr};
    std::atomic<inetwork_layer_error_callback*> error_cb_{nullptr};
    mutable std::mutex limiter_lock_;
    std::shared_ptr<bandwidth_limiter> limiter_;
    std::atomic<bool> hosted_{false};
    listing_limits listing_limits_ = listing_limits_from_settings();
    // The longest path the server reads in a request line, and the longest pair of paths in a
    // move's line and Destination header.
    dav::request_room path_room_;
    dav::request_room move_room_;
    // Last: its check uses the pool and the resolver, and ends before they may go.
    server_reach reach_;
};

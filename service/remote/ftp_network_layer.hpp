// The FTP network layer: every operation of inetwork_layer as FTP transfers and commands on the
// drive's sessions, each taken from the session manager for its length. Paths in URLs are
// relative to the login folder; commands name absolute paths below the home folder the server
// reports. Both are below the site's folder, the drive's root.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/ground/ftp_limits.hpp"
#include "service/remote/ftp_curl_session.hpp"
#include "service/remote/ftp_sess_man.hpp"
#include "service/remote/inetwork_layer.hpp"
#include "service/remote/listing_limits.hpp"
#include "service/remote/login_params.hpp"
#include "service/remote/server_reach.hpp"

class iconnection;

namespace ftp {

class ftp_network_layer final : public inetwork_layer {
public:
    // Receives the bytes of a range in order; false stops the transfer.
    using data_sink = std::function<bool(const char*, std::size_t)>;
    static constexpr std::uint32_t block_size = 65536;

    // The limits are the drive's (the registry's block as the drive settings hold it), replaced
    // for the types they name by the site's own restrictions of the login record.
    ftp_network_layer(iconnection& owner, const ftp_params& params);
    ftp_network_layer(const ftp_params& params, const ftp_limits& drive_limits);
    ~ftp_network_layer() override;

    // The mount's login test: 0 logged in, -3 login refused, -2 any other failure.
    int verify_login();
    // Finds the home folder once; a failed try is repeated by the next user.
    void discover_home();
    std::string home();
    bool home_known();
    const std::string& base_url() const { return base_url_; }
    sess_man& sessions() { return sessions_; }
    // Whether the server answers; while it is marked silent no session is handed out.
    const server_reach& reach() const { return reach_; }
    // Bounds of one listing; the service settings unless set before use.
    void set_listing_limits(const listing_limits& limits) { listing_limits_ = limits; }

    void set_owner(std::weak_ptr<inetwork_layer> owner) override;
    void set_error_callback(inetwork_layer_error_callback* cb) override { error_cb_.store(cb); }
    void set_misc_callback(inetwork_layer_misc_callback* cb) override { misc_cb_.store(cb); }
    bool supports_folder_stamp() override { return false; }
    bool get_folder_stamp(const std::string&, std::int64_t&) override { return false; }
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
    // An upload of no bytes: the server makes the file empty.
    bool create_empty_file(const std::string& path) override;
    bool takes_move(const std::string& old_path, const std::string& new_path, bool is_folder,
                    const std::string& below) override;
    bool read_blocks(const std::string& path, std::uint32_t base_block, const std::uint16_t* blocks,
                     std::uint32_t count, std::uint64_t file_size, iread_completer* completer) override;
    platform::event& get_cancel_event() override;
    void on_file_closed(const std::string& path) override { sessions_.file_closed(path); }
    void on_file_released(const std::string& path) override { sessions_.file_closed(path); }

    // The most a long read hands its sink in one call.
    static constexpr std::size_t gather_bytes = 256 * 1024;

private:
    // read_to_callback on the calling thread.
    std::uint64_t receive_to_callback(const std::string& path, std::uint64_t offset, std::uint64_t length,
                                      transfer_op* op, inetwork_layer_read_callback* sink);
    // STOR of `size` bytes read from `source` (none when size is 0; with open_size, until the
    // source ends); true when all were sent. sent (when given): the bytes the server took.
    bool store(const std::string& path, std::uint64_t size, transfer_op* op, inetwork_layer_callback* source,
               std::uint64_t* sent);
    // The retry question after a failed attempt; true means try again.
    bool ask_retry(CURLcode code);
    // The server's last reply line on a session's control connection, kept while attached.
    struct reply_tap {
        std::string line;
        void attach(curl_session& s);
    };
    // Notes how the server answered a failed attempt (remote_failure), with its reply when tapped.
    static void note_failure(curl_session& s, CURLcode code, const reply_tap* tap);
    // Attempts until one succeeds or the error callback declines another.
    bool perform_with_retry(curl_session& s, const std::function<void()>& before_attempt, CURLcode* last = nullptr,
                            const reply_tap* tap = nullptr);
    // The discovery; the result of its last attempt (CURLE_OK also when the home was known).
    CURLcode try_discover_home();
    // The URL of a drive path, and the absolute server path that commands name.
    std::string url_of(const std::string& path) const;
    std::string command_path(const std::string& path);
    // The URL a file's RETR or STOR goes to: its absolute path (the library then names it whole in
    // the command and steps into no folder: see curl_session::name_files_whole) when the home is
    // known and the command fits every server's line, else url_of(path).
    std::string transfer_url(const std::string& path);
    // One command list after an empty transfer, retried as the error callback says; with a
    // folder (a drive path), sent after the session has stepped into it.
    bool run_commands(const std::vector<std::string>& commands, const std::string& folder);
    struct path_command {
        std::string verb;
        std::string path;  // a drive path
    };
    // Lines for commands on drive paths that fit on every server's command line: absolute while
    // they all fit, else sent from a folder the session steps into (the one the paths share, or
    // one of theirs), each path named from there or whole, whichever is shorter. Nullopt when no
    // such folder makes them all fit.
    struct command_plan {
        std::string folder;  // "" for none (every line absolute), else a drive path ("/": the root)
        std::vector<std::string> lines;
    };
    std::optional<command_plan> plan_commands(const std::vector<path_command>& commands);
    bool run_plan(const command_plan& plan) { return run_commands(plan.lines, plan.folder); }
    // Commands on drive paths as planned; false (and the failure noted) when they cannot be.
    bool run_path_commands(const std::vector<path_command>& commands);
    // A move whose two paths fit no command plan together goes in two steps through a temporary
    // name in the folder both share: the plans of both steps, or nullopt.
    struct move_steps {
        std::string via;
        command_plan there, on;
    };
    std::optional<move_steps> plan_move_in_steps(const std::string& old_path, const std::string& new_path);
    struct range_result {
        std::uint64_t bytes = 0;  // delivered by the last attempt
        bool complete = false;
    };
    // One range, retried from its start as the error callback says; restart gets the bytes the
    // failed attempt delivered before each new attempt; idle as for curl_session::read_stream.
    range_result read_range(const std::string& path, std::uint64_t offset, std::uint64_t length, int type,
                            const data_sink& deliver, const std::function<void(std::uint64_t)>& restart,
                            transfer_op* op, const std::function<bool()>& idle = {});
    session_t make_session(const std::string& user, const std::string& password);
    static void drop_session(session_t s);
    // The check of a silent server: a login on a connection of its own.
    bool server_answers();

    sess_man sessions_;
    std::weak_ptr<inetwork_layer> self_;
    const ftp_params params_;
    std::string root_;  // the site's folder
    std::string base_url_;
    unsigned code_page_;
    listing_limits listing_limits_ = listing_limits_from_settings();
    std::mutex home_lock_;  // guards home_ and home_known_
    std::string home_;
    bool home_known_ = false;
    std::atomic<inetwork_layer_error_callback*> error_cb_{nullptr};
    std::atomic<inetwork_layer_misc_callback*> misc_cb_{nullptr};
    // The server refused the listing option for hidden entries: listings go without it.
    std::atomic<bool> plain_listing_{false};
    // Last: its check makes sessions of the layer, and ends before the rest goes.
    server_reach reach_;
};

// The limits a drive's sessions obey: the drive's block for every type, or, where the site's
// restrictions name types, their blocks for those types. {mask, block} pairs in order.
std::vector<std::pair<int, ftp_limits>> session_limits(const ftp_params& params, const ftp_limits& drive_limits);

}  // namespace ftp

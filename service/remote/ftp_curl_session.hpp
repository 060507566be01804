// One FTP session on libcurl: an easy handle with a private multi handle, so that every wait of a
// transfer polls the server's sockets together with the calling thread's cancel event.
//
// A download is a stream: RETR from an offset without an end, paused as soon as the caller has
// what it asked for and resumed by the next read at the point where it stopped. A ranged RETR
// would make the library abort and log out after every range; an open stream costs one RETR for
// a whole sequential read, and reads a little further on read over the gap. A read elsewhere ends
// the stream by resetting its data connection: the server answers on the control connection,
// which stays logged in for the next REST + RETR.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/remote/ftp_sess_man.hpp"

namespace ftp {

struct curl_session_options {
    std::string base_url;
    int port = 21;  // the server's control port
    bool passive = true;
    bool login = false;  // false: the library's anonymous login
    std::string user, password;
    std::string proxy_host;
    std::int32_t proxy_port = 0;
    bool proxy_login = false;
    std::string proxy_user, proxy_password;
    // How long a connect, a reply or a stalled data connection is waited for.
    long wait_seconds = 10;
};

class curl_session {
public:
    static constexpr long receive_buffer_bytes = 512 * 1024;

    explicit curl_session(const curl_session_options& options);
    ~curl_session();
    curl_session(const curl_session&) = delete;
    curl_session& operator=(const curl_session&) = delete;

    CURL* easy() const { return easy_; }
    // Runs one transfer with the options set on easy(), after ending an open stream. Ends with
    // CURLE_ABORTED_BY_CALLBACK as soon as the calling thread's cancel event is set.
    CURLcode perform();

    // Receives a stream's bytes in order; false refuses them and ends the stream.
    using data_sink = std::function<bool(const char*, std::size_t)>;
    struct stream_result {
        std::uint64_t bytes = 0;   // delivered to the sink by this read
        CURLcode code = CURLE_OK;  // CURLE_OK also when the file ended before the length
        bool refused = false;      // the sink refused data
    };
    // Reads length bytes of url from offset: on the open stream when it stands there, else on a
    // new one (REST offset, RETR) after the open one ends. idle (when given) is called before
    // each wait for the network; false from it refuses the stream like the sink.
    stream_result read_stream(const std::string& url, std::uint64_t offset, std::uint64_t length,
                              const data_sink& deliver, const std::function<bool()>& idle = {});
    // Reads that start at most this far past an open stream's next byte read on and drop the gap:
    // cheaper than a new RETR when readers of one file take turns on its sessions.
    static constexpr std::uint64_t skip_window = 512 * 1024;
    // How well the open stream suits a read of url at offset: 2 its next byte is there, 1 the
    // read starts within skip_window after it, 0 it does not serve the read.
    int stream_rank(const std::string& url, std::uint64_t offset) const;
    bool stream_at(const std::string& url, std::uint64_t offset) const { return stream_rank(url, offset) == 2; }
    bool stream_open() const { return stream_.open; }
    // Ends an open stream; the control connection stays when the server answers.
    void end_stream();
    // Ends an open stream and sets the options that one operation may have changed back to what a
    // new handle has.
    void reset_operation_options();

    // For a URL whose path starts at the server's root ("/%2F..."): the file named whole in RETR
    // or STOR, no CWD sent. A session that stepped into a folder (for a listing, or for a transfer
    // named from the login folder) would otherwise step back before a transfer elsewhere, a round
    // trip each time. Until reset_operation_options().
    void name_files_whole(const std::string& url);

    // The session manager's view of it, and back.
    session_t as_session() { return {easy_, this}; }
    static curl_session* from(const session_t& s) { return static_cast<curl_session*>(s.data); }

private:
    static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int close_socket(void* self, curl_socket_t fd);
    static int socket_options(void* self, curl_socket_t fd, curlsocktype purpose);
    static std::size_t stream_writer(char* data, std::size_t size, std::size_t items, void* self);

    // Drives the added transfer until it is done (its result in *code), stop() holds, or the
    // thread's cancel event is set; idle (when given) runs before each wait for the network.
    enum class drive_end { done, stopped, cancelled, failed };
    drive_end drive(const std::function<bool()>& stop, CURLcode* code, const std::function<void()>& idle = {});
    void close_stream_handle();
    // Replaces the stream's data connection by a socket at its end, resetting the connection.
    bool reset_data_connection();
    // Waits up to timeout_ms, with the cancel event, for the server's reply on the control
    // connection.
    bool control_readable(int timeout_ms);
    // How long the server may take to answer an aborted download before its connection goes.
    static constexpr int abort_answer_ms = 1000;

    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    int control_port_ = 0;
    curl_socket_t control_fd_ = CURL_SOCKET_BAD;
    bool streams_reset_data_ = true;  // false through a proxy: every connection goes to one port
    std::mutex sockets_lock_;
    std::vector<curl_socket_t> sockets_;

    // The open stream, if any: its URL, the file offset of its next byte, bytes received past the
    // last read and not yet delivered, and the data connection to reset when it ends early.
    struct stream_state {
        bool open = false;
        std::string url;
        std::uint64_t next = 0;
        std::string held;
        curl_socket_t data_fd = CURL_SOCKET_BAD;
        curl_slist* rest = nullptr;
        // The read in progress.
        const data_sink* deliver = nullptr;
        std::uint64_t wanted = 0;
        std::uint64_t delivered = 0;
        bool refused = false;
        bool discard = false;
    } stream_;
};

// The URL text of a server path: every byte but unreserved characters and '/' percent-encoded,
// so blanks, '#', '?', '%' and ";type=" stay part of the name.
std::string url_path(std::string_view path);

// True for a path that can travel in an FTP command: no CR, LF or NUL.
bool safe_command_path(std::string_view path);

}  // namespace ftp

// One FTP session on libcurl: an easy handle with a private multi handle, so that every wait of a
// transfer polls the server's sockets together with the calling thread's cancel event.
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/remote/ftp_sess_man.hpp"

namespace ftp {

struct curl_session_options {
    std::string base_url;
    bool passive = true;
    bool login = false;  // false: the library's anonymous login
    std::string user, password;
    std::string proxy_host;
    std::int32_t proxy_port = 0;
    bool proxy_login = false;
    std::string proxy_user, proxy_password;
};

class curl_session {
public:
    static constexpr long connect_timeout_s = 10;
    static constexpr long response_timeout_s = 10;

    explicit curl_session(const curl_session_options& options);
    ~curl_session();
    curl_session(const curl_session&) = delete;
    curl_session& operator=(const curl_session&) = delete;

    CURL* easy() const { return easy_; }
    // Runs one transfer with the options set on easy(). Ends with CURLE_ABORTED_BY_CALLBACK as soon
    // as the calling thread's cancel event is set.
    CURLcode perform();
    // Sets the options that one operation may have changed back to what a new handle has.
    void reset_operation_options();

    // The session manager's view of it, and back.
    session_t as_session() { return {easy_, this}; }
    static curl_session* from(const session_t& s) { return static_cast<curl_session*>(s.data); }

private:
    static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int close_socket(void* self, curl_socket_t fd);

    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    std::mutex sockets_lock_;
    std::vector<curl_socket_t> sockets_;
};

// The URL text of a server path: every byte but unreserved characters and '/' percent-encoded,
// so blanks, '#', '?', '%' and ";type=" stay part of the name.
std::string url_path(std::string_view path);

// True for a path that can travel in an FTP command: no CR, LF or NUL.
bool safe_command_path(std::string_view path);

}  // namespace ftp

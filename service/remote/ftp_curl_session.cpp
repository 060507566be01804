#include "service/remote/ftp_curl_session.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "service/remote/thread_cancel.hpp"

namespace ftp {

namespace {

// Every session needs the library set up once, before two threads could race to do it.
void global_init() {
    static const CURLcode once = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (once != CURLE_OK) throw std::runtime_error("curl_global_init");
}

std::size_t discard(char*, std::size_t size, std::size_t items, void*) { return size * items; }

}  // namespace

curl_session::curl_session(const curl_session_options& o) : control_port_(o.port) {
    global_init();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) {
        if (easy_) curl_easy_cleanup(easy_);
        if (multi_) curl_multi_cleanup(multi_);
        throw std::runtime_error("curl_easy_init");
    }
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "ftp");
    if (!o.passive) curl_easy_setopt(easy_, CURLOPT_FTPPORT, "-");
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, o.wait_seconds);
    curl_easy_setopt(easy_, CURLOPT_SERVER_RESPONSE_TIMEOUT, o.wait_seconds);
    // A data connection that stops moving ends the attempt like a silent control connection.
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, o.wait_seconds);
    // Fewer, larger receives: a download's cost is mostly one system call per buffer.
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
    curl_easy_setopt(easy_, CURLOPT_URL, o.base_url.c_str());
    if (o.login) {
        // Separate fields: a ':' in the user name stays part of it.
        curl_easy_setopt(easy_, CURLOPT_USERNAME, o.user.c_str());
        curl_easy_setopt(easy_, CURLOPT_PASSWORD, o.password.c_str());
    }
    if (!o.proxy_host.empty()) {
        curl_easy_setopt(easy_, CURLOPT_PROXY, o.proxy_host.c_str());
        if (o.proxy_port != 0) curl_easy_setopt(easy_, CURLOPT_PROXYPORT, static_cast<long>(o.proxy_port));
        streams_reset_data_ = false;
        // Through an HTTP proxy FTP commands and uploads only work in a tunnel.
        curl_easy_setopt(easy_, CURLOPT_HTTPPROXYTUNNEL, 1L);
        if (o.proxy_login) {
            curl_easy_setopt(easy_, CURLOPT_PROXYUSERNAME, o.proxy_user.c_str());
            curl_easy_setopt(easy_, CURLOPT_PROXYPASSWORD, o.proxy_password.c_str());
        }
    }
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &curl_session::open_socket);
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &curl_session::close_socket);
    curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(easy_, CURLOPT_SOCKOPTFUNCTION, &curl_session::socket_options);
    curl_easy_setopt(easy_, CURLOPT_SOCKOPTDATA, this);
    reset_operation_options();
}

curl_session::~curl_session() {
    // The goodbye to the server would wait for its answer with the library's own time-out: the
    // connections are shut down first, so closing never waits on the network.
    {
        std::lock_guard guard(sockets_lock_);
        for (curl_socket_t fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    if (stream_.open) curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
    curl_slist_free_all(stream_.rest);
}

curl_socket_t curl_session::open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* s = static_cast<curl_session*>(self);
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    std::lock_guard guard(s->sockets_lock_);
    s->sockets_.push_back(fd);
    // Not the control port: a passive data connection, or active mode's listening socket.
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    if (address->family == AF_INET || address->family == AF_INET6) {
        if (ntohs(in->sin_port) == s->control_port_)
            s->control_fd_ = fd;
        else
            s->stream_.data_fd = fd;
    }
    return fd;
}

int curl_session::socket_options(void* self, curl_socket_t fd, curlsocktype purpose) {
    // Active mode's data connection, accepted from the server.
    if (purpose == CURLSOCKTYPE_ACCEPT) static_cast<curl_session*>(self)->stream_.data_fd = fd;
    return CURL_SOCKOPT_OK;
}

int curl_session::close_socket(void* self, curl_socket_t fd) {
    auto* s = static_cast<curl_session*>(self);
    {
        std::lock_guard guard(s->sockets_lock_);
        s->sockets_.erase(std::remove(s->sockets_.begin(), s->sockets_.end(), fd), s->sockets_.end());
    }
    if (s->stream_.data_fd == fd) s->stream_.data_fd = CURL_SOCKET_BAD;
    if (s->control_fd_ == fd) s->control_fd_ = CURL_SOCKET_BAD;
    return ::close(fd);
}

void curl_session::reset_operation_options() {
    end_stream();
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(easy_, CURLOPT_RANGE, nullptr);
    curl_easy_setopt(easy_, CURLOPT_POSTQUOTE, nullptr);
    curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(easy_, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(easy_, CURLOPT_PREQUOTE, nullptr);
    curl_easy_setopt(easy_, CURLOPT_IGNORE_CONTENT_LENGTH, 0L);
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(easy_, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_MULTICWD));
}

void curl_session::name_files_whole(const std::string& url) {
    const std::size_t host = url.find("://");
    const std::size_t path = host == std::string::npos ? host : url.find('/', host + 3);
    if (path != std::string::npos && url.compare(path, 4, "/%2F") == 0)
        curl_easy_setopt(easy_, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
}

namespace {
constexpr int poll_bound_ms = 20;
}  // namespace

curl_session::drive_end curl_session::drive(const std::function<bool()>& stop, CURLcode* code,
                                            const std::function<void()>& idle) {
    platform::event& cancel = get_thread_cancel_event();
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi_, &running) != CURLM_OK) return drive_end::failed;
        bool done = false;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
                *code = msg->data.result;
                done = true;
            }
        if (done) return drive_end::done;
        if (idle) idle();
        if (stop && stop()) return drive_end::stopped;
        curl_waitfd extra{cancel.fd(), CURL_WAIT_POLLIN, 0};
        int ready = 0;
        // libcurl does not always hand over the socket a transfer's end waits on (the reply after
        // an upload's last byte): a wait on its sockets alone could sleep out the whole bound. A
        // short bound drives the transfer on; the cancel event still ends the wait at once.
        if (curl_multi_poll(multi_, &extra, 1, poll_bound_ms, &ready) != CURLM_OK) return drive_end::failed;
        if (extra.revents != 0 || cancel.is_set()) return drive_end::cancelled;
    }
}

CURLcode curl_session::perform() {
    end_stream();
    if (get_thread_cancel_event().is_set()) return CURLE_ABORTED_BY_CALLBACK;
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    switch (drive(nullptr, &result)) {
    case drive_end::done: break;
    case drive_end::cancelled: result = CURLE_ABORTED_BY_CALLBACK; break;
    default: result = CURLE_FAILED_INIT; break;
    }
    // Taking the handle out mid-transfer closes its connections, as aborting the socket would.
    curl_multi_remove_handle(multi_, easy_);
    return result;
}

std::string url_path(std::string_view path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

bool safe_command_path(std::string_view path) { return path.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

}  // namespace ftp

#include "service/remote/dav_session_pool.hpp"

#include <ne_alloc.h>
#include <ne_request.h>
#include <ne_session.h>
#include <ne_socket.h>
#include <ne_string.h>

#include <algorithm>
#include <mutex>

namespace {

constexpr int io_timeout_seconds = 10;

// Host text goes into the Host and Destination headers: only name, address and port characters.
bool valid_host(const std::string& host) {
    if (host.empty() || host.size() > 255) return false;
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_' || c == ':' || c == '[' || c == ']';
    });
}

void add_authorization(ne_request*, void* userdata, ne_buffer* header) {
    const auto* e = static_cast<const dav_session_pool::entry*>(userdata);
    if (!e->authorization) return;
    ne_buffer_zappend(header, "Authorization: ");
    ne_buffer_zappend(header, e->authorization->c_str());
}

}  // namespace

dav_session_pool::~dav_session_pool() { close_all(); }

void dav_session_pool::configure(std::string default_host, std::int32_t port, std::string proxy_host,
                                 std::int32_t proxy_port, std::string user, std::string password) {
    // The socket layer is set up once per process, before the first session.
    static std::once_flag socket_layer;
    std::call_once(socket_layer, [] { ne_sock_init(); });
    default_host_ = std::move(default_host);
    port_ = port;
    proxy_host_ = std::move(proxy_host);
    proxy_port_ = proxy_port;
    user_ = std::move(user);
    password_ = std::move(password);
    const std::string pair = user_ + ":" + password_;
    char* b64 = ne_base64(reinterpret_cast<const unsigned char*>(pair.data()), pair.size());
    authorization_ = std::string("Basic ") + b64 + "\r\n";
    ne_free(b64);
}


dav_session_pool::entry* dav_session_pool::acquire(const std::string& host) {
    std::lock_guard guard(lock_);
    if (closing_) return nullptr;
    const std::string& real_host = host.empty() ? default_host_ : host;
    if (!valid_host(real_host)) return nullptr;
    for (entry& e : entries_) {
        if (e.session && !e.in_use && e.host == host) {
            e.in_use = true;
            return &e;
        }
    }
    auto slot = std::find_if(entries_.begin(), entries_.end(), [](const entry& e) { return !e.session; });
    if (slot == entries_.end()) slot = entries_.emplace(entries_.end());
    entry& e = *slot;
    e.host = host;
    e.authorization = is_login_host(host) ? &authorization_ : nullptr;
    e.session = ne_session_create("http", real_host.c_str(), static_cast<unsigned>(port_));
    ne_set_read_timeout(e.session, io_timeout_seconds);
    ne_set_connect_timeout(e.session, io_timeout_seconds);
    ne_hook_pre_send(e.session, add_authorization, &e);
    if (!proxy_host_.empty()) ne_session_proxy(e.session, proxy_host_.c_str(), static_cast<unsigned>(proxy_port_));
    e.in_use = true;
    return &e;
}

void dav_session_pool::release(entry* e) {
    std::lock_guard guard(lock_);
    e->in_use = false;
    if (closing_) {
        ne_session_destroy(e->session);
        e->session = nullptr;
        if (std::none_of(entries_.begin(), entries_.end(), [](const entry& x) { return x.in_use; }))
            idle_.notify_all();
    }
}

void dav_session_pool::close_all() {
    std::unique_lock guard(lock_);
    closing_ = true;
    for (entry& e : entries_) {
        if (e.session && !e.in_use) {
            ne_session_destroy(e.session);
            e.session = nullptr;
        }
    }
    idle_.wait(guard, [this] {
        return std::none_of(entries_.begin(), entries_.end(), [](const entry& x) { return x.in_use; });
    });
    closing_ = false;
    entries_.clear();
}

/*
 * Keeps neon sessions in a list of entries keyed by host text, and under one mutex hands each one
 * to a single caller between acquire and release. acquire first reuses an idle session with the
 * same key, then a slot that close_idle emptied, and only then appends a slot. std::list keeps
 * entry addresses valid for callers and for the pre-send hook that reads the entry. Only entries
 * of the login host point at the Basic authorization text built by configure, which must run
 * first. close_all sets closing_, so releases destroy their sessions and the last one wakes the
 * waiting close, then it clears the list.
 */
#include "service/remote/dav_session_pool.hpp"

#include <ne_alloc.h>
#include <ne_auth.h>
#include <ne_request.h>
#include <ne_session.h>
#include <ne_socket.h>
#include <ne_string.h>

#include "service/remote/dav_requests.hpp"
#include "service/remote/http_send_deadline.hpp"
#include "service/remote/server_reach.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Host text goes into the Host and Destination headers: only name, address and port characters.
bool valid_host(const std::string& host) {
    // Only name, address and port characters pass, so no CR or LF can reach a header, and the
    // length is capped at 255.
    if (host.empty() || host.size() > 255) return false;
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_' || c == ':' || c == '[' || c == ']';
    });
}

// Splits "name:port" (or "[v6]:port"); without a port, the whole text is the name.
void split_host(const std::string& key, std::string& name, std::int32_t& port) {
    // A bare IPv6 address such as "fe80::1" has more than one colon and stays whole, "host:8080"
    // gives "host" and 8080, and "[::1]:21" gives "[::1]" and 21.
    const std::size_t colon = key.rfind(':');
    const bool v6_without_port = key.front() == '[' && key.back() == ']';
    if (colon == std::string::npos || v6_without_port || (key.front() != '[' && key.find(':') != colon)) {
        name = key;
        return;
    }
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(key.data() + colon + 1, key.data() + key.size(), value);
    // A port such as "host:0" or "host:abc" leaves name empty so that valid_host rejects it, and
    // port keeps its prior value.
    if (ec != std::errc() || end != key.data() + key.size() || value <= 0 || value > 65535) {
        name.clear();  // not a host name
        return;
    }
    name = key.substr(0, colon);
    port = value;
}

void add_authorization(ne_request*, void* userdata, ne_buffer* header) {
    const auto* e = static_cast<const dav_session_pool::entry*>(userdata);
    // The stored text ends in CR LF, which closes the header line.
    if (!e->authorization) return;
    ne_buffer_zappend(header, "Authorization: ");
    ne_buffer_zappend(header, e->authorization->c_str());
}

}  // namespace

dav_session_pool::~dav_session_pool() { close_all(); }

int dav_session_pool::credentials(void* userdata, const char*, int attempt, char* user, char* password) {
    const auto* e = static_cast<const entry*>(userdata);
    if (!e || !e->authorization || !e->pool) return -1;
    const std::string& u = e->pool->user_;
    const std::string& p = e->pool->password_;
    // Each copy includes the NUL, so the longest name that fits has NE_ABUFSIZ - 1 bytes.
    if (u.size() >= NE_ABUFSIZ || p.size() >= NE_ABUFSIZ) return -1;
    std::memcpy(user, u.c_str(), u.size() + 1);
    std::memcpy(password, p.c_str(), p.size() + 1);
    return attempt;
}

void dav_session_pool::configure(std::string default_host, std::int32_t port, std::string proxy_host,
                                 std::int32_t proxy_port, std::string user, std::string password) {
    // The socket layer is set up once per process, before the first session.
    static std::once_flag socket_layer;
    // call_once runs the setup a single time, even when several pools configure at once.
    std::call_once(socket_layer, [] { ne_sock_init(); });
    default_host_ = std::move(default_host);
    port_ = port;
    proxy_host_ = std::move(proxy_host);
    proxy_port_ = proxy_port;
    user_ = std::move(user);
    password_ = std::move(password);
    const std::string pair = user_ + ":" + password_;
    char* b64 = ne_base64(reinterpret_cast<const unsigned char*>(pair.data()), pair.size());
    // Built once and shared by every login-host entry through a pointer, so configure must come
    // before the first acquire.
    authorization_ = std::string("Basic ") + b64 + "\r\n";
    ne_free(b64);
}


bool dav_session_pool::is_login_host(const std::string& host) const {
    if (host.empty()) return true;
    std::string name;
    std::int32_t port = port_;
    split_host(host, name, port);
    // The port is not compared, so "host:8080" names the login host when the default host is
    // "host".
    return name == default_host_;
}

std::string dav_session_pool::host_key(const std::string& name, std::int32_t port) const {
    // The login's port is left out, as in the keys acquire stores. A bare IPv6 name gets brackets:
    // "fe80::1" on port 8080 becomes "[fe80::1]:8080".
    if (port == port_) return name;
    const bool v6 = name.find(':') != std::string::npos && name.front() != '[';
    return (v6 ? "[" + name + "]" : name) + ":" + std::to_string(port);
}

// A session on host and port with the drive's time-outs and proxy; no credentials yet.
ne_session* dav_session_pool::new_session(const std::string& host, std::int32_t port, int seconds) const {
    ne_session* s = ne_session_create("http", host.c_str(), static_cast<unsigned>(port));
    ne_set_read_timeout(s, seconds);
    ne_set_connect_timeout(s, seconds);
    // A server that takes no byte for that long is as dead as one that sends none.
    bound_http_sends(s, static_cast<std::uint16_t>(proxy_host_.empty() ? port : proxy_port_), seconds);
    if (!proxy_host_.empty()) ne_session_proxy(s, proxy_host_.c_str(), static_cast<unsigned>(proxy_port_));
    return s;
}

dav_session_pool::entry* dav_session_pool::acquire(const std::string& host) {
    // The gate is asked before the lock is taken, so a slow gate does not hold up other callers.
    if (gate_ && !gate_()) return nullptr;
    std::lock_guard guard(lock_);
    if (closing_) return nullptr;
    std::string real_host = default_host_;
    std::int32_t real_port = port_;
    if (!host.empty()) split_host(host, real_host, real_port);
    if (!valid_host(real_host)) return nullptr;
    for (entry& e : entries_) {
        // Matches the key exactly as given, so with login port 80, "h" and "h:80" get separate
        // sessions, and host_key gives the form callers should use.
        if (e.session && !e.in_use && e.host == host) {
            e.in_use = true;
            return &e;
        }
    }
    auto slot = std::find_if(entries_.begin(), entries_.end(), [](const entry& e) { return !e.session; });
    // A slot that close_idle emptied is reused before the list grows.
    if (slot == entries_.end()) slot = entries_.emplace(entries_.end());
    entry& e = *slot;
    e.host = host;
    e.authorization = is_login_host(host) ? &authorization_ : nullptr;
    e.pool = this;
    e.session = new_session(real_host, real_port, server_reach::silence_seconds());
    // The hook keeps the entry's address, which stays valid because list elements never move.
    ne_hook_pre_send(e.session, add_authorization, &e);
    e.in_use = true;
    return &e;
}

void dav_session_pool::release(entry* e) {
    std::lock_guard guard(lock_);
    e->in_use = false;
    if (closing_) {
        // While the pool is closing, a released session is destroyed at once, and the last release
        // wakes close_all.
        ne_session_destroy(e->session);
        e->session = nullptr;
        if (std::none_of(entries_.begin(), entries_.end(), [](const entry& x) { return x.in_use; }))
            idle_.notify_all();
    }
}

void dav_session_pool::close_idle() {
    std::lock_guard guard(lock_);
    for (entry& e : entries_) {
        if (e.session && !e.in_use) {
            // The emptied slot stays in the list for acquire to reuse.
            ne_session_destroy(e.session);
            e.session = nullptr;
        }
    }
}

bool dav_session_pool::answers(const std::string& path, int seconds) const {
    // Built outside the pool and without the pre-send hook, so the OPTIONS request carries no
    // Authorization header.
    std::unique_ptr<ne_session, decltype(&ne_session_destroy)> s(new_session(default_host_, port_, seconds),
                                                                 ne_session_destroy);
    std::unique_ptr<ne_request, decltype(&ne_request_destroy)> req(ne_request_create(s.get(), "OPTIONS", path.c_str()),
                                                                   ne_request_destroy);
    dav::body_bound bound(req.get(), dav::max_discarded_body);
    // Any status is an answer: a refusal of the request or of the login comes from a server that
    // is there.
    const int rc = ne_request_dispatch(req.get());
    return rc == NE_OK || rc == NE_AUTH || rc == NE_PROXYAUTH || rc == NE_REDIRECT;
}

void dav_session_pool::close_all() {
    std::unique_lock guard(lock_);
    // Set first so that sessions released during the wait are destroyed instead of going back to
    // the pool, and so that acquire hands out none.
    closing_ = true;
    for (entry& e : entries_) {
        if (e.session && !e.in_use) {
            ne_session_destroy(e.session);
            e.session = nullptr;
        }
    }
    // The wait gives up the lock so that release can run, and entries are cleared only once none
    // is in use.
    idle_.wait(guard, [this] {
        return std::none_of(entries_.begin(), entries_.end(), [](const entry& x) { return x.in_use; });
    });
    // Cleared again, so acquire can fill the emptied pool afresh.
    closing_ = false;
    entries_.clear();
}

// HTTP sessions of one WebDAV drive, each bound to one host and used by one thread at a time, kept
// with their persistent connections until the pool closes. Credentials (a Basic authorization
// header added before every request) go only to sessions of the login host.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>

struct ne_session_s;

class dav_session_pool {
public:
    struct entry {
        ne_session_s* session = nullptr;  // null: a free slot
        bool in_use = false;
        std::string host;  // empty: the default host; "name" on the login's port, or "name:port"
        const std::string* authorization = nullptr;  // null: this host gets no credentials
        const dav_session_pool* pool = nullptr;
    };

    // The HTTP library's credentials callback for a session, its entry as userdata: copies the
    // login's user name and password (each with its NUL within NE_ABUFSIZ bytes) and answers the
    // attempt number, so only the first attempt is made. A session of another host than the
    // login's, or credentials that do not fit, give up at once (-1) with nothing copied.
    static int credentials(void* userdata, const char* realm, int attempt, char* user, char* password);

    dav_session_pool() = default;
    ~dav_session_pool();
    dav_session_pool(const dav_session_pool&) = delete;
    dav_session_pool& operator=(const dav_session_pool&) = delete;

    // Set once by the connection before use.
    void configure(std::string default_host, std::int32_t port, std::string proxy_host, std::int32_t proxy_port,
                   std::string user, std::string password);

    // Asked before every session is handed out: while it answers false (the server is marked
    // silent) the pool hands out none. Set once by the layer before use.
    void set_gate(std::function<bool()> gate) { gate_ = std::move(gate); }

    // A session for host (empty: the default host; "name:port" for another port than the
    // login's) that only the caller uses until release; null while the pool is closing, while the
    // gate is closed, or when host is not a valid host name.
    entry* acquire(const std::string& host);
    entry* acquire_default() { return acquire(std::string()); }
    void release(entry* e);
    // Destroys every session, waiting for those in use to be released.
    void close_all();
    // Destroys the sessions nobody uses, with their kept connections: the next requests connect
    // anew.
    void close_idle();
    // One OPTIONS request of path on a connection of its own (through the proxy, if any), waiting
    // at most `seconds` for each step: true when the login host answered it with any status.
    bool answers(const std::string& path, int seconds) const;

    const std::string& default_host() const { return default_host_; }
    std::int32_t port() const { return port_; }
    // Whether host names the login host (empty, or the default host on any port).
    bool is_login_host(const std::string& host) const;
    // The key of name on port, as acquire takes it.
    std::string host_key(const std::string& name, std::int32_t port) const;

private:
    ne_session_s* new_session(const std::string& host, std::int32_t port, int seconds) const;

    std::string default_host_;
    std::string user_;
    std::string password_;
    std::string proxy_host_;
    std::string authorization_;  // the value after "Authorization: ", with its CR LF
    std::int32_t port_ = 80;
    std::int32_t proxy_port_ = 0;
    std::function<bool()> gate_;
    std::mutex lock_;
    bool closing_ = false;
    std::condition_variable idle_;
    std::list<entry> entries_;  // stable addresses: callers hold entry pointers
};

// Acquires a session for a scope and releases it on every way out.
class dav_session_lease {
public:
    dav_session_lease(dav_session_pool& pool, const std::string& host) : pool_(pool), entry_(pool.acquire(host)) {}
    ~dav_session_lease() { reset(); }
    dav_session_lease(const dav_session_lease&) = delete;
    dav_session_lease& operator=(const dav_session_lease&) = delete;

    explicit operator bool() const { return entry_ != nullptr; }
    ne_session_s* session() const { return entry_->session; }
    dav_session_pool::entry* entry() const { return entry_; }
    void reset() {
        if (entry_) pool_.release(entry_);
        entry_ = nullptr;
    }
    void switch_to(const std::string& host) {
        reset();
        entry_ = pool_.acquire(host);
    }

private:
    dav_session_pool& pool_;
    dav_session_pool::entry* entry_;
};

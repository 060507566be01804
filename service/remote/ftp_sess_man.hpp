// The pool of FTP sessions of one FTP drive. A session is one logged-in client handle; the manager
// does not know what it holds: the layer's create and close callbacks make and dispose of them.
// Sessions are handed out by type (the kind of operation) and file key (the remote path, "" for
// site commands), kept idle for reuse (first by the same file), closed after staying idle too long,
// and limited per file and per drive by the drive's FTP limits.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/apc.hpp"
#include "platform/event.hpp"
#include "service/ground/ftp_limits.hpp"

class periodic_timer;
class work_queue;

namespace ftp {

// What the create callback makes and the close callback gets back; opaque to the manager.
struct session_t {
    void* handle = nullptr;
    void* data = nullptr;
};

// The calling thread's auto-reset wait event: a thread that found no session waits on it for the
// next release. Made on first use, closed when the thread ends.
platform::event& get_thread_wait_event();

class sess_man {
public:
    enum session_type : int {
        sequential = 1,  // streamed range read
        random = 2,      // buffer and block reads
        upload = 4,
        other = 8,
        site = 16,       // listings and commands
        fresh = 32,      // a new session before it is first handed out
    };

    struct session_rec;
    enum class outcome { granted, wait, refused };
    struct acquisition {
        outcome result = outcome::refused;
        session_rec* rec = nullptr;  // set when granted
    };

    using create_callback = std::function<session_t(const std::string& user, const std::string& password)>;
    using close_callback = std::function<void(session_t)>;
    using exhausted_callback = std::function<bool(std::u16string_view)>;
    // How much the caller would rather continue on one of a file's idle sessions (a download
    // standing where the read starts, or a little before it): the highest rank wins, 0 is none.
    // Asked under the manager's lock about idle sessions only.
    using preference = std::function<int(const session_t&)>;

    sess_man();
    ~sess_man();
    sess_man(const sess_man&) = delete;
    sess_man& operator=(const sess_man&) = delete;

    void set_callbacks(create_callback create, close_callback close, exhausted_callback sequential_exhausted,
                       exhausted_callback upload_exhausted);
    // Asked before each session is handed out: while it answers false (the server is marked
    // silent) acquire_waiting hands out none. Set once before the first acquisition.
    void set_gate(std::function<bool()> gate) { gate_ = std::move(gate); }
    // Only the low 8 bits of mask count; 0 adds nothing. Set before the first acquisition.
    void set_limits(int mask, const ftp_limits& limits);
    bool get_limits(int mask, ftp_limits& out);
    bool remove_limits(int mask);
    void set_credentials(int mask, const std::string& user, const std::string& password);
    // The idle sweep every 1000 ms: on the service thread and work queue, or on the given ones.
    void start_timer();
    void start_timer(work_queue& queue, platform::apc_target service);

    // One try. wait: on a refusal by the limits register the calling thread's wait event, so the
    // next release wakes it.
    acquisition acquire(session_t& out, int type, bool wait, const std::string& path,
                        const preference& prefer = {});
    acquisition acquire_site(session_t& out, int type, bool wait) { return acquire(out, type, wait, std::string()); }
    // The calling protocol: tries until a session is granted, waiting for releases in between.
    // Null when refused, when the gate is closed, when the thread's cancel event is set, or once
    // the manager stops.
    session_rec* acquire_waiting(session_t& out, int type, const std::string& path, const preference& prefer = {});
    // parked: the session keeps a download of its file open for the read that continues it;
    // another file takes it over only when no other connection may be opened.
    void release(session_rec* rec, bool parked = false);
    void file_closed(const std::string& path);
    void expire_idle();
    // Closes the idle sessions and ends the sweep; waiting threads and later requests are refused.
    void stop();
    // The server's connections are not to be trusted any more (it stopped answering for a while):
    // the idle sessions close now, and those in use close at their release instead of going idle.
    void renew();

    // What tests look at.
    struct counts {
        std::size_t in_use = 0;
        std::size_t idle_bound = 0;
        std::size_t idle_unbound = 0;
        std::size_t files = 0;
        std::size_t waiters = 0;
    };
    counts get_counts();
    // Every session in exactly one place, and every counter equal to the sessions it counts.
    bool consistent();
    // Credential masks in order.
    std::vector<int> credential_masks();
    bool same_login(int a, int b);

private:
    struct limit_group;
    struct credential;
    struct resource_t;
    using session_list = std::list<session_rec*>;

    bool same_login_locked(int a, int b) const;
    bool can_open(int type, const resource_t* file, bool& ask_sequential, bool& ask_upload, bool as_if_empty) const;
    bool can_create(int type, const resource_t& file) const;
    session_rec* create_session(int type);
    session_rec* take_over(int type);
    // One more connection beside every open one stays within MaxSessions.
    bool room_for_connection(int type) const;
    void hand_out(session_rec* rec, resource_t& file, int type, session_t& out);
    void unlink_idle(session_rec* rec);
    void count(resource_t& file, int type, int delta);
    void forget_waiter(platform::event& ev);
    void close_outside_lock(std::unique_lock<std::mutex>& lock, std::vector<session_t> doomed);
    // Takes every idle session out of the lists (under the lock); to be closed outside it.
    std::vector<session_t> take_idle();
    void drop_record(resource_t* file);

    create_callback create_;
    close_callback close_;
    exhausted_callback sequential_exhausted_;
    exhausted_callback upload_exhausted_;
    std::function<bool()> gate_;

    std::mutex lock_;
    std::vector<limit_group> groups_;
    std::vector<credential> credentials_;
    std::unordered_map<std::string, std::unique_ptr<resource_t>> files_;
    std::vector<std::unique_ptr<resource_t>> closed_files_;  // closed while sessions were in use
    std::list<session_rec> sessions_;                        // every session, owned here
    session_list unbound_idle_;
    session_list bound_idle_;
    std::vector<platform::event*> waiters_;
    std::uint32_t closing_ = 0;  // sessions unlinked and being closed outside the lock
    std::uint32_t generation_ = 0;  // raised by renew(): older sessions close at their release
    std::uint32_t last_sweep_;
    bool stopped_ = false;

    std::mutex timer_lock_;  // guards timer_
    std::unique_ptr<periodic_timer> timer_;
};

// A session held for the length of one operation, given back when the lease goes.
class session_lease {
public:
    session_lease(sess_man& man, int type, const std::string& path, const sess_man::preference& prefer = {})
        : man_(man) {
        rec_ = man_.acquire_waiting(session_, type, path, prefer);
    }
    ~session_lease() {
        if (rec_) man_.release(rec_, parked_);
    }
    // Given back as parked (see sess_man::release).
    void park() { parked_ = true; }
    session_lease(const session_lease&) = delete;
    session_lease& operator=(const session_lease&) = delete;

    explicit operator bool() const { return rec_ != nullptr && session_.handle != nullptr; }
    const session_t& session() const { return session_; }

private:
    sess_man& man_;
    sess_man::session_rec* rec_ = nullptr;
    session_t session_;
    bool parked_ = false;
};

}  // namespace ftp

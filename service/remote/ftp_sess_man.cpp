/*
 * Pools server sessions for open files under limits grouped by type masks. acquire takes an idle
 * session bound to the file, creates a new one, or takes over an idle session of the same login,
 * counting each session handed out in its file's per-group counters and in the group totals.
 * release undoes those counts and parks the session as idle, bound to its file or unbound once the
 * file has closed, then wakes every waiting thread so each asks again. expire_idle runs from the
 * timer and closes sessions idle past their group's timeout, while stop and renew close every idle
 * session; closing always runs with lock_ released. All pool state is guarded by lock_, and timer_
 * by timer_lock_.
 */
#include "service/remote/ftp_sess_man.hpp"

#include <algorithm>

#include "platform/thread_exit.hpp"
#include "platform/tick.hpp"
#include "platform/wait.hpp"
#include "service/ground/periodic_timer.hpp"
#include "service/remote/thread_cancel.hpp"

namespace ftp {

namespace {

constexpr int no_counter = -1;
// Column indexes into counters; the site type shares the c_other column.
enum counter_index { c_random = 0, c_sequential = 1, c_upload = 2, c_other = 3 };
using counters = std::array<std::uint32_t, 4>;

// Types without a column, such as fresh, are counted against no limit.
int counter_of(int type) {
    switch (type) {
    case sess_man::random: return c_random;
    case sess_man::sequential: return c_sequential;
    case sess_man::upload: return c_upload;
    case sess_man::other:
    case sess_man::site: return c_other;
    default: return no_counter;
    }
}

std::uint32_t sum(const counters& c) { return c[0] + c[1] + c[2] + c[3]; }

// Limits are compared as unsigned counts.
std::uint32_t limit(const ftp_limits& l, ftp_limits::index i) { return static_cast<std::uint32_t>(l[i]); }

// Each thread has its own event to be woken through while waiting for a session.
thread_local platform::event* thread_wait_event = nullptr;

}  // namespace

platform::event& get_thread_wait_event() {
    if (!thread_wait_event) {
        thread_wait_event = new platform::event(false, false);
        // The hook captures this thread's pointer, so the event is deleted and the slot cleared
        // when the thread exits.
        platform::add_thread_exit_hook([ev = thread_wait_event] {
            delete ev;
            thread_wait_event = nullptr;
        });
    }
    return *thread_wait_event;
}

// A group applies to each session type that shares a bit with mask; in_use holds the group's
// totals across all files.
struct sess_man::limit_group {
    counters in_use{};
    std::uint8_t mask = 0;
    ftp_limits limits;
};

// The credential used for types that share a bit with mask; set_credentials removes a new
// credential's bits from older ones before adding it.
struct sess_man::credential {
    std::string user;
    std::string password;
    std::uint8_t mask = 0;
};

// One file path's sessions; a closed record lives in closed_files_ until its last in-use session
// is released.
struct sess_man::resource_t {
    session_list in_use;
    session_list idle;
    std::vector<counters> per_group;  // this file's sessions in use, per limit group
    bool closed = false;
};

struct sess_man::session_rec {
    session_list::iterator file_pos;  // in the owner's in-use or idle list
    session_list::iterator idle_pos;  // in bound_idle_ or unbound_idle_
    bool bound = false;
    session_t session;
    resource_t* owner = nullptr;
    // The type the session was last handed out as; it stays fresh until first hand-out.
    int type = fresh;
    std::uint32_t release_tick = 0;
    bool in_use = false;
    bool parked = false;
    std::uint32_t generation = 0;  // the manager's generation when the session was made
    // Lets the record erase itself from sessions_ without a search.
    std::list<session_rec>::iterator self;
};

sess_man::sess_man() : last_sweep_(platform::tick_count()) {}

sess_man::~sess_man() { stop(); }

void sess_man::set_callbacks(create_callback create, close_callback close, exhausted_callback sequential_exhausted,
                             exhausted_callback upload_exhausted) {
    std::lock_guard guard(lock_);
    create_ = std::move(create);
    close_ = std::move(close);
    sequential_exhausted_ = std::move(sequential_exhausted);
    upload_exhausted_ = std::move(upload_exhausted);
}

void sess_man::set_limits(int mask, const ftp_limits& limits) {
    // A mask of 0 is ignored; a group with the same mask is overwritten, otherwise a new one is
    // added.
    const auto m = static_cast<std::uint8_t>(mask & 0xFF);
    if (m == 0) return;
    std::lock_guard guard(lock_);
    for (limit_group& g : groups_)
        if (g.mask == m) {
            g.limits = limits;
            return;
        }
    groups_.push_back({counters{}, m, limits});
    // Every file's per_group grows with groups_, so index gi means the same group everywhere.
    for (auto& [path, file] : files_) file->per_group.resize(groups_.size());
}

bool sess_man::get_limits(int mask, ftp_limits& out) {
    std::lock_guard guard(lock_);
    for (const limit_group& g : groups_)
        if (g.mask == (mask & 0xFF)) {
            out = g.limits;
            return true;
        }
    return false;
}

bool sess_man::remove_limits(int mask) {
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < groups_.size(); ++i)
        if (groups_[i].mask == (mask & 0xFF)) {
            // The group's column is removed from each open file so later indexes still line up.
            groups_.erase(groups_.begin() + static_cast<std::ptrdiff_t>(i));
            for (auto& [path, file] : files_)
                if (i < file->per_group.size()) file->per_group.erase(file->per_group.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    return false;
}

void sess_man::set_credentials(int mask, const std::string& user, const std::string& password) {
    const auto m = static_cast<std::uint8_t>(mask & 0xFF);
    std::lock_guard guard(lock_);
    for (credential& c : credentials_) {
        // The new mask's bits are removed from earlier credentials. The first credential left with
        // no bits is replaced in place; otherwise the new one is appended. For example, {mask 3}
        // then set 1 leaves {2, 1}; setting 2 next empties and replaces the first.
        if ((c.mask & m) == 0) continue;
        c.mask = static_cast<std::uint8_t>(c.mask & ~m);
        if (c.mask == 0) {
            c = {user, password, m};
            return;
        }
    }
    credentials_.push_back({user, password, m});
}

void sess_man::start_timer() {
    std::lock_guard guard(timer_lock_);
    // A second call does nothing while a timer runs; the timer runs expire_idle with a period of
    // 1000.
    if (!timer_) timer_ = std::make_unique<periodic_timer>(1000, [this] { expire_idle(); });
}

void sess_man::start_timer(work_queue& queue, platform::apc_target service) {
    std::lock_guard guard(timer_lock_);
    if (!timer_) timer_ = std::make_unique<periodic_timer>(1000, [this] { expire_idle(); }, queue, std::move(service));
}

bool sess_man::same_login_locked(int a, int b) const {
    if (a == b) return true;
    // The first credential that shares a bit with either type decides, and it must cover the bits
    // of both. With one credential for bits 1|2, types 1 and 2 share a login; with separate
    // credentials they do not, and types with no credential never match each other.
    const auto m = static_cast<std::uint8_t>((a | b) & 0xFF);
    for (const credential& c : credentials_)
        if (c.mask & m) return (c.mask & m) == m;
    return false;
}

bool sess_man::same_login(int a, int b) {
    std::lock_guard guard(lock_);
    return same_login_locked(a, b);
}

// Checks every group that covers the type. as_if_empty counts nothing in use, which shows whether
// the limits alone refuse. The ask flags are set only when a nonzero limit is reached while
// sequential or upload sessions hold slots, so asking them to give way could help.
bool sess_man::can_open(int type, const resource_t* file, bool& ask_sequential, bool& ask_upload,
                        bool as_if_empty) const {
    const counters zero{};
    for (std::size_t gi = 0; gi < groups_.size(); ++gi) {
        const limit_group& group = groups_[gi];
        if ((group.mask & type) == 0) continue;
        // Without a file record, or with as_if_empty, the file's counters count as zero.
        const counters& f = as_if_empty || !file ? zero : file->per_group[gi];
        const counters& g = as_if_empty ? zero : group.in_use;
        const ftp_limits& l = group.limits;
        if (type == sequential) {
            if (f[c_sequential] >= limit(l, ftp_limits::MaxSequentialSessionsPerFile)) {
                if (limit(l, ftp_limits::MaxSequentialSessionsPerFile) != 0) ask_sequential = true;
                return false;
            }
            if (g[c_sequential] >= limit(l, ftp_limits::MaxSequentialSessions)) {
                if (limit(l, ftp_limits::MaxSequentialSessions) != 0) ask_sequential = true;
                return false;
            }
        } else if (type == random) {
            if (f[c_random] >= limit(l, ftp_limits::MaxRandomSessionsPerFile)) return false;
            if (g[c_random] >= limit(l, ftp_limits::MaxRandomSessions)) return false;
        }
        // A read request counts itself: with MaxReadSessionsPerFile 2 and one random and one
        // sequential session in use, 1 + 1 + 1 > 2 refuses it.
        const std::uint32_t r = (type == sequential || type == random) ? 1 : 0;
        if (r + f[c_random] + f[c_sequential] > limit(l, ftp_limits::MaxReadSessionsPerFile)) {
            if (f[c_sequential] != 0) ask_sequential = true;
            return false;
        }
        // The per-file total must be below the limit before this session is added.
        if (sum(f) >= limit(l, ftp_limits::MaxSessionsPerFile)) {
            if (f[c_sequential] != 0)
                ask_sequential = true;
            else if (f[c_upload] != 0)
                ask_upload = true;
            return false;
        }
        if (r + g[c_random] + g[c_sequential] > limit(l, ftp_limits::MaxReadSessions)) {
            if (g[c_sequential] != 0) ask_sequential = true;
            return false;
        }
        // Sessions still being closed hold their server connection until they are gone.
        const std::uint32_t closing = as_if_empty ? 0 : closing_;
        if (sum(g) + closing >= limit(l, ftp_limits::MaxSessions)) {
            if (g[c_sequential] != 0)
                ask_sequential = true;
            else if (f[c_upload] != 0)
                ask_upload = true;
            return false;
        }
    }
    return true;
}

bool sess_man::can_create(int type, const resource_t& file) const {
    for (std::size_t gi = 0; gi < groups_.size(); ++gi) {
        const limit_group& group = groups_[gi];
        if ((group.mask & type) == 0) continue;
        // A new connection is allowed only while the pool, counting sessions in use plus idle ones
        // of the file or of the group, stays below the pooled limits.
        if (limit(group.limits, ftp_limits::max_pooled_sessions_per_file) <=
            sum(file.per_group[gi]) + static_cast<std::uint32_t>(file.idle.size()))
            return false;
        std::uint32_t idle = 0;
        for (const session_list* l : {&unbound_idle_, &bound_idle_})
            for (const session_rec* s : *l)
                if (s->type & group.mask) ++idle;
        if (limit(group.limits, ftp_limits::max_pooled_sessions) <= sum(group.in_use) + idle) return false;
    }
    return true;
}

// Uses the first credential covering the type and runs create_ with lock_ held. A missing callback
// or a null handle gives nullptr, and the record is stamped with the current generation.
sess_man::session_rec* sess_man::create_session(int type) {
    for (const credential& c : credentials_) {
        if ((c.mask & type) == 0) continue;
        if (!create_) return nullptr;
        const session_t made = create_(c.user, c.password);
        if (!made.handle) return nullptr;
        session_rec& rec = sessions_.emplace_back();
        rec.session = made;
        rec.generation = generation_;
        rec.self = std::prev(sessions_.end());
        return &rec;
    }
    return nullptr;
}

void sess_man::unlink_idle(session_rec* rec) {
    (rec->bound ? bound_idle_ : unbound_idle_).erase(rec->idle_pos);
    if (rec->owner) {
        rec->owner->idle.erase(rec->file_pos);
        rec->owner = nullptr;
    }
}

// Every idle session of the same login, bound to another file or to none, is a connection that
// would otherwise stay open beside a new one: the longest idle is taken over first.
// A parked session is left to its file while a new connection may be opened instead.
sess_man::session_rec* sess_man::take_over(int type) {
    const std::uint32_t now = platform::tick_count();
    // Computed once before the scan; a bound parked session is passed over only while a new
    // connection still fits.
    const bool spare_parked = room_for_connection(type);
    session_rec* found = nullptr;
    std::uint32_t oldest = 0;
    for (const session_list* l : {&unbound_idle_, &bound_idle_})
        for (session_rec* s : *l) {
            if (!same_login_locked(type, s->type) || (s->parked && s->bound && spare_parked)) continue;
            // Unsigned subtraction keeps ages right when the tick count wraps.
            const std::uint32_t age = now - s->release_tick;
            if (!found || age > oldest) {
                found = s;
                oldest = age;
            }
        }
    if (found) unlink_idle(found);
    return found;
}

bool sess_man::room_for_connection(int type) const {
    for (const limit_group& group : groups_) {
        if ((group.mask & type) == 0) continue;
        std::uint32_t idle = 0;
        for (const session_list* l : {&unbound_idle_, &bound_idle_})
            for (const session_rec* s : *l)
                if (s->type & group.mask) ++idle;
        // Idle and closing sessions hold connections too, so all of them count against
        // MaxSessions.
        if (sum(group.in_use) + idle + closing_ >= limit(group.limits, ftp_limits::MaxSessions)) return false;
    }
    return true;
}

void sess_man::count(resource_t& file, int type, int delta) {
    const int c = counter_of(type);
    if (c == no_counter) return;
    for (std::size_t gi = 0; gi < groups_.size(); ++gi) {
        if ((groups_[gi].mask & type) == 0) continue;
        // A delta of -1 wraps to the largest value, and the unsigned addition then subtracts one.
        file.per_group[gi][c] += static_cast<std::uint32_t>(delta);
        groups_[gi].in_use[c] += static_cast<std::uint32_t>(delta);
    }
}

void sess_man::hand_out(session_rec* rec, resource_t& file, int type, session_t& out) {
    rec->in_use = true;
    out = rec->session;
    rec->file_pos = file.in_use.insert(file.in_use.end(), rec);
    rec->type = type;
    rec->owner = &file;
    count(file, type, +1);
}

sess_man::acquisition sess_man::acquire(session_t& out, int type, bool wait, const std::string& path,
                                        const preference& prefer) {
    bool ask_sequential = false, ask_upload = false;
    {
        std::lock_guard guard(lock_);
        // After stop every request is refused, so no new sessions are handed out.
        if (stopped_) return {outcome::refused, nullptr};
        // The first request for a path makes its record, sized to the current groups.
        auto [it, made] = files_.try_emplace(path);
        if (made) {
            it->second = std::make_unique<resource_t>();
            it->second->per_group.resize(groups_.size());
        }
        resource_t& file = *it->second;
        if (can_open(type, &file, ask_sequential, ask_upload, false)) {
            session_rec* found = nullptr;
            const std::uint32_t now = platform::tick_count();
            std::uint32_t youngest = 0;
            int found_rank = 0;
            // A streamed download paused for the read that continues it is not ended for a read it
            // does not serve while a connection of its own may be opened: its reader would start
            // it again, and the server send its bytes twice.
            const bool spare_parked = room_for_connection(type);
            // The most recently released among those the caller ranks highest.
            for (session_rec* s : file.idle) {
                if (!same_login_locked(type, s->type)) continue;
                const int rank = prefer ? prefer(s->session) : 0;
                // With rank 0, a parked sequential session is passed over while a connection of
                // the type's own can still be opened.
                if (rank == 0 && s->parked && s->type == sequential && spare_parked) continue;
                const std::uint32_t age = now - s->release_tick;
                // The highest rank wins; among equal ranks, the most recently released wins.
                if (!found || rank > found_rank || (rank == found_rank && age < youngest)) {
                    found = s;
                    youngest = age;
                    found_rank = rank;
                }
            }
            // The order is: reuse the file's idle session, create while the pool allows, take over
            // another idle session, and only then create beyond the pooled limits.
            if (found)
                unlink_idle(found);
            else if (can_create(type, file))
                found = create_session(type);
            else if (!(found = take_over(type)))
                found = create_session(type);
            // No credential for the type, or the session could not be made: nothing a release
            // would change.
            if (!found) return {outcome::refused, nullptr};
            hand_out(found, file, type, out);
            return {outcome::granted, found};
        }
        // A limit of 0 refuses the request whatever runs: waiting would never end.
        bool unused = false;
        // For example, MaxSessions 0 refuses even with nothing in use, so the request is refused
        // instead of waiting forever.
        if (!can_open(type, &file, unused, unused, true)) return {outcome::refused, nullptr};
        if (wait) {
            platform::event& ev = get_thread_wait_event();
            // The event is reset and registered before lock_ is released, so a release that comes
            // before the caller waits still sets it.
            ev.reset();
            waiters_.push_back(&ev);
        }
    }
    bool refuse = false;
    // The exhausted callbacks run without lock_ held; a missing callback, or one that returns
    // false, turns the wait into a refusal.
    if (ask_sequential) refuse = !(sequential_exhausted_ && sequential_exhausted_(std::u16string_view()));
    if (!refuse && ask_upload) refuse = !(upload_exhausted_ && upload_exhausted_(std::u16string_view()));
    if (refuse) {
        if (wait) forget_waiter(get_thread_wait_event());
        return {outcome::refused, nullptr};
    }
    return {outcome::wait, nullptr};
}

void sess_man::forget_waiter(platform::event& ev) {
    std::lock_guard guard(lock_);
    ev.reset();
    auto it = std::find(waiters_.begin(), waiters_.end(), &ev);
    if (it != waiters_.end()) waiters_.erase(it);
}

sess_man::session_rec* sess_man::acquire_waiting(session_t& out, int type, const std::string& path,
                                                 const preference& prefer) {
    platform::event& cancel = get_thread_cancel_event();
    for (;;) {
        // The cancel event and the gate are checked again before each try, so a wakeup never
        // grants a session to a cancelled thread.
        if (cancel.is_set() || (gate_ && !gate_())) return nullptr;
        const acquisition a = acquire(out, type, true, path, prefer);
        if (a.result == outcome::granted) return a.rec;
        if (a.result == outcome::refused) return nullptr;
        platform::event& wake = get_thread_wait_event();
        // The cancel event first: a cancelled thread stops waiting even when a release came too.
        if (platform::wait_any({&cancel, &wake}, platform::infinite) == 0) {
            forget_waiter(wake);
            return nullptr;
        }
    }
}

void sess_man::drop_record(resource_t* file) {
    auto it = std::find_if(closed_files_.begin(), closed_files_.end(),
                           [file](const std::unique_ptr<resource_t>& p) { return p.get() == file; });
    if (it != closed_files_.end()) closed_files_.erase(it);
}

// rec must be in use; the counters come down before the session is parked or closed.
void sess_man::release(session_rec* rec, bool parked) {
    std::unique_lock lock(lock_);
    resource_t* file = rec->owner;
    rec->in_use = false;
    rec->parked = parked;
    file->in_use.erase(rec->file_pos);
    rec->release_tick = platform::tick_count();
    count(*file, rec->type, -1);
    if (stopped_ || rec->generation != generation_) {
        // Nothing hands sessions out any more, or this one's connection is not to be trusted: it
        // goes at once.
        rec->owner = nullptr;
        // A closed file's record is freed when its last in-use session comes back.
        if (file->closed && file->in_use.empty()) drop_record(file);
        std::vector<session_t> doomed{rec->session};
        sessions_.erase(rec->self);
        // close_outside_lock releases lock_ and takes it again before it returns.
        close_outside_lock(lock, std::move(doomed));
        return;
    }
    if (file->closed) {
        // The file was closed while this session worked for it: the session waits unbound, and
        // the record goes with its last session.
        rec->owner = nullptr;
        rec->bound = false;
        rec->idle_pos = unbound_idle_.insert(unbound_idle_.end(), rec);
        if (file->in_use.empty()) drop_record(file);
    } else {
        rec->file_pos = file->idle.insert(file->idle.end(), rec);
        rec->bound = true;
        rec->idle_pos = bound_idle_.insert(bound_idle_.end(), rec);
    }
    // Every waiter is woken and tries again; those that still do not fit register once more.
    for (platform::event* ev : waiters_) ev->set();
    waiters_.clear();
}

void sess_man::file_closed(const std::string& path) {
    std::lock_guard guard(lock_);
    auto it = files_.find(path);
    if (it == files_.end()) return;
    resource_t* file = it->second.get();
    // Idle sessions of the closed file stay pooled, unbound, for other files of the same login.
    for (session_rec* s : file->idle) {
        bound_idle_.erase(s->idle_pos);
        s->owner = nullptr;
        s->bound = false;
        s->idle_pos = unbound_idle_.insert(unbound_idle_.end(), s);
    }
    file->idle.clear();
    file->closed = true;
    // The record outlives the path entry while sessions in use still point to it as owner.
    if (!file->in_use.empty()) closed_files_.push_back(std::move(it->second));
    files_.erase(it);
}

void sess_man::close_outside_lock(std::unique_lock<std::mutex>& lock, std::vector<session_t> doomed) {
    if (doomed.empty()) return;
    // closing_ makes can_open and room_for_connection count these connections until they are gone.
    closing_ += static_cast<std::uint32_t>(doomed.size());
    // The callback is copied under lock_, so set_callbacks running meanwhile does not change the
    // close already under way.
    close_callback close = close_;
    lock.unlock();
    // Closing may wait for the server's answer to its goodbye: no other thread of the drive waits
    // for that.
    for (const session_t& s : doomed)
        if (close) close(s);
    lock.lock();
    closing_ -= static_cast<std::uint32_t>(doomed.size());
    for (platform::event* ev : waiters_) ev->set();
    waiters_.clear();
}

// Only the first group covering a session's type sets its timeout; sessions whose type no group
// covers never expire.
void sess_man::expire_idle() {
    std::unique_lock lock(lock_);
    if (unbound_idle_.empty() && bound_idle_.empty()) return;
    const std::uint32_t now = platform::tick_count();
    std::vector<session_t> doomed;
    for (session_list* l : {&unbound_idle_, &bound_idle_})
        for (auto it = l->begin(); it != l->end();) {
            // The iterator moves on before unlink_idle can erase the current element.
            session_rec* s = *it++;
            const std::uint32_t age = now - s->release_tick;
            for (const limit_group& g : groups_) {
                if ((g.mask & s->type) == 0) continue;
                if (age > limit(g.limits, ftp_limits::idle_timeout_ms)) {
                    unlink_idle(s);
                    doomed.push_back(s->session);
                    sessions_.erase(s->self);
                }
                break;
            }
        }
    // last_sweep_ advances only on sweeps that found idle sessions.
    last_sweep_ = now;
    close_outside_lock(lock, std::move(doomed));
}

void sess_man::stop() {
    // The sweep ends first (deleting the timer waits for a running one), so nothing else walks
    // the idle lists.
    {
        // The timer is destroyed when this block ends, after timer_lock_ is released.
        std::unique_ptr<periodic_timer> timer;
        {
            std::lock_guard guard(timer_lock_);
            timer = std::move(timer_);
        }
    }
    std::unique_lock lock(lock_);
    // Sessions still in use are closed by release once stopped_ is set.
    stopped_ = true;
    std::vector<session_t> doomed = take_idle();
    // Waiting threads ask again and are refused.
    for (platform::event* ev : waiters_) ev->set();
    waiters_.clear();
    close_outside_lock(lock, std::move(doomed));
}

void sess_man::renew() {
    std::unique_lock lock(lock_);
    // Sessions in use carry the old generation, so release closes them instead of pooling them.
    ++generation_;
    close_outside_lock(lock, take_idle());
}

std::vector<session_t> sess_man::take_idle() {
    std::vector<session_t> doomed;
    for (session_list* l : {&unbound_idle_, &bound_idle_})
        while (!l->empty()) {
            // unlink_idle removes the front element, so each pass moves the loop forward.
            session_rec* s = l->front();
            unlink_idle(s);
            doomed.push_back(s->session);
            sessions_.erase(s->self);
        }
    return doomed;
}

sess_man::counts sess_man::get_counts() {
    std::lock_guard guard(lock_);
    counts c;
    // Sessions in use are counted by their flag, since they sit in no pool-wide list.
    for (const session_rec& s : sessions_) c.in_use += s.in_use ? 1 : 0;
    c.idle_bound = bound_idle_.size();
    c.idle_unbound = unbound_idle_.size();
    c.files = files_.size();
    c.waiters = waiters_.size();
    return c;
}

// Checks that each record's flags, owner and list agree, that per-file counters match what their
// in-use lists hold, and that group totals equal the sum over all files.
bool sess_man::consistent() {
    std::lock_guard guard(lock_);
    std::size_t placed = unbound_idle_.size() + bound_idle_.size();
    std::vector<counters> group_sums(groups_.size());
    std::vector<const resource_t*> all;
    for (const auto& [path, file] : files_) all.push_back(file.get());
    for (const auto& file : closed_files_) all.push_back(file.get());
    for (const resource_t* file : all) {
        placed += file->in_use.size();
        std::vector<counters> mine(groups_.size());
        for (const session_rec* s : file->in_use) {
            if (!s->in_use || s->owner != file) return false;
            const int c = counter_of(s->type);
            for (std::size_t gi = 0; gi < groups_.size(); ++gi)
                if (c != no_counter && (groups_[gi].mask & s->type)) {
                    ++mine[gi][c];
                    ++group_sums[gi][c];
                }
        }
        for (const session_rec* s : file->idle)
            if (s->in_use || s->owner != file || !s->bound) return false;
        if (mine != file->per_group) return false;
        if (file->closed && (!file->idle.empty() || file->in_use.empty())) return false;
    }
    for (const session_rec* s : bound_idle_)
        if (s->in_use || !s->bound || !s->owner) return false;
    for (const session_rec* s : unbound_idle_)
        if (s->in_use || s->bound || s->owner) return false;
    for (std::size_t gi = 0; gi < groups_.size(); ++gi)
        if (group_sums[gi] != groups_[gi].in_use) return false;
    // Each session sits in exactly one list, so the counts must match sessions_.
    return placed == sessions_.size();
}

std::vector<int> sess_man::credential_masks() {
    std::lock_guard guard(lock_);
    std::vector<int> masks;
    for (const credential& c : credentials_) masks.push_back(c.mask);
    return masks;
}

}  // namespace ftp

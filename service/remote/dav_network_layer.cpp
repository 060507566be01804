#include "service/remote/dav_network_layer.hpp"

#include <ne_alloc.h>
#include <ne_request.h>
#include <ne_session.h>
#include <ne_uri.h>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "service/ground/service_log.hpp"
#include "service/remote/dav_propfind.hpp"
#include "service/remote/dav_session_pool.hpp"
#include "service/remote/ipath_resolver.hpp"
#include "service/remote/remote_failure.hpp"
#include "service/remote/remote_path.hpp"
#include "service/remote/thread_cancel.hpp"
#include "service/remote/transfer_op.hpp"
#include "service/remote/transfer_progress.hpp"

namespace {

std::string unescaped(const std::string& escaped) {
    std::unique_ptr<char, decltype(&ne_free)> plain(ne_path_unescape(escaped.c_str()), ne_free);
    return plain ? std::string(plain.get()) : escaped;
}

std::string escaped(const std::string& plain) {
    std::unique_ptr<char, decltype(&ne_free)> e(ne_path_escape(plain.c_str()), ne_free);
    return e.get();
}

bool acceptable_name(const std::u16string& name) {
    if (name.empty() || name == u"." || name == u"..") return false;
    return name.find_first_of(std::u16string_view(u"/\\\0", 3)) == std::u16string::npos;
}

// The site root and the empty path name the whole site, never a thing to delete or move.
bool names_root(const std::string& path) { return path.empty() || path == "/"; }

// The site as the log names it: no credentials.
std::string site_text(const dav_session_pool& pool, ipath_resolver& resolver) {
    std::string site = "http://" + pool.default_host();
    if (pool.port() != 80) site += ":" + std::to_string(pool.port());
    return site + resolver.join_root("/");
}

}  // namespace

network_layer::network_layer(ipath_resolver& resolver, dav_session_pool& pool)
    : resolver_(resolver),
      pool_(pool),
      reach_(
          site_text(pool, resolver),
          [this] { return pool_.answers(resolver_.join_root("/"), server_reach::silence_seconds()); },
          [this] { pool_.close_idle(); }) {
    pool_.set_gate([this] { return reach_.may_ask(); });
}

network_layer::~network_layer() { pool_.set_gate({}); }

void network_layer::set_limiter(std::shared_ptr<bandwidth_limiter> limiter) {
    std::lock_guard guard(limiter_lock_);
    limiter_ = std::move(limiter);
}

std::shared_ptr<bandwidth_limiter> network_layer::limiter() const {
    std::lock_guard guard(limiter_lock_);
    return limiter_;
}

void network_layer::set_owner(std::weak_ptr<inetwork_layer> owner) { owner.reset(); }

platform::event& network_layer::get_cancel_event() { return get_thread_cancel_event(); }

bool network_layer::ask_retry(const dav::attempt& a) {
    if (!a.completed) {
        remote_failure::record(false, a.error);
        if (a.timed_out) reach_.note_silence(a.error);
    } else {
        // A multistatus answer here listed members the server refused to delete or move.
        remote_failure::record(a.status == 207 || remote_failure::http_status_refuses(a.status),
                               std::to_string(a.status) + " " + a.reason);
    }
    inetwork_layer_error_callback* cb = error_cb_.load();
    if (!cb) return false;
    if (!a.completed) {
        if (get_thread_cancel_event().is_set()) return cb->on_cancel();
        return cb->on_error(a.error);
    }
    return cb->on_error(a.reason);
}

bool network_layer::request_with_retry(const char* method, const std::string& full, const dav::header_list& headers,
                                       bool empty_body) {
    dav_session_lease lease(pool_, std::string());
    if (!lease) return false;
    for (;;) {
        dav::attempt a = dav::simple_request(lease.session(), method, full, headers, empty_body);
        if (a.completed) path_room_.learn(full.size(), a.status);
        if (a.ok() && a.status != 207) return true;
        // A multistatus answer to DELETE or MOVE lists the members that failed: not a success.
        if (a.status == 207) a.reason = "some members failed";
        if (!ask_retry(a)) return false;
    }
}

std::int32_t network_layer::test_login() {
    dav_session_lease lease(pool_, std::string());
    if (!lease) return -1;
    const dav::attempt a = dav::propfind_allprop(lease.session(), resolver_.join_root("/"), 1);
    if (a.ok()) return 0;
    if (a.completed && (a.status == 401 || a.status == 407)) return -3;
    return -2;
}

namespace {

// What a listing keeps of a child until the answer is through; the name lies in the listing's
// name store, so a long answer costs little more than its names.
struct kept_child {
    std::uint64_t size;
    std::int64_t modified, created, accessed;
    std::uint32_t name_at;
    std::uint16_t name_length;  // names are at most max_name_bytes long
    bool is_folder;
};

}  // namespace

bool network_layer::list(const std::string& path, ilist_callback* cb) {
    dav_session_lease lease(pool_, std::string());
    if (!lease) return false;
    const std::string full = add_trailing_slash(resolver_.join_root(path));
    const std::string folder = unescaped(full);
    for (;;) {
        std::deque<kept_child> children;  // grows without copying what it holds
        std::u16string names;
        std::optional<std::int64_t> stamp;  // hrefs like "dir/." also name the folder itself
        std::size_t too_long = 0;
        std::string name;
        std::u16string wide;
        const auto take = [&](const dav::resource& r) {
            switch (dav::child_name(r.href_path, folder, name)) {
            case dav::href_kind::folder_itself:
                if (!stamp) stamp = r.last_modified;
                break;
            case dav::href_kind::child:
                if (name.find('\0') != std::string::npos || !resolver_.to_local_into(escaped(name), wide) ||
                    !acceptable_name(wide))
                    break;
                if (name_too_long(wide)) {
                    ++too_long;
                    break;
                }
                children.push_back({r.size, r.last_modified, r.created, r.last_accessed,
                                    static_cast<std::uint32_t>(names.size()), static_cast<std::uint16_t>(wide.size()),
                                    r.is_folder});
                names += wide;
                break;
            case dav::href_kind::foreign: break;
            }
        };
        dav::propfind_attempt a = dav::propfind_listing(lease.session(), full, 1, take, listing_limits_);
        if (a.completed) path_room_.learn(full.size(), a.status);
        if (a.over_limit) {
            // Asking again would fetch the same answer to the same end.
            remote_failure::record(true, listing_limits_.over_text());
            return false;
        }
        if (a.ok() && a.responses == 0) {
            // Every answer holds the folder itself: an empty one is not an empty folder.
            a.status = 502;
            a.reason = "empty multistatus answer";
        }
        if (a.ok()) {
            if (too_long > 0)
                log_event("Listing of \"%s\": %zu entries skipped, their names longer than %zu bytes\r\n",
                          path.c_str(), too_long, max_name_bytes);
            if (stamp) cb->set_folder_stamp(*stamp);
            const std::u16string_view all(names);
            for (const kept_child& c : children)
                cb->on_entry(all.substr(c.name_at, c.name_length), c.is_folder, c.size, nullptr, 0, c.modified,
                             c.created, c.accessed);
            return true;
        }
        if (!ask_retry(a)) return false;
    }
}

bool network_layer::get_folder_stamp(const std::string& path, std::int64_t& stamp) {
    dav_session_lease lease(pool_, std::string());
    if (!lease) return false;
    const std::string full = add_trailing_slash(resolver_.join_root(path));
    for (;;) {
        std::int64_t found = -1;
        const dav::propfind_attempt a = dav::propfind_listing(lease.session(), full, 0, [&](const dav::resource& r) {
            if (found == -1) found = r.last_modified;
        });
        if (a.ok()) {
            if (found == -1) return false;
            stamp = found;
            return true;
        }
        if (!ask_retry(a)) return false;
    }
}

bool network_layer::folder_is_empty(const std::string& path, const std::string& full) {
    dav_session_lease lease(pool_, std::string());
    if (!lease) return false;
    const std::string folder = unescaped(full);
    for (;;) {
        std::size_t delivered = 0, members = 0;
        std::string name;
        dav::propfind_attempt a = dav::propfind_listing(
            lease.session(), full, 1,
            [&](const dav::resource& r) {
                ++delivered;
                if (dav::child_name(r.href_path, folder, name) != dav::href_kind::folder_itself) ++members;
            },
            listing_limits_);
        if (a.ok()) {
            // An answer the layer could not read whole may hide members too.
            if (members == 0 && delivered == a.responses) return true;
            log_event("Folder \"%s\" not deleted: it is not empty on the server\r\n", path.c_str());
            // Asking again gets the same answer until someone empties it on the server.
            remote_failure::record(true, "folder not empty on the server");
            return false;
        }
        if (a.over_limit || !ask_retry(a)) return false;
    }
}

bool network_layer::remove(const std::string& path, bool is_folder) {
    if (names_root(path)) return false;
    std::string full = resolver_.join_root(path);
    if (!is_folder) return request_with_retry("DELETE", full, {}, false);
    // DELETE of a collection takes all its members: only a folder the server shows empty goes,
    // so nothing added there since the drive's last listing is deleted unseen.
    full = add_trailing_slash(full);
    return folder_is_empty(path, full) && request_with_retry("DELETE", full, {}, false);
}

bool network_layer::make_folder(const std::string& path) {
    if (names_root(path)) return false;
    // With the trailing slash: some servers refuse MKCOL of a collection URI without one.
    return request_with_retry("MKCOL", add_trailing_slash(resolver_.join_root(path)), {}, false);
}

bool network_layer::rename(const std::string& old_path, const std::string& new_path, bool is_folder) {
    if (names_root(old_path) || names_root(new_path)) return false;
    const auto [from, to] = move_urls(old_path, new_path, is_folder);
    const std::string destination = destination_of(to);
    // A file rename replaces its target in one step; a folder rename never merges into or
    // replaces an existing folder tree.
    const dav::header_list headers = {{"Destination", destination}, {"Overwrite", is_folder ? "F" : "T"}};
    return request_with_retry("MOVE", from, headers, false);
}

std::pair<std::string, std::string> network_layer::move_urls(const std::string& old_path,
                                                             const std::string& new_path, bool is_folder) {
    std::string from = resolver_.join_root(old_path);
    std::string to = resolver_.join_root(new_path);
    if (is_folder) return {add_trailing_slash(from), add_trailing_slash(to)};
    return {from, to};
}

std::string network_layer::destination_of(const std::string& full) const {
    std::string destination = "http://" + pool_.default_host();
    if (pool_.port() != 80) destination += ":" + std::to_string(pool_.port());
    return destination + full;
}

bool network_layer::create_empty_file(const std::string& path) {
    if (names_root(path)) return false;
    return request_with_retry("PUT", resolver_.join_root(path), {}, true);
}

namespace {

struct upload_state {
    inetwork_layer_callback* source;
    std::uint64_t size;
    std::uint64_t offset = 0;
    std::uint64_t remaining;
    transfer_op* op;
    transfer_progress progress;
    ne_session* session;
    bool refused = false;
};

ssize_t provide_body(void* userdata, char* buffer, size_t buflen) {
    auto* st = static_cast<upload_state*>(userdata);
    if (buflen == 0) {  // rewind before every (re)send of the body
        st->offset = 0;
        st->remaining = st->size;
        st->progress.restart();
        return 0;
    }
    // Cancelled by its user: the request ends here, and the server keeps what it had.
    if (st->op && st->op->cancelled.load()) {
        ne_set_error(st->session, "upload cancelled by its user");
        return -1;
    }
    if (st->size == inetwork_layer::open_size) {
        // Sent chunked: the source says where the file ends.
        const std::int64_t got = st->source->read_some(buffer, buflen, st->offset == 0);
        if (got < 0) {
            st->refused = true;
            ne_set_error(st->session, "upload stopped by its data source");
            return -1;
        }
        st->progress.report(st->offset);
        st->offset += static_cast<std::uint64_t>(got);
        return static_cast<ssize_t>(got);
    }
    const std::size_t chunk = std::size_t(std::min<std::uint64_t>(buflen, st->remaining));
    if (chunk == 0) return 0;
    if (!st->source->read_next(buffer, chunk, st->offset == 0)) {
        st->refused = true;
        ne_set_error(st->session, "upload stopped by its data source");
        return -1;
    }
    st->progress.report(st->offset);
    st->offset += chunk;
    st->remaining -= chunk;
    return static_cast<ssize_t>(chunk);
}

}  // namespace

std::uint64_t network_layer::upload(const std::string& path, std::uint64_t size, transfer_op* op,
                                    inetwork_layer_callback* source) {
    if (!source) source = default_source_.load();
    if (!source || names_root(path)) return 0;
    const std::string full = resolver_.join_root(path);
    std::string host;
    dav_session_lease lease(pool_, host);
    if (!lease) return 0;
    if (hosted_.load()) {
        probe_outcome p;
        while ((p = probe_upload(lease, path, host)) == probe_outcome::switched) {
        }
        if (p == probe_outcome::failed) return 0;
    }
    // A PUT alone: it replaces the file on the server, which keeps the old copy if the upload fails.
    // Its body stops at the user's cancel.
    if (op) op->cancel_ends_transfer = true;
    for (;;) {
        upload_state st{source, size, 0, size, op, transfer_progress(op), lease.session()};
        std::unique_ptr<ne_request, decltype(&ne_request_destroy)> req(
            ne_request_create(lease.session(), "PUT", full.c_str()), ne_request_destroy);
        const bool open = size == open_size;
        ne_set_request_body_provider(req.get(), open ? ne_off_t(-1) : static_cast<ne_off_t>(size), provide_body, &st);
        dav::body_bound bound(req.get(), dav::max_discarded_body);
        dav::attempt a;
        const int rc = ne_request_dispatch(req.get());
        const ne_status* status = ne_get_status(req.get());
        a.status = status->code;
        a.reason = status->reason_phrase ? status->reason_phrase : "";
        a.completed = rc == NE_OK;
        if (!a.completed) {
            a.error = ne_get_error(lease.session());
            a.timed_out = rc == NE_TIMEOUT;
        }
        if (a.ok()) {
            st.progress.finish(open ? st.offset : size);
            return open ? st.offset : size;
        }
        if (st.refused) return 0;  // the source ended the upload; nothing to ask
        if (!ask_retry(a)) return 0;
    }
}

std::string network_layer::redirect_host(const std::string& path) {
    std::lock_guard guard(lock_);
    auto it = redirect_hosts_.find(path);
    return it == redirect_hosts_.end() ? std::string() : it->second;
}

void network_layer::remember_redirect(const std::string& path, const std::string& host) {
    std::lock_guard guard(lock_);
    if (redirect_hosts_.size() > redirect_memory_limit) redirect_hosts_.clear();
    redirect_hosts_[path] = host;
}

// The three ranged reads of the WebDAV layer: into a buffer, into a data sink, and runs of cache
// blocks into a completer.
#include <ne_alloc.h>
#include <ne_uri.h>

#include <cstring>
#include <strings.h>
#include <vector>

#include "service/ground/service_log.hpp"
#include "service/remote/bandwidth_limiter.hpp"
#include "service/remote/dav_network_layer.hpp"
#include "service/remote/dav_session_pool.hpp"
#include "service/remote/ipath_resolver.hpp"
#include "service/remote/remote_path.hpp"
#include "service/remote/transfer_op.hpp"
#include "service/remote/transfer_progress.hpp"

namespace {

// The session key a Location value leads to: its host with its port, the current one for a
// relative location. False for a location the layer cannot follow (another scheme than http).
bool location_target(const dav_session_pool& pool, const std::string& location, std::string& host) {
    // A parse failure, or a URI with a host but no http scheme, leaves ok false and host
    // untouched.
    ne_uri uri{};
    bool ok = false;
    if (ne_uri_parse(location.c_str(), &uri) == 0) {
        // A relative location keeps host as the caller passed it, so the lease stays on its
        // current server.
        if (!uri.scheme && !uri.host) {
            ok = true;  // the same host and port
        } else if (uri.scheme && uri.host && strcasecmp(uri.scheme, "http") == 0) {
            // A port of 0 means the location named none, so the http default 80 is used.
            host = pool.host_key(uri.host, uri.port != 0 ? static_cast<std::int32_t>(uri.port) : 80);
            ok = true;
        }
    }
    ne_uri_free(&uri);
    return ok;
}

}  // namespace

// Loops until a range is done, a redirect is taken or the caller declines a retry; redirects
// belongs to the caller, so max_redirects bounds the whole read, not one attempt.
network_layer::range_outcome network_layer::fetch_range(dav_session_lease& lease, std::string& host, int& redirects,
                                                        const std::string& path, std::uint64_t offset,
                                                        std::uint64_t length, const dav::data_sink& sink,
                                                        const std::function<void(std::uint64_t)>& before_retry,
                                                        transfer_op* op) {
    const std::string full = resolver_.join_root(path);
    for (;;) {
        if (!lease) return range_outcome::failed;
        dav::get_attempt a = dav::ranged_get(lease.session(), full, offset, length, sink);
        // Only a completed 301 with a Location is followed; other redirect statuses go to the
        // retry path below.
        if (a.completed && a.status == 301 && !a.location.empty()) {
            if (++redirects > max_redirects) return range_outcome::failed;
            if (!location_target(pool_, a.location, host)) {
                // Another attempt would end the same way: no question.
                log_event("Redirect of \"%s\" not followed: the drive cannot reach \"%.200s\"\r\n", path.c_str(),
                          a.location.c_str());
                return range_outcome::failed;
            }
            // The redirect is remembered for later reads of the path, and the lease moves to the
            // new server; the caller restarts its own state before calling again.
            remember_redirect(path, host);
            lease.switch_to(host);
            return range_outcome::redirected;
        }
        // A receiver that refused data on purpose marks its record: the answer is then judged by
        // its status alone.
        if (a.refused && op && op->abort.load() && a.status >= 200 && a.status < 300) return range_outcome::done;
        // A 2xx answer whose range does not match the request is not done: it is relabelled 416 so
        // the retry prompt shows why.
        if (a.ok() && !a.bad_range) return range_outcome::done;
        if (a.bad_range) {
            a.status = 416;
            a.reason = "server did not answer with the requested byte range";
        }
        if (!ask_retry(a)) return range_outcome::failed;
        // Tells the caller how many bytes arrived, so it can discard the partial data before the
        // range is asked for again.
        before_retry(a.received);
    }
}

std::uint64_t network_layer::read_to_buffer(const std::string& path, std::uint64_t offset, std::uint64_t length,
                                            char* buffer) {
    // A zero length returns at once without taking a session.
    if (length == 0) return 0;
    scoped_thread_limiter throttle(limiter());
    std::string host = redirect_host(path);
    dav_session_lease lease(pool_, host);
    int redirects = 0;
    for (;;) {
        std::uint64_t got = 0;
        // Each block lands after the previous one; resetting got on a retry makes the next attempt
        // overwrite from the buffer start.
        const dav::data_sink sink = [&](const char* data, std::size_t n) {
            std::memcpy(buffer + got, data, n);
            got += n;
            return true;
        };
        switch (fetch_range(lease, host, redirects, path, offset, length, sink, [&](std::uint64_t) { got = 0; },
                            nullptr)) {
        case range_outcome::done: return got;
        case range_outcome::redirected: continue;
        // Failure reports 0 bytes even when some already reached the buffer.
        case range_outcome::failed: return 0;
        }
    }
}

std::uint64_t network_layer::read_to_callback(const std::string& path, std::uint64_t offset, std::uint64_t length,
                                              transfer_op* op, inetwork_layer_read_callback* receiver) {
    std::uint64_t result = 0;
    if (length > 0) {
        scoped_thread_limiter throttle(limiter());
        std::string host = redirect_host(path);
        dav_session_lease lease(pool_, host);
        int redirects = 0;
        for (bool again = true; again;) {
            again = false;
            std::uint64_t delivered = 0;
            transfer_progress progress(op);
            const dav::data_sink sink = [&](const char* data, std::size_t n) {
                // Progress is reported with the bytes delivered before this block; a receiver that
                // returns false refuses the rest of the answer.
                progress.report(delivered);
                if (!receiver->on_data(data, n, false)) return false;
                delivered += n;
                return true;
            };
            const auto restart = [&](std::uint64_t received) {
                // Only when bytes were received is the receiver sent an empty call with the third
                // argument true, the same call that ends a done range.
                if (received > 0) receiver->on_data(nullptr, 0, true);
                delivered = 0;
            };
            switch (fetch_range(lease, host, redirects, path, offset, length, sink, restart, op)) {
            case range_outcome::done:
                receiver->on_data(nullptr, 0, true);
                result = delivered;
                break;
            case range_outcome::redirected: again = true; break;
            case range_outcome::failed: break;
            }
        }
    }
    // op->length holds the bytes delivered, 0 on failure or zero length.
    if (op) op->length = result;
    return result;
}

bool network_layer::read_blocks(const std::string& path, std::uint32_t base_block, const std::uint16_t* blocks,
                                std::uint32_t count, std::uint64_t file_size, iread_completer* completer) {
    if (count == 0) return true;
    // Each run is one contiguous ranged GET covering consecutive cache blocks.
    const std::vector<block_run> runs = block_runs(base_block, blocks, count, file_size);

    scoped_thread_limiter throttle(limiter());
    std::string host = redirect_host(path);
    dav_session_lease lease(pool_, host);
    // Without a session nothing is delivered and the read fails before any run starts.
    if (!lease) return false;
    int redirects = 0;
    for (std::size_t r = 0; r < runs.size();) {
        // Each run, including one restarted after a redirect, opens with the run_starts marker.
        completer->on_block_data(nullptr, iread_completer::run_starts);
        std::uint64_t got = 0;
        const dav::data_sink sink = [&](const char* data, std::size_t n) {
            completer->on_block_data(data, static_cast<std::uint32_t>(n));
            got += n;
            return true;
        };
        const auto restart = [&](std::uint64_t received) {
            // An empty call drops what the completer got of this run before the retry resends it.
            if (received > 0) completer->on_block_data(nullptr, 0);
            got = 0;
        };
        switch (fetch_range(lease, host, redirects, path, runs[r].offset, runs[r].length, sink, restart, nullptr)) {
        case range_outcome::done:
            // A run answered with fewer bytes than asked for is closed by an empty call.
            if (got < runs[r].length) completer->on_block_data(nullptr, 0);
            ++r;
            break;
        case range_outcome::redirected:
            completer->on_block_data(nullptr, 0);
            // After a redirect the lease serves another host, so every run is read again from the
            // first.
            r = 0;
            break;
        // Runs read before a failure stay delivered; the caller only learns false.
        case range_outcome::failed: return false;
        }
    }
    return true;
}

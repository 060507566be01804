// The data transfers of the FTP layer: ranged reads into a sink, a buffer or a block completer,
// and whole-file uploads.
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "service/remote/ftp_network_layer.hpp"
#include "service/remote/ftp_receive_relay.hpp"
#include "service/remote/remote_path.hpp"
#include "service/remote/transfer_op.hpp"
#include "service/remote/transfer_progress.hpp"

namespace ftp {

namespace {

struct upload_context {
    inetwork_layer_callback* source;
    std::uint64_t remaining;
    std::uint64_t sent = 0;
    transfer_progress progress;
};

std::size_t upload_reader(char* buffer, std::size_t size, std::size_t items, void* context) {
    auto* c = static_cast<upload_context*>(context);
    c->progress.report(c->sent);
    std::size_t n = size * items;
    if (c->remaining == inetwork_layer::open_size) {
        // The source says where the file ends.
        const std::int64_t got = c->source->read_some(buffer, n, c->sent == 0);
        if (got < 0) return CURL_READFUNC_ABORT;
        c->sent += static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    }
    if (c->remaining < n) n = static_cast<std::size_t>(c->remaining);
    if (n == 0) return 0;  // the end of the file; an empty file has no source to ask
    if (!c->source->read_next(buffer, n, c->sent == 0)) return CURL_READFUNC_ABORT;
    c->remaining -= n;
    c->sent += n;
    return n;
}

}  // namespace

ftp_network_layer::range_result ftp_network_layer::read_range(const std::string& path, std::uint64_t offset,
                                                              std::uint64_t length, int type, const data_sink& deliver,
                                                              const std::function<void(std::uint64_t)>& restart,
                                                              transfer_op* op, const std::function<bool()>& idle) {
    range_result result;
    if (length == 0 || !safe_command_path(path)) return result;
    // Known before the first read, so every read of a file names it by the same URL.
    discover_home();
    const std::string url = transfer_url(path);
    // A session whose download of this file stands where this read starts (or a little before)
    // reads on, no command sent; any other idle session of the file is still logged in.
    session_lease lease(sessions_, type, path,
                        [&](const session_t& s) { return curl_session::from(s)->stream_rank(url, offset); });
    if (!lease) return result;
    curl_session& s = *curl_session::from(lease.session());
    for (bool first = true;; first = false) {
        if (!first) restart(result.bytes);
        const curl_session::stream_result got = s.read_stream(url, offset, length, deliver, idle);
        result.bytes = got.bytes;
        if (got.code == CURLE_OK && got.bytes == length) {
            result.complete = true;
            break;
        }
        // A receiver that refused data on purpose marked its record: nothing to ask.
        if (got.code != CURLE_OK && op && op->abort.load()) break;
        // A file that ended before the range did is asked about as "no error".
        if (!ask_retry(got.code)) break;
    }
    // The download stays open, paused, for the read that continues it.
    if (s.stream_open()) lease.park();
    return result;
}

std::uint64_t ftp_network_layer::read_to_buffer(const std::string& path, std::uint64_t offset, std::uint64_t length,
                                                char* buffer) {
    std::uint64_t got = 0;
    const data_sink deliver = [&](const char* data, std::size_t n) {
        std::memcpy(buffer + got, data, n);
        got += n;
        return true;
    };
    return read_range(path, offset, length, sess_man::random, deliver, [&](std::uint64_t) { got = 0; }, nullptr).bytes;
}

std::uint64_t ftp_network_layer::read_to_callback(const std::string& path, std::uint64_t offset,
                                                  std::uint64_t length, transfer_op* op,
                                                  inetwork_layer_read_callback* sink) {
    // A long read receives on a thread of its own while this one stores what arrived.
    if (length > receive_relay::ring_bytes) {
        std::uint64_t got = 0;
        receive_relay relay(*sink);
        if (relay.run([&](inetwork_layer_read_callback& near) { got = receive_to_callback(path, offset, length, op, &near); }))
            return got;
    }
    return receive_to_callback(path, offset, length, op, sink);
}

std::uint64_t ftp_network_layer::receive_to_callback(const std::string& path, std::uint64_t offset,
                                                     std::uint64_t length, transfer_op* op,
                                                     inetwork_layer_read_callback* sink) {
    std::uint64_t delivered = 0;
    std::uint64_t piece_start = 0;
    transfer_progress progress(op);
    // The library hands a download over 16 KiB at a time whatever its buffer, and each sink call
    // locks and may wake a reader: the bytes go on in pieces of up to gather_bytes instead, and
    // whatever is gathered goes on before waiting for more from the network.
    const std::size_t gather_size = static_cast<std::size_t>(std::min<std::uint64_t>(gather_bytes, length));
    const auto gathered = std::make_unique_for_overwrite<char[]>(gather_size);
    std::size_t held = 0;
    const auto flush = [&] {
        const std::size_t n = std::exchange(held, 0);
        if (n == 0) return true;
        if (!sink->on_data(gathered.get(), n, false)) return false;
        delivered += n;
        return true;
    };
    const data_sink deliver = [&](const char* data, std::size_t n) {
        progress.report(delivered + held);
        while (n > 0) {
            if (held == 0 && n >= gather_size) {
                if (!sink->on_data(data, n, false)) return false;
                delivered += n;
                return true;
            }
            const std::size_t part = std::min(n, gather_size - held);
            std::memcpy(gathered.get() + held, data, part);
            held += part;
            data += part;
            n -= part;
            if (held == gather_size && !flush()) return false;
        }
        return true;
    };
    const auto restart = [&](std::uint64_t received) {
        // The sink sees every byte received before the stream failed, as it would ungathered.
        flush();
        if (received > 0) sink->on_data(nullptr, 0, true);
        delivered = piece_start;
    };
    // Piece by piece, each no larger than the sink takes at once: while the sink waits for room
    // the session is back with the manager (its download paused), so a session limit is never
    // held by a reader that does not read.
    bool complete = false;
    while (delivered < length) {
        const std::uint64_t room = sink->room();
        if (room == 0) {
            if (!sink->wait_for_room()) break;
            continue;
        }
        piece_start = delivered;
        const std::uint64_t piece = std::min(room, length - delivered);
        const range_result r =
            read_range(path, offset + delivered, piece, sess_man::sequential, deliver, restart, op, flush);
        // What a failed piece received still reaches the sink, as its bytes would have at once.
        if (!flush() || !r.complete) break;
        complete = delivered == length;
    }
    if (complete) sink->on_data(nullptr, 0, true);
    if (op) op->length = delivered;
    return delivered;
}

bool ftp_network_layer::read_blocks(const std::string& path, std::uint32_t base_block, const std::uint16_t* blocks,
                                    std::uint32_t count, std::uint64_t file_size, iread_completer* completer) {
    if (count == 0) return true;
    if (!safe_command_path(path)) return false;
    const std::vector<block_run> runs = block_runs(base_block, blocks, count, file_size);
    for (const block_run& r : runs) {
        completer->on_block_data(nullptr, iread_completer::run_starts);
        const data_sink deliver = [&](const char* data, std::size_t n) {
            completer->on_block_data(data, static_cast<std::uint32_t>(n));
            return true;
        };
        const auto restart = [&](std::uint64_t received) {
            if (received > 0) completer->on_block_data(nullptr, 0);
        };
        const range_result got = read_range(path, r.offset, r.length, sess_man::random, deliver, restart, nullptr);
        if (!got.complete) {
            if (got.bytes > 0) completer->on_block_data(nullptr, 0);
            return false;
        }
    }
    return true;
}

std::uint64_t ftp_network_layer::upload(const std::string& path, std::uint64_t size, transfer_op* op,
                                        inetwork_layer_callback* source) {
    // Only a whole file counts: a short upload is a failure, never a success of fewer bytes.
    if (!source) return 0;
    std::uint64_t sent = 0;
    return store(path, size, op, source, &sent) ? sent : 0;
}

bool ftp_network_layer::create_empty_file(const std::string& path) {
    return store(path, 0, nullptr, nullptr, nullptr);
}

bool ftp_network_layer::store(const std::string& path, std::uint64_t size, transfer_op* op,
                              inetwork_layer_callback* source, std::uint64_t* sent) {
    if (path.empty() || path == "/" || !safe_command_path(path)) return false;
    const bool open = size == open_size;
    discover_home();
    session_lease lease(sessions_, sess_man::upload, path);
    if (!lease) return false;
    curl_session& s = *curl_session::from(lease.session());
    s.reset_operation_options();
    const std::string url = transfer_url(path);
    s.name_files_whole(url);
    // The transfer's waits watch the thread's cancel event, which the user's cancel sets.
    if (op) op->cancel_ends_transfer = true;
    upload_context context{source, size, 0, transfer_progress(op)};
    curl_easy_setopt(s.easy(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(s.easy(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(s.easy(), CURLOPT_READFUNCTION, &upload_reader);
    curl_easy_setopt(s.easy(), CURLOPT_READDATA, &context);
    curl_easy_setopt(s.easy(), CURLOPT_INFILESIZE_LARGE, open ? curl_off_t(-1) : static_cast<curl_off_t>(size));
    reply_tap tap;
    tap.attach(s);
    bool ok = false;
    for (;;) {
        context = upload_context{source, size, 0, transfer_progress(op)};
        context.progress.restart();
        tap.line.clear();
        const CURLcode rc = s.perform();
        if (rc == CURLE_OK && (open || context.sent == size)) {
            if (sent) *sent = context.sent;
            context.progress.finish(context.sent);
            ok = true;
            break;
        }
        note_failure(s, rc, &tap);
        if (!ask_retry(rc)) break;
    }
    s.reset_operation_options();
    return ok;
}

}  // namespace ftp

/*
 * Stands in for a remote server, keeping every file and folder as a node in nodes_, keyed by full
 * path and guarded by lock_. Each server operation first passes begin, which counts the call and
 * can make it fail, so tests script failures with fail_next, refuse_next and hold_next. Uploads,
 * streamed reads and block reads add knobs and waits: a gate that holds uploads at their first
 * chunk, a byte threshold that pauses streams, and one-shot restarts of block runs. Listings can
 * run a one-shot hook.
 */
#include "service/cache/tests/fake_network_layer.hpp"

#include "service/remote/remote_failure.hpp"
#include "service/remote/thread_cancel.hpp"

#include <algorithm>

namespace filesys::testing {

namespace {

// One unit per byte, so only ASCII names come through intact.
std::u16string widen(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

} // namespace

// Cuts at the last slash: /a/b gives /a, and /a gives / because the slash is at 0. A path without
// a slash comes back whole.
std::string fake_network_layer::parent_of(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

void fake_network_layer::put_file(const std::string& path, const std::string& data, int64_t mtime)
{
    std::lock_guard guard(lock_);
    // Replaces any node already at path, whether folder or file.
    nodes_[path] = node{false, data, mtime};
}

void fake_network_layer::put_folder(const std::string& path)
{
    std::lock_guard guard(lock_);
    nodes_[path] = node{true, {}, 1000};
}

void fake_network_layer::erase(const std::string& path)
{
    std::lock_guard guard(lock_);
    nodes_.erase(path);
}

bool fake_network_layer::exists(const std::string& path) const
{
    std::lock_guard guard(lock_);
    return nodes_.count(path) > 0;
}

std::string fake_network_layer::content(const std::string& path) const
{
    std::lock_guard guard(lock_);
    auto it = nodes_.find(path);
    return it == nodes_.end() ? std::string() : it->second.data;
}

bool fake_network_layer::is_folder(const std::string& path) const
{
    std::lock_guard guard(lock_);
    auto it = nodes_.find(path);
    return it != nodes_.end() && it->second.folder;
}

void fake_network_layer::announce_size(const std::string& path, std::uint64_t size)
{
    std::lock_guard guard(lock_);
    announced_[path] = size;
}

void fake_network_layer::add_raw_listing_name(const std::string& folder, std::u16string name)
{
    std::lock_guard guard(lock_);
    raw_names_[folder].push_back(std::move(name));
}

// Sets the count rather than adding to it; each matching call that begin sees uses up one.
void fake_network_layer::fail_next(op o, unsigned n)
{
    std::lock_guard guard(lock_);
    fail_[o] = n;
}

void fake_network_layer::hold_next(op o, unsigned n)
{
    std::lock_guard guard(lock_);
    held_[o] = n;
}

void fake_network_layer::refuse_next(op o, unsigned n, std::string text)
{
    std::lock_guard guard(lock_);
    refuse_[o] = n;
    refusal_text_[o] = std::move(text);
}

// Every call is counted, failed or not. The checks run in a fixed order: a down link first, then
// refusals, then timeouts, then held calls, and only the first that applies is used up. E.g. after
// fail_next(op_list, 2), two lists fail with a timeout and the third goes through.
bool fake_network_layer::begin(op o)
{
    counts_[o].fetch_add(1);
    if (down_) {
        remote_failure::record(false, "Couldn't connect to server");
        return false;
    }
    std::lock_guard guard(lock_);
    if (refuse_[o] > 0) {
        --refuse_[o];
        remote_failure::record(true, refusal_text_[o]);
        return false;
    }
    if (fail_[o] > 0) {
        --fail_[o];
        remote_failure::record(false, "Timeout was reached");
        return false;
    }
    if (held_[o] > 0) {
        --held_[o];
        remote_failure::record_not_asked("the server does not answer");
        return false;
    }
    return true;
}

void fake_network_layer::close_upload_gate()
{
    std::lock_guard guard(lock_);
    gate_closed_ = true;
}

void fake_network_layer::open_upload_gate()
{
    {
        std::lock_guard guard(lock_);
        gate_closed_ = false;
    }
    // Notified after the flag is cleared under the lock; uploads waiting in upload and callers
    // waiting on held counts share this condition variable.
    gate_cv_.notify_all();
}

// Runs once, because list swaps it out before calling it.
void fake_network_layer::on_next_listing(std::function<void()> hook)
{
    std::lock_guard guard(lock_);
    listing_hook_ = std::move(hook);
}

// Returns as soon as an upload sits at its first chunk; upload notifies gate_cv_ when it arrives
// there.
void fake_network_layer::wait_upload_held()
{
    std::unique_lock guard(lock_);
    gate_cv_.wait(guard, [&] { return uploads_held_ > 0; });
}

// Like wait_upload_held, but waits for count uploads at once and gives up after limit; returns
// whether the count was reached.
bool fake_network_layer::wait_uploads_held(unsigned count, std::chrono::milliseconds limit)
{
    std::unique_lock guard(lock_);
    return gate_cv_.wait_for(guard, limit, [&] { return uploads_held_ >= count; });
}

unsigned fake_network_layer::uploads_held() const
{
    std::lock_guard guard(lock_);
    return uploads_held_;
}

bool fake_network_layer::list(const std::string& path, ilist_callback* cb)
{
    if (!begin(op_list))
        return false;
    std::vector<std::pair<std::string, node>> kids;
    std::vector<std::uint64_t> sizes;
    std::vector<std::u16string> raw;
    std::function<void()> hook;
    {
        // Children, sizes and raw names are snapshotted under the lock, so nodes a hook adds or
        // removes show only in later listings.
        std::lock_guard guard(lock_);
        auto it = nodes_.find(path);
        if (it == nodes_.end() || !it->second.folder)
            return false;
        // Only direct children match. For /a the prefix is /a/, so /a/b is listed and /a/b/c is
        // not. An announced size replaces the data length.
        std::string prefix = path == "/" ? "/" : path + "/";
        for (auto& [p, n] : nodes_)
            if (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0 &&
                p.find('/', prefix.size()) == std::string::npos) {
                kids.emplace_back(p.substr(prefix.size()), n);
                auto a = announced_.find(p);
                sizes.push_back(a != announced_.end() ? a->second : n.data.size());
            }
        raw = raw_names_[path];
        hook.swap(listing_hook_);
    }
    // Called with lock_ released, so the hook may call this layer's locking methods.
    if (hook)
        hook();
    if (hides_dot_names)
        cb->hidden_names_left_out();
    cb->reserve(-1);
    for (std::size_t i = 0; i < kids.size(); ++i) {
        const auto& [name, n] = kids[i];
        if (hides_dot_names && name.starts_with('.'))
            continue;
        cb->on_entry(widen(name), n.folder, sizes[i], nullptr, 0, n.mtime, n.mtime, n.mtime);
    }
    // Raw names go out after the real children as files of size 1 and time 1000, and
    // hides_dot_names never filters them.
    for (auto& name : raw)
        cb->on_entry(name, false, 1, nullptr, 0, 1000, 1000, 1000);
    return true;
}

// While held, read_to_callback waits before each chunk once it has sent bytes or more; with 0,
// nothing is sent until release_streams.
void fake_network_layer::hold_streams_after(std::uint64_t bytes)
{
    std::lock_guard hold(stream_hold_lock_);
    stream_hold_after_ = bytes;
    streams_held_ = true;
}

void fake_network_layer::release_streams()
{
    {
        std::lock_guard hold(stream_hold_lock_);
        streams_held_ = false;
    }
    stream_hold_cv_.notify_all();
}

// Copies the wanted range under lock_, then feeds it to sink in stream_chunk pieces without
// holding that lock. If sink refuses a piece, the bytes sent before it are returned and no final
// call is made; otherwise a final on_data with true marks the end. An offset at or past the end
// returns 0 without calling sink.
std::uint64_t fake_network_layer::read_to_callback(const std::string& path, std::uint64_t offset,
                                                   std::uint64_t length, transfer_op*,
                                                   inetwork_layer_read_callback* sink)
{
    if (!begin(op_stream))
        return 0;
    std::string bytes;
    {
        std::lock_guard guard(lock_);
        auto it = nodes_.find(path);
        if (it == nodes_.end() || it->second.folder || offset >= it->second.data.size())
            return 0;
        bytes = it->second.data.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    }
    std::uint64_t sent = 0;
    for (std::size_t at = 0; at < bytes.size(); at += stream_chunk) {
        {
            std::unique_lock hold(stream_hold_lock_);
            stream_hold_cv_.wait(hold, [&] { return !streams_held_ || sent < stream_hold_after_; });
        }
        const std::size_t n = std::min(stream_chunk, bytes.size() - at);
        if (!sink->on_data(bytes.data() + at, n, false))
            return sent;
        sent += n;
    }
    sink->on_data(nullptr, 0, true);
    return sent;
}

std::uint64_t fake_network_layer::read_to_buffer(const std::string& path, std::uint64_t offset,
                                                 std::uint64_t length, char* buffer)
{
    if (!begin(op_read))
        return 0;
    std::lock_guard guard(lock_);
    auto it = nodes_.find(path);
    if (it == nodes_.end() || it->second.folder || offset >= it->second.data.size())
        return 0;
    std::uint64_t n = std::min<std::uint64_t>(length, it->second.data.size() - offset);
    std::copy_n(it->second.data.data() + offset, n, buffer);
    return n;
}

// A size equal to open_size means the length is unknown: read_some is called until it yields 0,
// and the bytes sent are returned. Otherwise read_next fills exactly size bytes and size is
// returned. The stored file changes only at the end, with time 2000.
std::uint64_t fake_network_layer::upload(const std::string& path, std::uint64_t size, transfer_op*,
                                         inetwork_layer_callback* source)
{
    if (!begin(op_upload))
        return 0;
    // Polls the thread's cancel event while uploads_wait_for_session stays set; if the event
    // fires, the upload returns 0.
    while (uploads_wait_for_session)
        if (get_cancel_event().wait(1))
            return 0;
    // Empties the stored file before any data is read.
    if (truncate_at_upload) {
        std::lock_guard guard(lock_);
        nodes_[path] = node{false, {}, 2000};
    }
    std::string data;
    std::vector<char> chunk(upload_chunk);
    bool first = true;
    bool resent = false;
    const bool open = size == open_size;
    // A server that writes in place keeps what a failed upload sent under the file's name.
    auto fail = [&] {
        // With keeps_old_copy unset, the partial data replaces the file. If no data had arrived,
        // fail changes nothing further.
        if (!keeps_old_copy && !data.empty()) {
            std::lock_guard guard(lock_);
            nodes_[path] = node{false, data, 2000};
        }
        return std::uint64_t{0};
    };
    while (open || data.size() < size) {
        // Once the data reaches resend_upload_after bytes, this happens a single time: what
        // arrived is dropped and the upload starts over with first set again. The source sees
        // first once more, and the upload stops at the gate a second time.
        if (!resent && resend_upload_after > 0 && data.size() >= resend_upload_after) {
            resent = true;
            data.clear();
            first = true;
        }
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - data.size()));
        if (open) {
            const std::int64_t got = source->read_some(chunk.data(), n, first);
            if (got < 0)
                return fail();
            if (got == 0)
                break;
            n = static_cast<std::size_t>(got);
        } else if (!source->read_next(chunk.data(), n, first)) {
            return fail();
        }
        data.append(chunk.data(), n);
        if (const unsigned pause = upload_chunk_pause_us)
            std::this_thread::sleep_for(std::chrono::microseconds(pause));
        // Only the first chunk of each pass stops here: it counts itself held, wakes waiters, and
        // waits until the gate is open.
        if (first) {
            std::unique_lock guard(lock_);
            ++uploads_held_;
            gate_cv_.notify_all();
            gate_cv_.wait(guard, [&] { return !gate_closed_; });
            --uploads_held_;
        }
        first = false;
    }
    // A link that went down during the transfer fails it, even after all data arrived.
    if (down_)
        return fail();
    std::lock_guard guard(lock_);
    const std::uint64_t sent = data.size();
    nodes_[path] = node{false, std::move(data), 2000};
    return open ? sent : size;
}

bool fake_network_layer::remove(const std::string& path, bool)
{
    if (!begin(op_remove))
        return false;
    std::lock_guard guard(lock_);
    // True only if a node was there. The flag is ignored, and nodes below a removed folder stay.
    return nodes_.erase(path) > 0;
}

bool fake_network_layer::make_folder(const std::string& path)
{
    if (!begin(op_make_folder))
        return false;
    std::lock_guard guard(lock_);
    // Fails if path exists or its parent is missing, e.g. /a/b needs /a.
    if (nodes_.count(path) || !nodes_.count(parent_of(path)))
        return false;
    nodes_[path] = node{true, {}, 1000};
    return true;
}

bool fake_network_layer::rename(const std::string& old_path, const std::string& new_path, bool)
{
    if (!begin(op_rename))
        return false;
    std::lock_guard guard(lock_);
    auto it = nodes_.find(old_path);
    if (it == nodes_.end())
        return false;
    // Move the entry and everything below it.
    std::map<std::string, node> moved;
    for (auto i = nodes_.begin(); i != nodes_.end();) {
        // Matches old_path itself and paths under old_path/, so renaming /a moves /a/b but not
        // /ab.
        if (i->first == old_path || i->first.compare(0, old_path.size() + 1, old_path + "/") == 0) {
            moved[new_path + i->first.substr(old_path.size())] = std::move(i->second);
            i = nodes_.erase(i);
        } else {
            ++i;
        }
    }
    // Inserting only after the walk keeps moved nodes from being met again, and it replaces
    // whatever sat at the new paths.
    for (auto& [p, n] : moved)
        nodes_[p] = std::move(n);
    return true;
}

bool fake_network_layer::create_empty_file(const std::string& path)
{
    if (!begin(op_create_empty))
        return false;
    std::lock_guard guard(lock_);
    // Replaces any existing node with an empty file.
    nodes_[path] = node{false, {}, 2000};
    return true;
}

std::vector<std::string> fake_network_layer::block_ranges() const
{
    std::lock_guard guard(lock_);
    return block_ranges_;
}

// blocks holds 65536-byte block indices relative to base. Consecutive indices form a run, and each
// run is logged as an inclusive byte range and opened with a run_starts call. E.g. base 0 with
// blocks {1,2,5} gives 65536-196607 and 327680-393215, the last clipped to size. Bytes go to
// completer's read-callback side when blocks_through_read_callback is set and completer has one,
// otherwise to on_block_data.
bool fake_network_layer::read_blocks(const std::string& path, std::uint32_t base, const std::uint16_t* blocks,
                                     std::uint32_t count, std::uint64_t size, iread_completer* completer)
{
    if (!begin(op_blocks))
        return false;
    std::string bytes;
    {
        std::lock_guard guard(lock_);
        auto it = nodes_.find(path);
        if (it == nodes_.end() || it->second.folder)
            return false;
        bytes = it->second.data;
    }
    auto* sink = blocks_through_read_callback ? dynamic_cast<inetwork_layer_read_callback*>(completer) : nullptr;
    auto deliver = [&](const char* data, std::size_t n) {
        // A refusal from sink ends the read with false unless ignore_sink_refusal is set.
        if (sink)
            return sink->on_data(data, n, false) || ignore_sink_refusal;
        completer->on_block_data(data, static_cast<std::uint32_t>(n));
        return true;
    };
    constexpr std::uint64_t block = 65536;
    // exchange consumes each one-shot knob, so only this call sees it.
    std::size_t restart_after = restart_block_run_after.exchange(0);
    bool restart_list = restart_block_list_after_first_run.exchange(false);
    for (std::uint32_t i = 0; i < count;) {
        // After the first run, announces a run, sends an empty block and starts the whole list
        // over, so the first run is sent twice.
        if (restart_list && i > 0) {
            // The run is announced, the server sends it elsewhere, the list starts over.
            restart_list = false;
            completer->on_block_data(nullptr, iread_completer::run_starts);
            completer->on_block_data(nullptr, 0);
            i = 0;
        }
        std::uint32_t j = i + 1;
        while (j < count && blocks[j] == blocks[j - 1] + 1)
            ++j;
        const std::uint64_t from = (std::uint64_t{base} + blocks[i]) * block;
        const std::uint64_t to = std::min((std::uint64_t{base} + blocks[j - 1] + 1) * block, size);
        {
            std::lock_guard guard(lock_);
            block_ranges_.push_back(std::to_string(from) + "-" + std::to_string(to - 1));
        }
        completer->on_block_data(nullptr, iread_completer::run_starts);
        // With ignore_block_range_end set, bytes go out up to the end of the data, past the run.
        const std::uint64_t end = ignore_block_range_end ? bytes.size() : std::min<std::uint64_t>(to, bytes.size());
        for (std::uint64_t at = from; at < end;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(stream_chunk, end - at));
            // Pieces are capped at restart_after until the restart, so the cut falls exactly that
            // many bytes into the run.
            if (restart_after > 0)
                n = std::min(n, restart_after);
            if (!deliver(bytes.data() + at, n))
                return false;
            at += n;
            // Sends an empty block and rewinds to the run's start, so the run's bytes are sent
            // again.
            if (restart_after > 0 && at - from >= restart_after) {
                restart_after = 0;
                completer->on_block_data(nullptr, 0);
                at = from;
            }
        }
        i = j;
    }
    return true;
}

// The calling thread's cancel event, which upload polls while waiting for a session.
platform::event& fake_network_layer::get_cancel_event()
{
    return get_thread_cancel_event();
}

} // namespace filesys::testing

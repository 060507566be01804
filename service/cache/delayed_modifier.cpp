#include "service/cache/delayed_modifier.hpp"

#include "service/cache/cache_fs.hpp"
#include "service/cache/geometry.hpp"
#include "service/cache/geometry_cache_callback.hpp"
#include "service/remote/remote_failure.hpp"
#include "service/remote/thread_cancel.hpp"
#include "service/remote/transfer_op.hpp"

#include <algorithm>
#include <shared_mutex>

namespace filesys {

namespace {

constexpr auto idle_wake = std::chrono::milliseconds(100);

using kind_t = delayed_modifier::action::kind_t;

const char* kind_text(kind_t k)
{
    switch (k) {
    case kind_t::mknew: return "create";
    case kind_t::write: return "upload";
    case kind_t::del: return "delete";
    case kind_t::rename: return "rename";
    }
    return "change";
}

// The transfer kind a change is framed as for the statistics and the window.
uint32_t op_kind(const delayed_modifier::action& a)
{
    switch (a.kind) {
    case kind_t::mknew: return a.target->as_folder() != nullptr ? op_make_folder : op_write;
    case kind_t::write: return op_write;
    case kind_t::del: return op_delete;
    case kind_t::rename: return op_rename;
    }
    return op_write;
}

// How the log names a change: its kind and its path ("rename /a -> /b").
std::string change_text(const delayed_modifier::action& a)
{
    return std::string(kind_text(a.kind)) + " " + a.path + (a.kind == kind_t::rename ? " -> " + a.new_path : std::string());
}

// An upload's fill may grow the cache past MaxCacheSize by the bare step: the data must go out.
class upload_grow_handler final : public icache_grow_handler {
public:
    explicit upload_grow_handler(uint32_t max_blocks) : max_(max_blocks) {}
    int decide(uint32_t wanted) override { return wanted <= max_ ? 1 : 3; }

private:
    uint32_t max_;
};

// Uploads of two different files may run side by side; anything else runs alone, so that a
// create, delete or rename sees the server as every change queued before it left it.
bool may_overlap(const delayed_modifier::action& running, const delayed_modifier::action& next)
{
    return running.kind == kind_t::write && next.kind == kind_t::write && running.target != next.target;
}

// Whether two server paths meet: the same entry, or one inside the other (ASCII case ignored, so
// that a server that ignores case is covered too).
bool paths_meet(const std::string& a, const std::string& b)
{
    const std::string& shorter = a.size() <= b.size() ? a : b;
    const std::string& longer = a.size() <= b.size() ? b : a;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (!std::equal(shorter.begin(), shorter.end(), longer.begin(), [&](char x, char y) { return lower(x) == lower(y); }))
        return false;
    return longer.size() == shorter.size() || shorter.empty() || shorter.back() == '/' || longer[shorter.size()] == '/';
}

bool touches(const delayed_modifier::action& a, const std::string& path)
{
    return paths_meet(a.path, path) || (a.kind == kind_t::rename && paths_meet(a.new_path, path));
}

// A change that waits for its retry lets a later one go first only when they touch different
// entries and neither lies inside the other: a create after a delete of the same name, or a change
// inside a folder whose create or rename is not on the server yet, keeps its order.
bool apart(const delayed_modifier::action& parked, const delayed_modifier::action& next)
{
    return !touches(next, parked.path) && !(parked.kind == kind_t::rename && touches(next, parked.new_path));
}

// A running upload holds no writer back: the writes it would hold are to other files (a write to
// the file itself waits for its upload), and the uploads after it still count until they run.
bool runs_beside_writers(const delayed_modifier::action& a)
{
    return a.kind == kind_t::write;
}

} // namespace

class delayed_modifier::upload_source final : public inetwork_layer_callback {
public:
    upload_source(cache_fs& cache, std::unique_ptr<::cache_stream> stream, uint64_t size,
                  const std::atomic<bool>& cut)
        : cache_(cache), stream_(std::move(stream)), size_(size), cut_(cut)
    {
    }
    std::unique_ptr<::cache_stream> take_stream() { return std::move(stream_); }

    // The next chunk of the upload.
    bool read_next(char* buffer, std::size_t length, bool restart) override
    {
        // The drive is going: what has not gone up by now is kept elsewhere.
        if (!stream_ || cut_.load())
            return false;
        if (restart) {
            pos_ = 0;
            cache_.read_stream(*stream_, nullptr, 0);
        }
        uint64_t n = std::min<uint64_t>(length, size_ - pos_);
        // A zero-length stream read would rewind the stream.
        if (n == 0)
            return true;
        uint32_t got = cache_.read_stream(*stream_, buffer, static_cast<uint32_t>(n));
        pos_ += n;
        return got == n;
    }

private:
    cache_fs& cache_;
    std::unique_ptr<::cache_stream> stream_;
    uint64_t pos_ = 0;
    uint64_t size_;
    const std::atomic<bool>& cut_;
};

delayed_modifier::delayed_modifier(geometry& geo, unsigned queue_size, const retry_policy& retries)
    : geo_(geo), retries_(retries), queue_(queue_size, retry_room)
{
    for (unsigned k = 0; k < parallel_uploads; ++k)
        workers_.emplace_back([this] { run(); });
}

delayed_modifier::~delayed_modifier()
{
    wait_drained(std::chrono::steady_clock::now() + retries_.drain_limit);
    stop();
}

std::size_t delayed_modifier::stop()
{
    cut_.store(true);
    {
        std::lock_guard guard(stop_lock_);
        stop_ = true;
        for (platform::event* cancel : cancel_events_)
            cancel->set();
    }
    // A change parked for its retry is not tried again: it is reported below.
    queue_.close();
    for (std::thread& w : workers_) {
        if (w.joinable())
            w.join();
    }
    auto left = queue_.take_all();
    std::size_t missed = 0;
    for (auto& a : left) {
        const std::string change = change_text(*a);
        if (a->kind == kind_t::write) {
            // Nothing of the file is lost when it holds no changed data any more.
            if (geo_.keep_unsent(*a->target->as_file(), a->path) != geometry::unsent::none) {
                geo_.log("Change did not reach the server before the drive went: " + change + "\r\n");
                ++missed;
            }
        } else {
            // No data to keep: the server still shows the entry as it was, which the owner hears.
            geo_.log("Change did not reach the server before the drive went: " + change + "\r\n");
            geo_.tell_not_done(a->path, op_kind(*a), "Not done on the server: " + change);
            ++missed;
        }
        geo_.release(a->target);
    }
    return missed;
}

void delayed_modifier::enqueue(std::unique_ptr<action> a, bool wait, file* upload_file)
{
    queue_.push(std::move(a), wait, upload_file);
}

void delayed_modifier::run()
{
    // The thread's cancel event lives as long as the thread: it is listed only meanwhile.
    struct listed_cancel {
        delayed_modifier& m;
        platform::event& cancel = get_thread_cancel_event();
        explicit listed_cancel(delayed_modifier& owner) : m(owner)
        {
            std::lock_guard guard(m.stop_lock_);
            if (m.stop_)
                cancel.set();
            m.cancel_events_.push_back(&cancel);
        }
        ~listed_cancel()
        {
            std::lock_guard guard(m.stop_lock_);
            std::erase(m.cancel_events_, &cancel);
        }
    } listed(*this);
    auto stopping = [&] {
        std::lock_guard guard(stop_lock_);
        return stop_;
    };
    while (!stopping()) {
        action* a = queue_.claim(idle_wake, parallel_uploads, may_overlap, runs_beside_writers, apart);
        if (a == nullptr)
            continue;
        remote_failure::clear();
        bool ok = replay(*a);
        // What the server refused it refuses again: only failures that may pass are retried. An
        // upload its user cancelled is not sent again by itself.
        bool refused = !ok && remote_failure::last().refused;
        if (!ok && a->cancelled)
            geo_.log("Upload cancelled by its user: " + a->path + "\r\n");
        // Not tried at all, the server being marked silent: the change waits for the server and
        // keeps its tries for attempts that reach it.
        const bool counted = ok || refused || !remote_failure::last().not_asked;
        if (!ok && !refused && !a->cancelled && (!counted || ++a->failures < retries_.attempts)) {
            auto delay = retries_.first_delay;
            for (unsigned i = 1; i < a->failures && delay < retries_.max_delay; ++i)
                delay *= 2;
            // The action stays queued in its place meanwhile: later changes of its paths wait
            // for it; at a stop it is left for the caller of stop().
            queue_.park(a, std::min(delay, retries_.max_delay));
            continue;
        }
        finish(*a, ok, refused ? &remote_failure::last() : nullptr);
        queue_.finish(a);
    }
}

bool delayed_modifier::holds_removal_of(const std::string& path) const
{
    return queue_.holds([&](const action& a) {
        return (a.kind == kind_t::del || a.kind == kind_t::rename) && touches(a, path);
    });
}

bool delayed_modifier::replay(action& a)
{
    entry* e = a.target;
    bool is_folder = e->as_folder() != nullptr;
    inetwork_layer* layer = geo_.layer_;
    if (a.kind == kind_t::write)
        return replay_write(a);
    if (a.kind == kind_t::del || a.kind == kind_t::rename) {
        // An entry never replayed to the server has nothing there to delete or move.
        geometry::parent_lock pg = geo_.lock_parent(*e);
        if (e->flags & new_local)
            return true;
    }
    switch (a.kind) {
    case kind_t::mknew: {
        transfer_op op = geo_.frame(a.path, op_kind(a));
        return is_folder ? layer->make_folder(a.path) : layer->create_empty_file(a.path);
    }
    case kind_t::del: {
        transfer_op op = geo_.frame(a.path, op_kind(a));
        return layer->remove(a.path, is_folder);
    }
    case kind_t::rename: {
        transfer_op op = geo_.frame(a.path, op_kind(a));
        // No fetch runs under the old path while the server moves the entry.
        std::unique_lock moves(geo_.move_lock_);
        if (!layer->rename(a.path, a.new_path, is_folder))
            return false;
        geo_.end_move(a.move_id);
        return true;
    }
    case kind_t::write:
        break;
    }
    return true;
}

bool delayed_modifier::replay_write(action& a)
{
    file* f = a.target->as_file();
    file_state* st;
    {
        geometry::parent_lock pg = geo_.lock_parent(*f);
        st = f->state;
        if (st == nullptr)
            return true;
        std::unique_lock sl(st->lock);
        bool run = (st->flags & upload_queued) && (st->flags & bound) && (st->flags & dirty) &&
                   !(f->flags & (delete_pending | deleted));
        if (!run)
            return true;
        // Cancelled by its user while the file was written: not sent again by itself.
        if (st->upload_cancelled.exchange(false)) {
            a.cancelled = true;
            return false;
        }
        f->flags &= static_cast<uint8_t>(~(new_local | stale));
        pg.guard.unlock();
        {
            std::lock_guard cl(cancel_lock_);
            cancelled_.erase(st);
            st->flags |= uploading;
        }
    }
    // Where the file is now, not where it was when the upload was queued: a rename made in the
    // tree before then may still wait for its turn behind this upload.
    bool ok = process_file_write(*f, geo_.server_path(*f), a.cancelled);
    {
        std::lock_guard sl(st->lock);
        std::lock_guard cl(cancel_lock_);
        st->flags &= static_cast<uint8_t>(~uploading);
        if (ok)
            st->flags &= static_cast<uint8_t>(~dirty);
        // A delete that waited for this upload drops the data anyway: nothing to try again.
        if (cancelled_.erase(st) > 0) {
            cancel_ack_.notify_all();
            ok = true;
        }
    }
    if (ok && geo_.config_.use_folder_stamps && geo_.layer_->supports_folder_stamp()) {
        geometry::parent_lock pg = geo_.lock_parent(*f);
        if (pg.parent != nullptr)
            pg.parent->stamp = ~0ull;
    }
    return ok;
}

bool delayed_modifier::process_file_write(file& f, const std::string& path, bool& cancelled)
{
    cancelled = false;
    cache_fs::file_ref cf = f.state->cached;
    bool filled;
    {
        upload_grow_handler handler(geo_.config_.max_cache_size);
        scoped_grow_handler scope(&handler);
        filled = geo_.cache_->fill(cf);
    }
    const uint64_t size = f.size.load();
    std::unique_ptr<::cache_stream> stream = filled ? geo_.cache_->open_stream(cf) : nullptr;
    if (!stream) {
        // What the cache holds of the file stays dirty; the upload is tried again as it is.
        geo_.log("Upload could not read the file's data from the cache, the file stays changed: " + path +
                 "\r\n");
        return false;
    }
    upload_source source(*geo_.cache_, std::move(stream), size, cut_);
    bool ok;
    inetwork_layer* layer = geo_.layer_;
    {
        transfer_op op = geo_.frame(path, op_write, 0, size, size);
        // The upload answers its size on success, which cannot tell an empty file's success from a
        // failure: an empty file is created instead.
        if (size == 0)
            ok = layer->create_empty_file(path);
        else
            ok = layer->upload(path, size, &op, &source) == size;
        cancelled = !ok && op.cancelled.load();
    }
    // Blocks of a failed upload hold the only copy of the data: they stay dirty, and the next try
    // reads them as they are. Nothing is fetched to complete them again.
    geo_.cache_->close_stream(source.take_stream(), ok);
    return ok;
}

void delayed_modifier::finish(action& a, bool ok, const remote_failure::note* refusal)
{
    entry* e = a.target;
    geometry::unsent kept = geometry::unsent::none;
    if (!ok) {
        const std::string change = change_text(a);
        if (refusal != nullptr)
            geo_.log("Change refused by the server: " + change + ": " + refusal->text + "\r\n");
        else
            geo_.log("Change could not be replayed to the server: " + change + "\r\n");
        if (a.kind == kind_t::write)
            kept = geo_.keep_unsent(*e->as_file(), a.path);
    }
    {
        geometry::parent_lock pg = geo_.lock_parent(*e);
        switch (a.kind) {
        case kind_t::rename:
            // Replayed, skipped or given up: the tree's path is the one to use from now on.
            geo_.end_move(a.move_id);
            e->flags &= static_cast<uint8_t>(~new_local);
            // Refused: nothing of the server's is at the new path, nor ever matched to this entry.
            if (refusal != nullptr)
                e->flags |= deleted;
            break;
        case kind_t::mknew:
            e->flags &= static_cast<uint8_t>(~new_local);
            if (refusal != nullptr)
                e->flags |= deleted;
            break;
        case kind_t::del:
            e->flags = static_cast<uint8_t>((e->flags & ~delete_pending) | deleted);
            break;
        case kind_t::write:
            if (!ok && e->as_file()->state != nullptr) {
                file_state& st = *e->as_file()->state;
                std::lock_guard sl(st.lock);
                // Still queued: nothing wrote to the file since its data were kept.
                const bool as_kept = (st.flags & upload_queued) != 0;
                st.flags &= static_cast<uint8_t>(~upload_queued);
                // Data kept in the owner's recovery folder leave the drive, which shows what the
                // server holds. Data that could not be kept stay dirty, and the next cleanup queues
                // another upload.
                if (kept == geometry::unsent::kept && as_kept && (st.flags & bound) && !(st.flags & uploading)) {
                    geo_.cache_->drop_blocks(st.cached);
                    geo_.unbind(st);
                    st.flags &= static_cast<uint8_t>(~dirty);
                    geo_.layer_->on_file_closed(e->remote_path);
                }
            }
            break;
        }
        // The next listing of the folder shows what the server really holds.
        if (!ok && pg.parent != nullptr)
            pg.parent->listed = false;
    }
    // A move to another folder the server refused: the entry is still in the folder it left.
    if (!ok && a.kind == kind_t::rename)
        geo_.outdate_folder(a.path.substr(0, a.path.rfind('/')));
    if (a.kind == kind_t::write)
        queue_.leave_upload_set(e->as_file());
    // Counted once the file no longer shows a queued upload: whoever reads the count first and then
    // looks for dirty files without one (the end of the drive) finds this file again.
    if (!ok)
        given_up_.fetch_add(1);
    geo_.release(e);
}

void delayed_modifier::cancel_upload(file_state& st, std::unique_lock<std::mutex>& state_lock)
{
    while (true) {
        {
            std::lock_guard cl(cancel_lock_);
            cancelled_.insert(&st);
        }
        state_lock.unlock();
        {
            std::unique_lock cl(cancel_lock_);
            cancel_ack_.wait(cl, [&] { return !(st.flags & uploading); });
        }
        state_lock.lock();
        if (!(st.flags & uploading))
            break;
    }
    if (st.flags & bound) {
        geo_.cache_->drop_blocks(st.cached);
        geo_.unbind(st);
    }
}

} // namespace filesys

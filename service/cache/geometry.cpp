/*
 * Builds and tears down a drive's tree and keeps the tree's bookkeeping: pooled entries, parent
 * locks, pins and the binding of files to cached data. Construction makes the root, opens the
 * cache store and only then starts the modifier and the optional engines. Teardown runs in the
 * reverse order: changes are replayed, files unbound, engines stopped, the store closed, and the
 * tree's memory handed back. Every hold on an entry adds one pin to each folder above it, and
 * release takes that pin back. A deleted or stale entry is freed by whichever release drops its
 * last hold.
 */
#include "service/cache/geometry.hpp"

#include "service/cache/cache_fs.hpp"
#include "service/cache/drive_cache.hpp"
#include "service/cache/geometry_cache_callback.hpp"
#include "service/cache/geometry_writer_cb.hpp"
#include "service/cache/short_name.hpp"
#include "platform/tick.hpp"
#include "service/remote/connection.hpp"
#include "service/remote/ipath_resolver.hpp"

#include <algorithm>
#include <ctime>
#include <malloc.h>
#include <stdexcept>

namespace filesys {

namespace {

constexpr const char* cache_init_error = "Error initializing cache subsystem (%S). Not enough free space?\r\n";

// Only the first "%S" is replaced; the template always holds one, so find never returns npos here.
std::string cache_error_line(const std::string& path)
{
    std::string line = cache_init_error;
    line.replace(line.find("%S"), 2, path);
    return line;
}

} // namespace

geometry::geometry(common_connection* owner, igeometry_callback* cb, inetwork_layer* layer,
                   const geometry_config& config)
    : config_(config),
      callback_(cb),
      layer_(layer),
      resolver_(owner->get_path_resolver()),
      ops_(*owner->get_op_list())
{
    cache_ = std::make_unique<::cache_fs>([] { return platform::tick_count(); });
    layer_->set_misc_callback(this);

    // The root starts with one hold, so a release never frees it; its handle is registered like
    // any other entry's.
    root_ = folders_.take();
    root_->open_count = 1;
    root_->handle = handles_.add(root_);

    cache_cb_ = std::make_unique<cache_fs_callback>(*this);
    cache_settings s = cache_->get_settings();
    s.initial_blocks = config_.initial_cache_size;
    s.growth_step = config_.cache_size_increment;
    s.growth_percent = config_.cache_size_relative_increment;
    s.promotion_distance = config_.read_buffer_size;
    // Without the read-ahead engine the blocks a read misses come in one request per run of
    // neighbouring blocks; the engine needs them range by range to hand them to its streams.
    s.multi_block_reads = !config_.use_sync_reading;
    cache_->set_settings(s);
    try {
        open_drive_cache(*cache_, *cache_cb_, config_.cache_folder, static_cast<int>(config_.cache_number));
    } catch (const cache_open_error& e) {
        log(cache_error_line(e.path()));
        handles_.remove(root_->handle);
        folders_.give_back(root_);
        root_ = nullptr;
        throw;
    }
    // The modifier is made only after the store has opened, since replaying a change needs the
    // tree and the cached data.
    modifier_ = std::make_unique<delayed_modifier>(*this, config_.modifying_ops_queue_size,
                                                   config_.replay_retries);
    if (config_.allow_synchronous_upload)
        start_writer();
    if (config_.use_sync_reading)
        start_read_ahead();
}

geometry::~geometry()
{
    // The queue is replayed first: its changes need the tree and the cached data.
    finish_changes();
    modifier_.reset();
    // Every file lets go of its cached data before the store goes.
    for_each_file([this](file& f) {
        if (file_state* st = f.state) {
            std::lock_guard sg(st->lock);
            unbind(*st);
        }
    });
    // Unbinding stopped every stream; the engines' threads end before the store goes.
    stop_writer();
    reader_.reset();
    // Whatever did not reach the server was kept for the owner or named as lost by now.
    journal_.remove();
    cache_->close();
    layer_->on_file_closed(std::string());
    root_->open_count = 0;
    free_subtree(root_);
    root_ = nullptr;
    // A large tree leaves most of its memory with the allocator as small free pieces; the drive's
    // memory goes back to the system when the drive goes, not at the allocator's discretion.
    files_.release_blocks();
    folders_.release_blocks();
    states_.release_blocks();
    handles_.release();
    ::malloc_trim(0);
}

void geometry::for_each_file(const std::function<void(file&)>& fn)
{
    find_entry([&fn](entry& e) {
        if (file* f = e.as_file())
            fn(*f);
        return false;
    });
}

// The walk is depth-first over an explicit stack. Each folder's lock is held only while its own
// children are tested, and subfolders are visited after that lock is released, so at most one
// folder lock is held at a time. The root itself is never tested, and the walk stops as soon as a
// test returns true.
bool geometry::find_entry(const std::function<bool(entry&)>& test)
{
    std::vector<folder*> pending{root_};
    while (!pending.empty()) {
        folder* f = pending.back();
        pending.pop_back();
        std::lock_guard guard(f->lock);
        for (entry* c : f->children) {
            if (test(*c))
                return true;
            if (folder* sub = c->as_folder())
                pending.push_back(sub);
        }
    }
    return false;
}

void geometry::log(const std::string& line) const
{
    if (config_.log)
        config_.log(line);
}

uint32_t geometry::now() const
{
    return platform::tick_count();
}

transfer_op geometry::frame(const std::string& path, uint32_t kind, uint64_t offset, uint64_t length, uint64_t total)
{
    return transfer_op(path, offset, length, kind, ops_, layer_->get_cancel_event(), total);
}

// If a move changes the entry's parent from P to Q after the load, the lock taken is P's; the
// second load then sees Q, so P is unlocked and the loop tries again with Q.
geometry::parent_lock geometry::lock_parent(entry& e)
{
    while (true) {
        folder* p = e.parent.load();
        std::unique_lock guard(p != nullptr ? p->lock : root_lock_);
        if (e.parent.load() == p)
            return parent_lock{std::move(guard), p};
    }
}

// Each pin is added under the lock of the folder that holds p, and that lock is dropped before the
// next step up. At the root, lock_parent takes the geometry lock and returns a null parent, which
// ends the loop. A null `from` adds nothing.
void geometry::pin_chain(folder* from, int32_t n)
{
    for (folder* p = from; p != nullptr;) {
        parent_lock up = lock_parent(*p);
        p->pins.fetch_add(n);
        p = up.parent;
    }
}

std::string geometry::path_of(const entry& e) const
{
    std::lock_guard guard(path_lock_);
    return e.remote_path;
}

void geometry::set_path(entry& e, std::string path)
{
    std::lock_guard guard(path_lock_);
    e.remote_path = std::move(path);
}

bool geometry::remote_name(std::u16string_view name, std::string& out) const
{
    out.clear();
    // Fails both when the resolver refuses the name and when it yields an empty remote name.
    return resolver_->to_remote_into(std::u16string(name), out) && !out.empty();
}

void geometry::assign_short_name(entry& e, const folder& parent)
{
    // A candidate collides only with a visible sibling other than the entry itself, so a deleted
    // or stale sibling's short name can be reused.
    e.short_name = make_short_name(e.name, [&](std::string_view candidate) {
        for (const entry* s : parent.children)
            if (s != &e && s->visible() && s->short_name == candidate)
                return true;
        return false;
    });
}

file_state& geometry::state_of(file& f)
{
    if (f.state == nullptr) {
        file_state* st = states_.take();
        st->owner = &f;
        st->geo = this;
        f.state = st;
    }
    return *f.state;
}

bool geometry::bind(file& f, file_state& st)
{
    if (st.flags & bound)
        return true;
    std::string path = path_of(f);
    if (f.size > cache_max_file_size) {
        log("File larger than the cache can hold, not read: " + path + " (" + std::to_string(f.size.load()) +
            " bytes)\r\n");
        return false;
    }
    // The path is widened byte by byte into UTF-16 to form the store's key for the file.
    cache_fs::file_ref cf = cache_->open_file(&f, std::u16string(path.begin(), path.end()), f.size);
    if (!cf)
        return false;
    st.cached = std::move(cf);
    // A fresh binding starts clean: the dirty and upload bits are cleared and bound is set, while
    // streaming is kept.
    st.flags = static_cast<uint8_t>((st.flags & ~(dirty | uploading | upload_queued)) | bound);
    st.owner = &f;
    return true;
}

void geometry::unbind(file_state& st)
{
    if (!(st.flags & bound))
        return;
    // The writer stream is stopped first. The read-ahead stream is swapped out under stream_lock
    // and ended only after that lock is released, before the file is closed in the store.
    stop_writer_stream(st);
    sync_io::stream s;
    {
        std::lock_guard g(st.stream_lock);
        s.swap(st.stream);
    }
    end_stream(std::move(s));
    cache_->close_file(st.cached);
    st.cached.reset();
    st.flags = static_cast<uint8_t>(st.flags & ~(bound | uploading | streaming));
}

void geometry::touch(entry& e)
{
    e.times[0].store(static_cast<int64_t>(std::time(nullptr)));
}

void geometry::free_subtree(entry* e)
{
    // Children are freed before their folder. Each handle is removed, so from_handle returns null
    // for any freed entry.
    if (folder* f = e->as_folder()) {
        for (entry* c : f->children)
            free_subtree(c);
        f->children.clear();
        handles_.remove(f->handle);
        folders_.give_back(f);
        return;
    }
    file* fl = e->as_file();
    if (file_state* st = fl->state) {
        {
            std::lock_guard sg(st->lock);
            unbind(*st);
        }
        states_.give_back(st);
    }
    handles_.remove(fl->handle);
    files_.give_back(fl);
}

void geometry::release(entry* e)
{
    folder* parent;
    {
        parent_lock pg = lock_parent(*e);
        parent = pg.parent;
        // An open_count of one means this release is the last hold on the entry.
        if (e->open_count == 1) {
            if (file* f = e->as_file(); f != nullptr && f->state != nullptr) {
                std::lock_guard sg(f->state->lock);
                if ((f->state->flags & bound) && (e->flags & (delete_pending | deleted))) {
                    // The last holder of a deleted or replaced file: its data are nobody's now.
                    cache_->drop_blocks(f->state->cached);
                    unbind(*f->state);
                    layer_->on_file_closed(f->remote_path);
                } else if ((f->state->flags & bound) && !(f->state->flags & dirty)) {
                    // Data the server has not received stay bound: unbinding would forget they are dirty.
                    unbind(*f->state);
                    layer_->on_file_closed(f->remote_path);
                }
            }
        }
        // A count already at zero is left at zero rather than wrapping.
        if (e->open_count > 0)
            --e->open_count;
        bool gone = (e->flags & (deleted | stale)) != 0;
        folder* as_folder = e->as_folder();
        // A folder is freed only when it has no pins, that is, when nothing below it is still
        // held.
        if (e->open_count == 0 && gone && parent != nullptr &&
            (as_folder == nullptr || as_folder->pins.load() == 0)) {
            auto& kids = parent->children;
            kids.erase(std::remove(kids.begin(), kids.end(), e), kids.end());
            free_subtree(e);
        }
    }
    // The pin is taken back after the parent's lock is dropped, because pin_chain must not be
    // called with any folder lock held.
    pin_chain(parent, -1);
}

void geometry::close(entry* e)
{
    // The root has no parent and pins no chain, so only its count is lowered, under the geometry
    // lock.
    if (e == root_) {
        std::lock_guard guard(root_lock_);
        if (root_->open_count > 0)
            --root_->open_count;
        return;
    }
    {
        parent_lock pg = lock_parent(*e);
        // The driver's handle count falls here; release then drops the hold that the handle made.
        if (e->handles > 0)
            --e->handles;
    }
    release(e);
}

std::size_t geometry::entries_in_use() const
{
    return files_.in_use() + folders_.in_use() + states_.in_use();
}

std::vector<std::string> geometry::check_invariants()
{
    std::vector<std::string> problems;
    // Returns the holds (open counts) of every entry below f, checking each folder on the way.
    std::function<int64_t(folder&)> walk = [&](folder& f) -> int64_t {
        std::lock_guard guard(f.lock);
        int64_t below = 0;
        for (entry* c : f.children) {
            std::string name(c->name.begin(), c->name.end());
            if (c->parent != &f)
                problems.push_back(name + ": parent pointer does not match its folder");
            if (handles_.find(c->handle) != c)
                problems.push_back(name + ": handle does not resolve");
            below += c->open_count;
            if (folder* sub = c->as_folder())
                below += walk(*sub);
        }
        if (below != f.pins.load())
            problems.push_back(std::string(f.name.begin(), f.name.end()) + ": pins " +
                               std::to_string(f.pins.load()) + " but holds below " + std::to_string(below));
        return below;
    };
    walk(*root_);
    return problems;
}

} // namespace filesys

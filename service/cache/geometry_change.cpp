#include "service/cache/geometry.hpp"

#include "service/cache/cache_fs.hpp"

#include <algorithm>

namespace filesys {

namespace {

using kind_t = delayed_modifier::action::kind_t;

std::u16string wide_key(const std::string& path)
{
    return std::u16string(path.begin(), path.end());
}

// Notes whether a folder listing holds any entry.
class any_child_cb final : public ilist_callback {
public:
    void reserve(int64_t) override {}
    bool on_entry(std::u16string_view, bool, uint64_t, const char16_t*, uint32_t, int64_t, int64_t, int64_t) override
    {
        found = true;
        return true;
    }
    void set_folder_stamp(int64_t) override {}
    bool found = false;
};

} // namespace

bool geometry::del(entry* e)
{
    if (e == root_)
        return false;
    if (folder* f = e->as_folder()) {
        any_child_cb cb;
        // A folder whose listing failed may hold anything on the server: its delete would take
        // that along.
        const bool listed = list(f, &cb);
        bool failed;
        {
            std::lock_guard guard(f->lock);
            failed = f->list_failed;
        }
        if (!listed || failed || cb.found)
            return false;
    }
    // Handles other than the one deleting keep the file's data, as on a local disk, when the cache
    // can hold all of it before the server's copy goes.
    file* held = e->as_file();
    if (held != nullptr && !held_by_others(*held, 1))
        held = nullptr;
    const bool kept = held != nullptr && keep_for_handles(*held);
    std::string path;
    folder* parent;
    {
        parent_lock pg = lock_parent(*e);
        parent = pg.parent;
        e->flags |= delete_pending;
        ++e->open_count;
        path = e->remote_path;
    }
    // A new file whose stream completed is on the server: its delete must be replayed.
    bool on_server = false;
    if (file* f = e->as_file(); f != nullptr && f->state != nullptr) {
        file_state& st = *f->state;
        std::unique_lock sl(st.lock);
        if (kept && (st.flags & bound)) {
            // The name is free for a new file at once; the blocks go at the last close.
            on_server = stop_writer_stream(st);
            cache_->detach(st.cached);
        } else if (st.flags & bound) {
            if (st.flags & uploading) {
                modifier_->cancel_upload(st, sl);
            } else {
                // The stream reads the blocks about to be dropped.
                on_server = stop_writer_stream(st);
                cache_->drop_blocks(st.cached);
                unbind(st);
            }
            layer_->on_file_released(path);
        }
    }
    if (on_server) {
        parent_lock pg = lock_parent(*e);
        e->flags &= static_cast<uint8_t>(~new_local);
    }
    touch(*parent);
    pin_chain(parent, 1);
    modifier_->enqueue(std::make_unique<delayed_modifier::action>(kind_t::del, e, path), true);
    return true;
}

namespace {

// Rebuilds the remote paths below a renamed folder and moves their cached records along.
void rebuild_paths(geometry& geo, folder& f, const std::function<void(entry&, std::string)>& set);

// The longest remote path below f, without its first base bytes (f's own path).
std::string longest_below(folder& f, std::size_t base)
{
    std::lock_guard guard(f.lock);
    std::string longest;
    for (entry* c : f.children) {
        std::string p = c->remote_path.size() > base ? c->remote_path.substr(base) : std::string();
        if (folder* sub = c->as_folder())
            if (std::string deeper = longest_below(*sub, base); deeper.size() > p.size())
                p = std::move(deeper);
        if (p.size() > longest.size())
            longest = std::move(p);
    }
    return longest;
}

} // namespace

bool geometry::rename(entry* e, std::u16string_view new_name, folder* target, uint8_t* name_exists,
                      bool replace, uint8_t* replaced, bool* too_long)
{
    if (e == root_ || new_name.empty())
        return false;
    std::string converted;
    if (!remote_name(new_name, converted))
        return false;
    // Refused now when the server cannot read the new path, or one below it: the move would fail
    // later, after the program was told it was done.
    {
        const std::string from = path_of(*e);
        const folder* to = target != nullptr ? target : e->parent.load();
        std::string below;
        if (folder* f = e->as_folder())
            below = longest_below(*f, from.size());
        if (to != nullptr &&
            !layer_->takes_move(from, path_of(*to) + "/" + converted, e->as_folder() != nullptr, below)) {
            if (too_long != nullptr)
                *too_long = true;
            return false;
        }
    }
    // A folder moving to another folder must not land inside itself: checked and moved under the
    // tree-wide move lock, since two such moves at once (A into B, B into A) could each pass a
    // check made alone and close a loop no walk up the tree ever leaves. Held to the end, so such
    // moves also rebuild paths and reach the queue in the order they changed the tree.
    // Every folder rename with a target takes it: a rename in place, decided before the lock, could
    // find its folder moved elsewhere by the time it reads the parent, and move it unchecked.
    std::unique_lock<std::mutex> folder_move;
    if (e->as_folder() != nullptr && target != nullptr) {
        folder_move = std::unique_lock(folder_move_lock_);
        for (const entry* p = target; p != nullptr; p = p->parent.load())
            if (p == e)
                return false;
    }
    folder* old_parent = e->parent;
    folder* tgt = target != nullptr ? target : old_parent;

    // A file about to be replaced that is still open keeps its data for its handles: held here so
    // it stays in the tree while the data are fetched, outside the folder's lock.
    file* kept = nullptr;
    if (replace) {
        std::unique_lock tg(tgt->lock);
        entry* t = find_child(*tgt, new_name);
        if (t != nullptr && t != e && t->as_file() != nullptr && held_by_others(*t->as_file(), 0)) {
            kept = t->as_file();
            ++kept->open_count;
            tg.unlock();
            pin_chain(tgt, 1);
            keep_for_handles(*kept);
        }
    }
    // Let go once the rename is through, whichever way: the last close then frees the data.
    struct release_kept {
        geometry* geo;
        file* f;
        ~release_kept()
        {
            if (f != nullptr)
                geo->let_go_kept(*f);
        }
    } release_at_end{this, kept};

    {
        std::lock_guard tg(tgt->lock);
        entry* t = find_child(*tgt, new_name);
        // The entry itself under its own name is no conflict.
        if (t != nullptr && t != e) {
            if (!replace || t->as_folder() != nullptr) {
                if (name_exists != nullptr)
                    *name_exists = 1;
                return false;
            }
            // The replaced file is gone for good: it leaves the tree now, or at its last close.
            t->flags |= deleted;
            if (t->open_count == 0) {
                auto& kids = tgt->children;
                kids.erase(std::remove(kids.begin(), kids.end(), t), kids.end());
                free_subtree(t);
            }
            if (replaced != nullptr)
                *replaced = 1;
        }
    }

    std::string old_path;
    std::string new_path;
    uint64_t move_id = 0;
    if (tgt == old_parent) {
        std::unique_lock pg(tgt->lock);
        // Moved to another folder by a rename running at the same time.
        if (e->parent.load() != tgt)
            return false;
        stop_stream_of(*e);
        old_path = e->remote_path;
        new_path = tgt->remote_path + "/" + converted;
        e->name = std::u16string(new_name);
        move_id = move_path(*e, old_path, new_path);
        ++e->open_count;
        assign_short_name(*e, *tgt);
        if (e->as_file() != nullptr)
            cache_->rename(wide_key(old_path), wide_key(new_path));
        pg.unlock();
        pin_chain(tgt, 1);
    } else {
        int32_t held;
        {
            // Both folders stay locked while the entry moves, so whoever locked the folder it is
            // in, before or after, finds it there (lock_parent). std::scoped_lock never waits for
            // one lock while holding the other.
            std::scoped_lock both(old_parent->lock, tgt->lock);
            auto& kids = old_parent->children;
            auto it = std::find(kids.begin(), kids.end(), e);
            if (it == kids.end() || e->parent.load() != old_parent)
                return false;
            kids.erase(it);
            stop_stream_of(*e);
            old_path = e->remote_path;
            new_path = tgt->remote_path + "/" + converted;
            e->name = std::u16string(new_name);
            move_id = move_path(*e, old_path, new_path);
            ++e->open_count;
            e->parent = tgt;
            assign_short_name(*e, *tgt);
            tgt->children.push_back(e);
            if (e->as_file() != nullptr)
                cache_->rename(wide_key(old_path), wide_key(new_path));
            held = static_cast<int32_t>(e->open_count);
            if (folder* f = e->as_folder())
                held += f->pins.load();
        }
        // The holds move to the new chain; folders above both keep exactly the rename's own pin.
        pin_chain(tgt, held);
        pin_chain(old_parent, 1 - held);
    }

    if (folder* f = e->as_folder())
        rebuild_paths(*this, *f, [this](entry& c, std::string p) {
            file* fl = c.as_file();
            std::string was = c.remote_path;
            set_path(c, p);
            if (fl == nullptr)
                return;
            bool moved = false;
            if (fl->state != nullptr) {
                std::lock_guard sl(fl->state->lock);
                if (fl->state->flags & bound) {
                    if (stop_writer_stream(*fl->state))
                        c.flags &= static_cast<uint8_t>(~new_local);
                    cache_->rename(wide_key(was), wide_key(p));
                    moved = true;
                }
            }
            // A closed record under the old path would serve the wrong file later.
            if (!moved)
                forget_cached(was, fl->size);
        });

    touch(*tgt);
    if (old_parent != tgt)
        touch(*old_parent);
    auto move = std::make_unique<delayed_modifier::action>(kind_t::rename, e, old_path, new_path);
    move->move_id = move_id;
    modifier_->enqueue(std::move(move), true);
    return true;
}

namespace {

void rebuild_paths(geometry& geo, folder& f, const std::function<void(entry&, std::string)>& set)
{
    std::lock_guard guard(f.lock);
    for (entry* c : f.children) {
        std::string tail = c->remote_path.substr(c->remote_path.rfind('/'));
        set(*c, f.remote_path + tail);
        if (folder* sub = c->as_folder())
            rebuild_paths(geo, *sub, set);
    }
}

} // namespace

void geometry::cleanup(entry* e, bool write_side, bool read_side)
{
    file* f = e->as_file();
    if (read_side) {
        sync_io::stream s;
        {
            parent_lock pg = lock_parent(*e);
            e->flags &= static_cast<uint8_t>(~opened);
            if (f != nullptr && f->state != nullptr) {
                std::lock_guard sl(f->state->lock);
                if (f->state->flags & bound) {
                    std::lock_guard g(f->state->stream_lock);
                    s.swap(f->state->stream);
                }
            }
        }
        // Stopped outside the folder lock: the fetch may take a while to notice.
        end_stream(std::move(s));
    }
    if (f == nullptr || e == root_)
        return;
    if (write_side)
        finish_open_stream(*f);
    std::string path;
    folder* parent;
    {
        // Dirty data always get an upload queued, whichever side is cleaned up: a handle opened
        // for writing clears a queued upload even when it writes nothing.
        parent_lock pg = lock_parent(*e);
        parent = pg.parent;
        if (file_state* st = f->state) {
            std::lock_guard sl(st->lock);
            end_stream_at_cleanup(*st, write_side);
        }
        if (!take_upload(*f, path))
            return;
    }
    queue_upload(*f, parent, std::move(path));
}

bool geometry::take_upload(file& f, std::string& path)
{
    if (f.state == nullptr)
        return false;
    std::lock_guard sl(f.state->lock);
    file_state& st = *f.state;
    // A deleted or replaced file's data never reach the server.
    if (f.flags & (delete_pending | deleted))
        return false;
    // A running stream's own cleanup decides whether its file still needs an upload.
    if (!(st.flags & bound) || !(st.flags & dirty) || (st.flags & (upload_queued | streaming)))
        return false;
    st.flags |= upload_queued;
    ++f.open_count;
    path = path_of(f);
    return true;
}

void geometry::queue_upload(file& f, folder* parent, std::string path)
{
    pin_chain(parent, 1);
    modifier_->enqueue(std::make_unique<delayed_modifier::action>(kind_t::write, &f, std::move(path)), false, &f);
}

} // namespace filesys

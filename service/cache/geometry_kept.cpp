/*
 * Decides whether the server's copy of an open file can be replaced by the local cache for its
 * handles. keep_for_handles binds the file and fills its blocks, and returns false when it does
 * not fit. let_go_kept hands a bound, clean file's blocks back to recycling before the file is
 * released.
 */
#include "service/cache/geometry.hpp"

#include "service/cache/cache_fs.hpp"

namespace filesys {

bool geometry::held_by_others(file& f, uint32_t own)
{
    parent_lock pg = lock_parent(f);
    return f.handles > own;
}

bool geometry::keep_for_handles(file& f)
{
    file_state* st;
    std::string path;
    {
        parent_lock pg = lock_parent(f);
        st = &state_of(f);
        path = f.remote_path;
    }
    cache_fs::file_ref cached;
    bool fits = false;
    {
        std::lock_guard sl(st->lock);
        // Rounds up: a size one byte over one block needs two blocks, and a size of zero needs
        // none.
        const uint64_t blocks = (f.size + cache_block_size - 1) / cache_block_size;
        fits = blocks <= config_.max_cache_size && bind(f, *st);
        if (fits)
            cached = st->cached;
    }
    // Filled blocks sit with the unsaved ones, where nothing recycles them.
    if (fits && cache_->fill(cached))
        return true;
    log("Open file could not be kept in the cache; its handles read from the server: " + path + "\r\n");
    return false;
}

void geometry::let_go_kept(file& f)
{
    {
        parent_lock pg = lock_parent(f);
        if (!(f.flags & (delete_pending | deleted)) && f.state != nullptr) {
            std::lock_guard sl(f.state->lock);
            // Dirty blocks stay out of the recycling list so unsaved changes are never reused.
            if ((f.state->flags & bound) && !(f.state->flags & dirty))
                cache_->release_to_lru(f.state->cached);
        }
    }
    release(&f);
}

} // namespace filesys

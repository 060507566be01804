/*
 * Keeps the renames made locally whose replay on the server has not ended, so a path can be mapped
 * both ways between the tree and the server. move_path records a move under a fresh id, and
 * end_move drops it once it is replayed. Every method works under path_lock_.
 */
#include "service/cache/geometry.hpp"

#include <algorithm>

namespace filesys {

namespace {

// True when `path` is `base` or lies below it.
bool at_or_below(const std::string& path, const std::string& base)
{
    return path.compare(0, base.size(), base) == 0 && (path.size() == base.size() || path[base.size()] == '/');
}

} // namespace

uint64_t geometry::move_path(entry& e, const std::string& from, const std::string& to)
{
    std::lock_guard guard(path_lock_);
    e.remote_path = to;
    uint64_t id = ++next_move_id_;
    moves_.push_back(pending_move{id, from, to});
    return id;
}

void geometry::end_move(uint64_t id)
{
    std::lock_guard guard(path_lock_);
    auto it = std::find_if(moves_.begin(), moves_.end(), [&](const pending_move& m) { return m.id == id; });
    if (it != moves_.end())
        moves_.erase(it);
}

std::string geometry::server_path(const entry& e) const
{
    std::lock_guard guard(path_lock_);
    std::string path = e.remote_path;
    // Undone newest first, so a path moved twice goes back through each step: with moves /a to /b,
    // then /b to /c, /c/x becomes /b/x, then /a/x.
    for (auto it = moves_.rbegin(); it != moves_.rend(); ++it)
        if (at_or_below(path, it->to))
            path.replace(0, it->to.size(), it->from);
    return path;
}

bool geometry::moved_away(const std::string& at, const std::string& here) const
{
    std::lock_guard guard(path_lock_);
    std::string path = at;
    // Applied oldest first, the reverse of server_path's order.
    for (const pending_move& m : moves_)
        if (at_or_below(path, m.from))
            path.replace(0, m.from.size(), m.to);
    return path != here;
}

bool geometry::moving_in(const entry& e) const
{
    std::lock_guard guard(path_lock_);
    return std::any_of(moves_.begin(), moves_.end(), [&](const pending_move& m) { return m.to == e.remote_path; });
}

} // namespace filesys

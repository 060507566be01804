/*
 * Maps kernel inode numbers to service paths and back under one mutex, with the root fixed at
 * FUSE_ROOT_ID and path "". lookup hands out numbers and counts lookups, and forget drops a node
 * once its count reaches zero. unlink and rename keep by_path_ matching the service's names, while
 * unlinked nodes live on by number until forgotten. Each node also holds a known size reconciled
 * with writers and unsent bytes, attributes valid until a time, a subfolder count, and what
 * decides whether cached pages stay.
 */
#include "driver/inode_table.hpp"

#include <algorithm>
#include <vector>

namespace qmfs {

inode_table::inode_table()
{
    // The root starts linked with one lookup; forget, unlink and rename all leave it in place.
    nodes_[FUSE_ROOT_ID] = node{"", true, 1, 0};
    by_path_[""] = FUSE_ROOT_ID;
}

fuse_ino_t inode_table::lookup(const std::string& path, bool is_folder, std::uint64_t size)
{
    std::lock_guard lock(mu_);
    auto it = by_path_.find(path);
    fuse_ino_t ino;
    if (it != by_path_.end()) {
        ino = it->second;
    } else {
        // A new path takes the next number; next_ only grows, so a forgotten number is not handed
        // out again.
        ino = next_++;
        nodes_[ino] = node{path, true, 0, 0};
        by_path_[path] = ino;
    }
    node& n = nodes_[ino];
    ++n.nlookup;
    // The service's size is taken, but not below what this driver knows is coming.
    take_service_size(n, size);
    // An entry of the other kind now: what was seen of the old one no longer stands.
    if (n.is_folder != is_folder) {
        n.is_folder = is_folder;
        n.times_until = {};
    }
    return ino;
}

std::optional<std::string> inode_table::path_of(fuse_ino_t ino) const
{
    std::lock_guard lock(mu_);
    auto it = nodes_.find(ino);
    // An unlinked node still exists until forgotten but has no path to name.
    if (it == nodes_.end() || !it->second.linked)
        return std::nullopt;
    return it->second.path;
}

std::uint64_t inode_table::lookups(fuse_ino_t ino) const
{
    std::lock_guard lock(mu_);
    auto it = nodes_.find(ino);
    return it == nodes_.end() ? 0 : it->second.nlookup;
}

void inode_table::forget(fuse_ino_t ino, std::uint64_t nlookup)
{
    if (ino == FUSE_ROOT_ID)
        return;
    std::lock_guard lock(mu_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end())
        return;
    node& n = it->second;
    // The count stops at zero: forgetting 5 of 3 lookups leaves 0, not a wrapped value.
    n.nlookup = nlookup >= n.nlookup ? 0 : n.nlookup - nlookup;
    if (n.nlookup > 0)
        return;
    if (n.linked) {
        auto p = by_path_.find(n.path);
        // Only a mapping that still points at this node is removed, so a newer node at the same
        // path keeps its own.
        if (p != by_path_.end() && p->second == ino)
            by_path_.erase(p);
    }
    nodes_.erase(it);
}

void inode_table::unlink(const std::string& path)
{
    std::lock_guard lock(mu_);
    auto it = by_path_.find(path);
    if (it == by_path_.end() || it->second == FUSE_ROOT_ID)
        return;
    // The node stays reachable by number until forgotten; a later lookup of the path makes a new
    // node.
    nodes_[it->second].linked = false;
    by_path_.erase(it);
}

void inode_table::rename(const std::string& from, const std::string& to)
{
    // Renaming a path to itself changes nothing, and the root ("") cannot move.
    if (from == to || from.empty())
        return;
    std::lock_guard lock(mu_);
    // Whatever sat at the target is replaced.
    if (auto t = by_path_.find(to); t != by_path_.end() && t->second != FUSE_ROOT_ID) {
        nodes_[t->second].linked = false;
        by_path_.erase(t);
    }
    // The entry itself and every path below it ("from/...").
    std::vector<std::pair<std::string, fuse_ino_t>> moved;
    // The trailing slash keeps "a/bc" out of a rename of "a/b". Because by_path_ is ordered, every
    // path below from lies in one range starting at lower_bound(prefix). Renaming "a" to "x" turns
    // "a/b/c" into "x/b/c".
    const std::string prefix = from + "/";
    if (auto f = by_path_.find(from); f != by_path_.end()) {
        moved.emplace_back(to, f->second);
        by_path_.erase(f);
    }
    for (auto it = by_path_.lower_bound(prefix); it != by_path_.end() && it->first.starts_with(prefix);) {
        moved.emplace_back(to + "/" + it->first.substr(prefix.size()), it->second);
        it = by_path_.erase(it);
    }
    // New paths go in only after every old one was erased, so the scan above never meets a path it
    // would have written.
    for (auto& [path, ino] : moved) {
        nodes_[ino].path = path;
        by_path_[path] = ino;
    }
}

std::uint64_t inode_table::known_size(fuse_ino_t ino) const
{
    std::lock_guard lock(mu_);
    auto it = nodes_.find(ino);
    return it == nodes_.end() ? 0 : it->second.size;
}

void inode_table::set_size(fuse_ino_t ino, std::uint64_t size)
{
    std::lock_guard lock(mu_);
    if (auto it = nodes_.find(ino); it != nodes_.end())
        it->second.size = size;
}

void inode_table::take_service_size(node& n, std::uint64_t size)
{
    // With a writer open, the size never drops below what is known here. With none, it never drops
    // below the end of bytes not yet sent: unsent_end 8192 and a service size of 4096 give 8192.
    n.size = n.writers > 0 ? std::max(size, n.size) : std::max(size, n.unsent_end);
}

void inode_table::set_service_size(fuse_ino_t ino, std::uint64_t size)
{
    std::lock_guard lock(mu_);
    if (auto it = nodes_.find(ino); it != nodes_.end())
        take_service_size(it->second, size);
}

void inode_table::writer_opened(fuse_ino_t ino)
{
    std::lock_guard lock(mu_);
    if (auto it = nodes_.find(ino); it != nodes_.end())
        ++it->second.writers;
}

void inode_table::writer_closed(fuse_ino_t ino)
{
    std::lock_guard lock(mu_);
    if (auto it = nodes_.find(ino); it != nodes_.end() && it->second.writers > 0)
        --it->second.writers;
}

inode_table::file_times inode_table::times(fuse_ino_t ino) const
{
    std::lock_guard lock(mu_);
    auto it = nodes_.find(ino);
    return it == nodes_.end() ? file_times{} : it->second.times;
}

void inode_table::set_seen(fuse_ino_t ino, bool is_folder, file_times times,
                           std::chrono::steady_clock::time_point until)
{
    std::lock_guard lock(mu_);
    if (auto it = nodes_.find(ino); it != nodes_.end()) {
        it->second.is_folder = is_folder;
        it->second.times = times;
        it->second.times_until = until;
    }
}

std::optional<inode_table::seen_record> inode_table::fresh(const node& n, std::chrono::steady_clock::time_point now)
{
    if (!n.linked || now >= n.times_until)
        return std::nullopt;
    // A folder reports size 0 whatever size is stored.
    return seen_record{n.is_folder, n.times, n.is_folder ? 0 : n.size, n.times_until};
}

std::optional<inode_table::seen_record> inode_table::seen(fuse_ino_t ino, std::chrono::steady_clock::time_point now) const
{
    std::lock_guard lock(mu_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end())
        return std::nullopt;
    return fresh(it->second, now);
}

std::optional<std::pair<fuse_ino_t, inode_table::seen_record>> inode_table::lookup_seen(
    const std::string& path, std::chrono::steady_clock::time_point now)
{
    std::lock_guard lock(mu_);
    auto p = by_path_.find(path);
    if (p == by_path_.end())
        return std::nullopt;
    // Only a fresh record counts as a lookup; a stale or unlinked one gives nullopt and leaves
    // nlookup unchanged.
    node& n = nodes_[p->second];
    auto record = fresh(n, now);
    if (!record)
        return std::nullopt;
    ++n.nlookup;
    return std::pair{p->second, *record};
}

void inode_table::forget_seen(fuse_ino_t ino)
{
    std::lock_guard lock(mu_);
    if (auto it = nodes_.find(ino); it != nodes_.end())
        it->second.times_until = {};
}

inode_table::node* inode_table::parent_node(const std::string& path)
{
    const auto slash = path.rfind('/');
    // The parent of "a/b" is "a", and the parent of a top-level "a" is the root's "".
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    auto p = by_path_.find(parent);
    return p == by_path_.end() ? nullptr : &nodes_[p->second];
}

void inode_table::entry_made(const std::string& path, std::int64_t modified)
{
    std::lock_guard lock(mu_);
    if (node* parent = parent_node(path))
        parent->times.modified = modified;
}

void inode_table::entry_changed(const std::string& path)
{
    std::lock_guard lock(mu_);
    if (node* parent = parent_node(path))
        parent->times_until = {};
    // The parent's times and the entry's own both become stale.
    if (auto it = by_path_.find(path); it != by_path_.end())
        nodes_[it->second].times_until = {};
}

void inode_table::set_subfolders(fuse_ino_t ino, std::uint32_t count)
{
    std::lock_guard lock(mu_);
    if (auto it = nodes_.find(ino); it != nodes_.end())
        it->second.subfolders = count;
}

std::uint32_t inode_table::subfolders(fuse_ino_t ino) const
{
    std::lock_guard lock(mu_);
    auto it = nodes_.find(ino);
    return it == nodes_.end() ? 0 : it->second.subfolders.value_or(0);
}

void inode_table::subfolder_added(const std::string& path) { count_subfolder(path, 1); }

void inode_table::subfolder_removed(const std::string& path) { count_subfolder(path, -1); }

void inode_table::count_subfolder(const std::string& path, int change)
{
    std::lock_guard lock(mu_);
    node* parent = parent_node(path);
    if (parent == nullptr)
        return;
    auto& count = parent->subfolders;
    // A count never set stays unknown rather than starting from a guess; a removal never takes it
    // below zero.
    if (!count)
        return;
    if (change > 0)
        ++*count;
    else if (*count > 0)
        --*count;
}

void inode_table::grow_to(fuse_ino_t ino, std::uint64_t end)
{
    std::lock_guard lock(mu_);
    // The size only ever grows here: a write ending at 100 leaves a size of 200 alone.
    if (auto it = nodes_.find(ino); it != nodes_.end() && it->second.size < end)
        it->second.size = end;
}

void inode_table::set_unsent_end(fuse_ino_t ino, std::uint64_t end)
{
    std::lock_guard lock(mu_);
    if (auto it = nodes_.find(ino); it != nodes_.end())
        it->second.unsent_end = end;
}

bool inode_table::keep_cache(fuse_ino_t ino, std::uint64_t size, std::int64_t mtime)
{
    std::lock_guard lock(mu_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end())
        return false;
    node& n = it->second;
    // Pages stay only when the previous call saw the same size and modification time: size 100 and
    // mtime 5 both times keeps them, while a size of 120 does not.
    const bool keep = n.pages_valid && n.pages_size == size && n.pages_mtime == mtime;
    // Without a modification time a change of the same size would go unseen.
    n.pages_valid = mtime != -1;
    n.pages_size = size;
    n.pages_mtime = mtime;
    return keep;
}

void inode_table::forget_cached_pages(fuse_ino_t ino)
{
    std::lock_guard lock(mu_);
    // The next keep_cache then answers false whatever it is given.
    if (auto it = nodes_.find(ino); it != nodes_.end())
        it->second.pages_valid = false;
}

} // namespace qmfs

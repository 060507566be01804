/*
 * Keeps attribute records by path in by_path_. age_ maps a rising order number back to each path,
 * so the record touched longest ago is the one evicted once there are more than max_entries. Every
 * public method takes mu_, and the private helpers expect it to be held. A record's values stand
 * while the service's view equals its basis. When the view differs, stands decides whether the new
 * view is our own change arriving (the record is armed) or the server's change, which erases the
 * record. rename and remove work on a path and its whole subtree as one ordered range.
 */
#include "driver/kept_attributes.hpp"

#include <vector>

namespace qmfs {

kept_attributes::record& kept_attributes::touch(const std::string& path)
{
    auto [it, made] = by_path_.try_emplace(path);
    record& r = it->second;
    // A record that already exists gives up its old place in age_ before it takes the new,
    // youngest order.
    if (!made)
        age_.erase(r.order);
    r.order = next_order_++;
    age_.emplace(r.order, path);
    // The record just made youngest is last in age_, so it is never the one evicted, and the
    // reference r stays valid.
    while (by_path_.size() > max_entries) {
        auto oldest = age_.begin();
        by_path_.erase(oldest->second);
        age_.erase(oldest);
    }
    return r;
}

bool kept_attributes::stands(std::map<std::string, record>::iterator it, service_view view, clock::time_point now)
{
    record& r = it->second;
    // A record made through arm has no basis yet, so the first view answered for it is adopted.
    if (!r.basis_known) {
        r.basis = view;
        r.basis_known = true;
        return true;
    }
    if (view == r.basis)
        return true;
    // A different view with no change of ours pending counts as the server's change. The record is
    // erased, which also invalidates it.
    if (!r.armed) {
        age_.erase(r.order);
        by_path_.erase(it);
        return false;
    }
    // Our own change arriving at the server; once settled, only this one more look is.
    r.basis = view;
    // Until settle_until, every new view is taken and the record stays armed. After that, one more
    // view is taken and disarms it, so the next different view erases the record.
    if (now >= r.settle_until)
        r.armed = false;
    return true;
}

void kept_attributes::set(const std::string& path, service_view view, const change& c, struct timespec wall_now,
                          clock::time_point now)
{
    std::lock_guard lock(mu_);
    // What was kept before the server's own change is not merged into what is set now.
    if (auto it = by_path_.find(path); it != by_path_.end())
        stands(it, view, now);
    record& r = touch(path);
    r.basis = view;
    r.basis_known = true;
    if (c.mode)
        r.values.mode = *c.mode & 07777;
    if (c.mtime)
        r.values.mtime = *c.mtime;
    if (c.atime)
        r.values.atime = *c.atime;
    r.values.ctime = wall_now;
}

kept_attributes::record& kept_attributes::arm(const std::string& path, clock::time_point now)
{
    record& r = touch(path);
    r.armed = true;
    r.settle_until = now + settle_time;
    return r;
}

void kept_attributes::changed_here(const std::string& path, bool content, clock::time_point now)
{
    std::lock_guard lock(mu_);
    record& r = arm(path, now);
    // Only the modification time falls back to the service's; mode and atime stay.
    if (content)
        r.values.mtime.reset();
}

void kept_attributes::written_here(const std::string& path, struct timespec wall_now, clock::time_point now)
{
    std::lock_guard lock(mu_);
    record& r = arm(path, now);
    r.values.mtime = wall_now;
    r.values.ctime = wall_now;
}

bool kept_attributes::drop_set_ids(const std::string& path, struct timespec wall_now)
{
    std::lock_guard lock(mu_);
    auto it = by_path_.find(path);
    if (it == by_path_.end() || !it->second.values.mode)
        return false;
    mode_t& mode = *it->second.values.mode;
    mode_t drop = S_ISUID;
    // Example: mode 02755 has both S_ISGID and S_IXGRP, so both set-id bits go. Mode 02745 has no
    // group execute bit, so its setgid bit stays.
    if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
        drop |= S_ISGID;
    // When none of the bits to drop are set, ctime is left as it was.
    if ((mode & drop) == 0)
        return false;
    mode &= ~drop;
    it->second.values.ctime = wall_now;
    return true;
}

bool kept_attributes::has_set_ids(const std::string& path) const
{
    std::lock_guard lock(mu_);
    auto it = by_path_.find(path);
    return it != by_path_.end() && it->second.values.mode && (*it->second.values.mode & (S_ISUID | S_ISGID));
}

std::optional<kept_attributes::kept> kept_attributes::answer(const std::string& path, service_view view,
                                                             clock::time_point now)
{
    std::lock_guard lock(mu_);
    auto it = by_path_.find(path);
    if (it == by_path_.end() || !stands(it, view, now))
        return std::nullopt;
    const kept& k = it->second.values;
    // A record holding only ctime, such as one made by changed_here, gives no answer.
    if (!k.mode && !k.mtime && !k.atime)
        return std::nullopt;
    return k;
}

void kept_attributes::erase_range(const std::string& path)
{
    // The trailing slash keeps a sibling such as a/bc out of the subtree of a/b.
    const std::string prefix = path + "/";
    auto drop = [&](std::map<std::string, record>::iterator it) {
        age_.erase(it->second.order);
        return by_path_.erase(it);
    };
    if (auto it = by_path_.find(path); it != by_path_.end())
        drop(it);
    // In the ordered map the subtree is contiguous: it starts at lower_bound(prefix) and ends at
    // the first key without the prefix.
    for (auto it = by_path_.lower_bound(prefix); it != by_path_.end() && it->first.starts_with(prefix);)
        it = drop(it);
}

void kept_attributes::rename(const std::string& from, const std::string& to)
{
    // An empty from is ignored here, whereas remove takes an empty path to mean every entry.
    if (from == to || from.empty())
        return;
    std::lock_guard lock(mu_);
    // Clearing the target and its subtree first means the moved keys cannot collide on
    // reinsertion.
    erase_range(to);
    const std::string prefix = from + "/";
    std::vector<std::map<std::string, record>::node_type> moved;
    if (auto it = by_path_.find(from); it != by_path_.end())
        moved.push_back(by_path_.extract(it));
    for (auto it = by_path_.lower_bound(prefix); it != by_path_.end() && it->first.starts_with(prefix);)
        moved.push_back(by_path_.extract(it++));
    for (auto& node : moved) {
        // Example: from a/b, to c. The key a/b/x/y loses the 4-character prefix a/b/ and becomes
        // c/x/y.
        node.key() = node.key() == from ? to : to + "/" + node.key().substr(prefix.size());
        // age_ must hold the new key, or a later eviction would erase the old path.
        age_[node.mapped().order] = node.key();
        by_path_.insert(std::move(node));
    }
}

void kept_attributes::remove(const std::string& path)
{
    std::lock_guard lock(mu_);
    if (path.empty()) {
        by_path_.clear();
        age_.clear();
        return;
    }
    erase_range(path);
}

std::size_t kept_attributes::size() const
{
    std::lock_guard lock(mu_);
    return by_path_.size();
}

} // namespace qmfs

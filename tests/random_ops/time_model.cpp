/*
 * Tracks what modification time a stat must show for each path. standing_ holds paths whose time
 * set_times gave and nothing has changed since, so target and reference must match exactly.
 * written_ holds paths changed since, with the moment the change began, so the target's time must
 * lie between that moment and the stat. after updates both from each operation the reference
 * accepted, and moves carry both records to the new names. Any other path gets only a loose check
 * against the run's start.
 */
#include "tests/random_ops/time_model.hpp"

#include <vector>

namespace random_ops {

namespace {

// Servers that list times to the minute only (FTP) show a recent change up to a minute early.
constexpr std::int64_t listing_slack_seconds = 120;

std::string parent_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool at_or_below(const std::string& path, const std::string& top)
{
    // A path matches itself and its descendants but not a sibling sharing a prefix: "a/b" is below
    // "a", "ab" is not.
    return path == top || (path.size() > top.size() && path.starts_with(top) && path[top.size()] == '/');
}

}  // namespace

void time_model::changed(const std::string& path)
{
    // Once both records are gone the path falls back to the loose check at the end of difference.
    standing_.erase(path);
    written_.erase(path);
}

void time_model::written(const std::string& path, stamp began)
{
    standing_.erase(path);
    written_[path] = began;
}

// Adding or removing an entry changes its folder's time; a path without a slash gives "", the
// root.
void time_model::entries_changed_in_folder_of(const std::string& path) { changed(parent_of(path)); }

void time_model::removed(const std::string& path)
{
    // The whole subtree goes, not just the entry.
    std::erase_if(standing_, [&](const std::string& p) { return at_or_below(p, path); });
    std::erase_if(written_, [&](const auto& w) { return at_or_below(w.first, path); });
}

void time_model::moved(const std::string& from, const std::string& to)
{
    // Records under from are copied with their prefix swapped before removed(from) erases them:
    // moving "d" to "e" turns "d/f" into "e/f".
    std::vector<std::string> carried;
    for (const auto& p : standing_)
        if (at_or_below(p, from)) carried.push_back(to + p.substr(from.size()));
    std::vector<std::pair<std::string, stamp>> carried_writes;
    for (const auto& [p, began] : written_)
        if (at_or_below(p, from)) carried_writes.emplace_back(to + p.substr(from.size()), began);
    removed(from);
    // Whatever the replaced destination held is dropped before the carried records go in.
    removed(to);
    standing_.insert(carried.begin(), carried.end());
    written_.insert(carried_writes.begin(), carried_writes.end());
    entries_changed_in_folder_of(from);
    entries_changed_in_folder_of(to);
}

void time_model::after(const operation& op, const outcome& reference, stamp began)
{
    // A refused operation changes no time.
    if (reference.error != error_class::ok) return;
    switch (op.kind) {
    case op_kind::set_times:
        // A set time overrides an earlier change record.
        written_.erase(op.path);
        standing_.insert(op.path);
        break;
    case op_kind::write:
        // A zero-length write is not counted as a change.
        if (op.length > 0) written(op.path, began);
        break;
    case op_kind::truncate: written(op.path, began); break;
    case op_kind::create:
        written(op.path, began);
        entries_changed_in_folder_of(op.path);
        break;
    case op_kind::mkdir:
        changed(op.path);
        entries_changed_in_folder_of(op.path);
        break;
    case op_kind::unlink:
    case op_kind::rmdir:
    case op_kind::open_unlink:
        removed(op.path);
        entries_changed_in_folder_of(op.path);
        break;
    case op_kind::rename:
    case op_kind::rename_over_open:
        // A rename onto its own name changes nothing.
        if (op.path != op.to) moved(op.path, op.to);
        break;
    case op_kind::read:
    case op_kind::stat:
    case op_kind::list:
    case op_kind::chmod: break;
    }
}

std::string time_model::difference(const std::string& path, const outcome& target, const outcome& reference,
                                   stamp now) const
{
    if (target.error != error_class::ok || reference.error != error_class::ok) return {};
    if (!target.mtime || !reference.mtime) return "no modification time";
    if (standing_.contains(path)) {
        if (*target.mtime != *reference.mtime)
            return "modification time: target " + to_string(*target.mtime) + ", reference " + to_string(*reference.mtime) +
                   " (set, nothing changed since)";
        return {};
    }
    if (auto w = written_.find(path); w != written_.end()) {
        if (*target.mtime < w->second)
            return "modification time: target " + to_string(*target.mtime) + ", changed at or after " +
                   to_string(w->second) + " (changed since any time was set)";
        if (*target.mtime > now)
            return "modification time: target " + to_string(*target.mtime) + ", later than the stat at " + to_string(now);
        return {};
    }
    // With a run start of 1000 s, recent is 880 s: a reference time of 990 s against a target time
    // of 500 s is reported, because the target shows a recent change as old.
    const stamp recent { run_start_.seconds - listing_slack_seconds, 0 };
    if (*reference.mtime >= recent && *target.mtime < recent)
        return "modification time: target " + to_string(*target.mtime) + ", reference " + to_string(*reference.mtime) +
               " (changed since any time was set)";
    return {};
}

}  // namespace random_ops

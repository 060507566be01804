/*
 * Maps folder inodes to a deadline and the set of names that may exist in them. A name is surely
 * absent only while the record is live and the name is not in the set. Records start empty in
 * made, grow in may_exist, and go on drop, on expiry, or when they reach max_names.
 */
#include "driver/known_folders.hpp"

#include <algorithm>

namespace qmfs {

void known_folders::made(fuse_ino_t folder, clock::time_point until)
{
    std::lock_guard lock(mu_);
    std::erase_if(folders_, [now = clock::now()](const auto& f) { return f.second.until <= now; });
    // Replacing an existing folder's record needs no room, so eviction happens only for a new
    // folder.
    if (folders_.size() >= max_folders && !folders_.contains(folder))
        folders_.erase(std::min_element(folders_.begin(), folders_.end(),
            [](const auto& a, const auto& b) { return a.second.until < b.second.until; }));
    folders_[folder] = record{until, {}};
}

void known_folders::may_exist(fuse_ino_t folder, std::string_view name, clock::time_point now)
{
    std::lock_guard lock(mu_);
    auto it = folders_.find(folder);
    if (it == folders_.end())
        return;
    if (now >= it->second.until || it->second.names.size() >= max_names) {
        folders_.erase(it);
        return;
    }
    it->second.names.emplace(name);
}

void known_folders::drop(fuse_ino_t folder)
{
    std::lock_guard lock(mu_);
    folders_.erase(folder);
}

bool known_folders::surely_absent(fuse_ino_t folder, std::string_view name, clock::time_point now) const
{
    std::lock_guard lock(mu_);
    auto it = folders_.find(folder);
    return it != folders_.end() && now < it->second.until && !it->second.names.contains(std::string(name));
}

} // namespace qmfs

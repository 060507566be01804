#pragma once
// What a service that died left in its cache folder: each drive's journal of changed files not yet
// on the server, with the cache file holding their data. At the next start they are moved out of
// the way of new drives, then every file goes to its drive again where that drive came back and
// the server still holds the copy the file was based on, or else into its owner's recovery folder.

#include "service/cache/recovery_folder.hpp"
#include "service/cache/unsent_journal.hpp"

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace filesys {

struct unsent_leftover {
    std::string cache_path;
    std::string journal_path;
    unsent_journal::contents contents;
};

// Renames every journal and its cache file ("cache<N>", "cache<N>.unsent") to "left<K>" and
// "left<K>.unsent", and reads all such pairs (also those an earlier start did not settle). A
// journal that names no drive is deleted with its cache file.
std::vector<unsent_leftover> take_unsent_leftovers(const std::string& folder,
                                                   const std::function<void(const std::string&)>& log);

// Reads `length` bytes of a block of the leftover's cache file.
using unsent_block_reader = std::function<bool(std::int32_t block, std::uint32_t length, void* out)>;
// Delivers one file to its drive when that drive came back: true when its upload was queued, or
// false with why.
using unsent_delivery = std::function<bool(const unsent_drive& drive, const unsent_file& file,
                                           const unsent_block_reader& read, std::string& why)>;

// Every file of the leftover delivered or kept (each named in the log), then the leftover deleted.
void settle_unsent(const unsent_leftover& leftover, const unsent_delivery& deliver, const recovery_folder& keeper,
                   const std::function<void(const std::string&)>& log, std::time_t now);

} // namespace filesys

/*
 * Sets aside the cache files and journals a previous run left behind, and settles what they owed
 * the server. take_unsent_leftovers works only in an absolute folder owned by the effective user
 * and closed to group and others. It renames each cacheN with its cacheN.unsent journal to leftM
 * and leftM.unsent, then reads every leftM journal, deleting pairs it cannot read. settle_unsent
 * is then called per leftover: it offers each recorded file to the delivery callback, passes those
 * refused to the keeper, and finally deletes both files.
 */
#include "service/cache/unsent_leftovers.hpp"

#include "platform/unique_fd.hpp"
#include "service/cache/cache_types.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace filesys {

namespace {

constexpr const char* journal_suffix = ".unsent";
// Leftovers looked at in one start; more wait for the next.
constexpr unsigned max_leftovers = 4096;

// "<prefix><digits>" and the digits' value.
bool numbered(const std::string& name, const char* prefix, unsigned long& number)
{
    // The digits must number one to nine, so std::stoul cannot overflow: "left12" gives 12, while
    // "left", "leftx" and a ten-digit suffix are refused.
    const std::size_t n = std::strlen(prefix);
    if (name.size() <= n || name.size() > n + 9 || name.compare(0, n, prefix) != 0)
        return false;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(n), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    number = std::stoul(name.substr(n));
    return true;
}

bool is_regular(int dir, const std::string& name)
{
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW a symbolic link fails the regular-file test instead of its target
    // passing it.
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> names_in(int dir)
{
    std::vector<std::string> names;
    // The listing works on a duplicate so that closedir closes it and not the caller's descriptor;
    // release hands ownership to the DIR once fdopendir succeeds.
    platform::unique_fd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    DIR* listing = copy ? ::fdopendir(copy.get()) : nullptr;
    if (listing == nullptr)
        return names;
    copy.release();
    // The copy shares the folder's position with every other: the listing starts from its start.
    ::rewinddir(listing);
    while (dirent* e = ::readdir(listing))
        if (names.size() < 4 * max_leftovers)
            names.emplace_back(e->d_name);
    ::closedir(listing);
    return names;
}

} // namespace

std::vector<unsent_leftover> take_unsent_leftovers(const std::string& folder,
                                                   const std::function<void(const std::string&)>& log)
{
    std::vector<unsent_leftover> out;
    // An empty or relative folder gives no leftovers.
    if (folder.empty() || folder[0] != '/')
        return out;
    platform::unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        return out;
    struct stat st {};
    // Only the service's own folder: nobody else may have put a journal there.
    if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return out;
    std::vector<std::string> names = names_in(dir.get());
    // next ends one past the highest leftM already present (left3 and left7 give 8), so renamed
    // pairs never land on an existing name.
    unsigned long next = 0;
    for (const std::string& name : names) {
        unsigned long k = 0;
        if (numbered(name, "left", k))
            next = std::max(next, k + 1);
    }
    // A drive's journal and its cache file leave the names new drives take.
    for (const std::string& name : names) {
        unsigned long k = 0;
        // Seven is the length of ".unsent"; only "cache<digits>.unsent" with a regular cacheN file
        // beside it is moved.
        if (!name.ends_with(journal_suffix) || !numbered(name.substr(0, name.size() - 7), "cache", k))
            continue;
        const std::string cache = name.substr(0, name.size() - 7);
        if (!is_regular(dir.get(), name) || !is_regular(dir.get(), cache))
            continue;
        const std::string left = "left" + std::to_string(next++);
        if (::renameat(dir.get(), cache.c_str(), dir.get(), left.c_str()) != 0 ||
            ::renameat(dir.get(), name.c_str(), dir.get(), (left + journal_suffix).c_str()) != 0)
            log("A journal of changes not yet on the server could not be set aside: " + folder + "/" + name + "\r\n");
    }
    // The folder is listed again to see the renames, then sorted by name, so "left10" comes before
    // "left2".
    names = names_in(dir.get());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        unsigned long k = 0;
        // The ".unsent" names fail numbered because of their suffix, so each pair is met once,
        // through its cache file.
        if (out.size() >= max_leftovers || !numbered(name, "left", k) || !is_regular(dir.get(), name))
            continue;
        unsent_leftover l;
        l.cache_path = folder + "/" + name;
        l.journal_path = l.cache_path + journal_suffix;
        auto contents = is_regular(dir.get(), name + journal_suffix) ? unsent_journal::read(l.journal_path)
                                                                     : std::nullopt;
        // A missing or unreadable journal leaves nothing to deliver, so the pair is deleted.
        if (!contents) {
            log("A journal of changes not yet on the server could not be read: " + l.journal_path + "\r\n");
            ::unlinkat(dir.get(), (name + journal_suffix).c_str(), 0);
            ::unlinkat(dir.get(), name.c_str(), 0);
            continue;
        }
        l.contents = std::move(*contents);
        out.push_back(std::move(l));
    }
    return out;
}

void settle_unsent(const unsent_leftover& leftover, const unsent_delivery& deliver, const recovery_folder& keeper,
                   const std::function<void(const std::string&)>& log, std::time_t now)
{
    platform::unique_fd data(::open(leftover.cache_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    // A cache file that cannot be opened or measured counts as empty, so every block read of
    // nonzero length then fails.
    const std::uint64_t data_size = data && ::fstat(data.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const unsent_block_reader read = [&](std::int32_t block, std::uint32_t length, void* out) {
        // Block b lies at b × cache_block_size; a negative block is rejected by the check below
        // before its offset is used.
        const std::uint64_t at = std::uint64_t(static_cast<std::uint32_t>(block)) * cache_block_size;
        // Reads of a marker value, longer than a block, or past the file's end are refused.
        if (block < 0 || length > cache_block_size || at + length > data_size)
            return false;
        auto* to = static_cast<char*>(out);
        for (std::uint32_t done = 0; done < length;) {
            const ssize_t n = ::pread(data.get(), to + done, length - done, static_cast<off_t>(at + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::uint32_t>(n);
        }
        return true;
    };
    const unsent_drive& drive = leftover.contents.drive;
    // Every recorded file is handled, whether queued, kept or neither, before the pair is deleted
    // at the end.
    for (const auto& entry : leftover.contents.files) {
        // A named reference: the block reader below captures it (a structured binding cannot be
        // captured by every compiler the fuzz build uses).
        const unsent_file& file = entry.second;
        std::string why;
        // A delivery that takes the file ends its handling here; why carries the reason for a
        // refusal into the log.
        if (deliver(drive, file, read, why)) {
            log("Upload left unfinished when the service ended queued again: " + file.path + "\r\n");
            continue;
        }
        log("Upload left unfinished when the service ended not queued again (" + why + "): " + file.path + "\r\n");
        recovery_folder::outcome kept;
        // An absent piece is the server's unchanged bytes, which the cache does not hold, so the
        // file cannot be rebuilt from the cache alone.
        if (std::any_of(file.blocks.begin(), file.blocks.end(), [](std::int32_t b) { return b == unsent_file::absent; })) {
            kept.why = "the cache does not hold the whole file";
        } else {
            std::uint64_t position = 0;
            auto block = std::make_unique<char[]>(cache_block_size);
            kept = keeper.keep(recovery_owner{drive.owner, drive.drive}, file.path, file.size,
                               [&](char* buffer, std::size_t n) {
                                   // Pieces in order, one block at a time.
                                   while (n > 0) {
                                       // p is the piece under position, in the offset within it,
                                       // and length that piece's size, short for the last one:
                                       // with a size of 1.5 blocks and position at 1.25 blocks, p
                                       // is 1, in is 0.25 block, length is 0.5 block and at most
                                       // 0.25 block is taken.
                                       const std::uint64_t p = position / cache_block_size;
                                       const auto in = static_cast<std::uint32_t>(position % cache_block_size);
                                       const auto length = static_cast<std::uint32_t>(
                                           std::min<std::uint64_t>(cache_block_size, file.size - p * cache_block_size));
                                       const std::size_t take = std::min<std::size_t>(n, length - in);
                                       // Holes are filled with zeros; other pieces are read whole
                                       // from the cache and the wanted slice is copied, so a slice
                                       // that starts mid-piece reads that piece again.
                                       if (file.blocks[p] == unsent_file::hole)
                                           std::memset(buffer, 0, take);
                                       else if (!read(file.blocks[p], length, block.get()))
                                           return false;
                                       else
                                           std::memcpy(buffer, block.get() + in, take);
                                       buffer += take;
                                       n -= take;
                                       position += take;
                                   }
                                   return true;
                               },
                               now);
        }
        if (kept.kept)
            log("Data that did not reach the server kept in " + kept.where + ": upload " + file.path + "\r\n");
        else
            log("Data that did not reach the server could not be kept (" + kept.why + "): upload " + file.path + "\r\n");
    }
    ::unlink(leftover.journal_path.c_str());
    ::unlink(leftover.cache_path.c_str());
}

} // namespace filesys

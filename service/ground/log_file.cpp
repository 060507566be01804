/*
 * Service log entries are appended to a file that is rotated before an append would push it past
 * max_bytes. open_log opens append-only without following links, making the parent folders and
 * retrying once when the path is missing. rotate shifts the numbered copies up and moves the live
 * file to ".1".
 */
#include "service/ground/log_file.hpp"

#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

platform::unique_fd open_log(const fs::path& path)
{
    // Never through a link someone put in the log's place.
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    platform::unique_fd fd(::open(path.c_str(), flags, 0640));
    if (!fd && errno == ENOENT && path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        fd = platform::unique_fd(::open(path.c_str(), flags, 0640));
    }
    return fd;
}

fs::path kept_name(const fs::path& path, unsigned n) { return fs::path(path.string() + "." + std::to_string(n)); }

void rotate(const fs::path& path, unsigned kept)
{
    std::error_code ec;
    if (kept == 0) {
        fs::remove(path, ec);
        return;
    }
    // The oldest copy goes first; with kept 3, ".2" becomes ".3", ".1" becomes ".2" and the log
    // becomes ".1". Rename errors are ignored.
    fs::remove(kept_name(path, kept), ec);
    for (unsigned n = kept; n > 1; --n) fs::rename(kept_name(path, n - 1), kept_name(path, n), ec);
    fs::rename(path, kept_name(path, 1), ec);
}

} // namespace

bool append_log_entries(const fs::path& path, const std::vector<std::string>& entries,
                        const log_file_limits& limits)
{
    platform::unique_fd fd = open_log(path);
    if (!fd) return false;
    std::uint64_t bytes = 0;
    for (const std::string& e : entries) bytes += e.size();
    struct stat st {};
    // An empty file is never rotated, so one oversized batch is still written whole; with 8 MiB
    // (8,388,608 bytes), a file of 8,388,400 plus 300 bytes of entries rotates.
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0
        && static_cast<std::uint64_t>(st.st_size) + bytes > limits.max_bytes) {
        // The descriptor is closed before the renames, and a fresh file is opened under the old
        // name.
        fd.reset();
        rotate(path, limits.kept);
        fd = open_log(path);
        if (!fd) return false;
    }
    // O_APPEND makes each write land whole at the end, between other writers' entries.
    for (const std::string& e : entries)
        if (!e.empty()) [[maybe_unused]] auto w = ::write(fd.get(), e.data(), e.size());
    // True only means the file opened; write results are not checked.
    return true;
}

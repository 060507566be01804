/*
 * Replaces a file by writing a uniquely named temporary beside it, syncing it, and renaming it
 * over the target.
 */
#include "desktop/atomic_file.hpp"

#include "platform/unique_fd.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

bool WriteFileAtomically(const std::filesystem::path& file, std::span<const std::uint8_t> data)
{
    std::string temp = file.string() + ".XXXXXX";
    platform::unique_fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd)
        return false;
    bool ok = ::fchmod(fd.get(), 0600) == 0;
    for (std::size_t done = 0; ok && done < data.size();) {
        ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        // Interrupted writes are retried; a write of zero bytes counts as failure, so the loop
        // cannot spin.
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd.get()) == 0;
    // Closed before the rename; on any failure the temporary is unlinked.
    fd.reset();
    ok = ok && ::rename(temp.c_str(), file.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

#include "gui/updater/download_check.hpp"

#include "platform/unique_fd.hpp"
#include "update/unpack.hpp"

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace updater {
namespace {

// The digest of the file's bytes; none past `limit` bytes.
std::optional<update::sha256_digest> plain_digest(int fd, std::uint64_t limit)
{
    update::sha256 hash;
    std::uint64_t total = 0;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return hash.finish();
        total += static_cast<std::uint64_t>(n);
        if (total > limit) return std::nullopt;
        hash.update({ buf.data(), static_cast<std::size_t>(n) });
    }
}

} // namespace

bool MatchesDigest(const std::filesystem::path& file, bool compressed, const update::listed_file& expected)
{
    platform::unique_fd source(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source) return false;
    if (!compressed) return plain_digest(source.get(), expected.size) == expected.digest;
    // Unpacked exactly as the swapper will, into a nameless file beside the download.
    platform::unique_fd unpacked(::open(file.parent_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!unpacked) return false;
    try {
        const update::unpacked u = update::unpack_bz2(source.get(), file, unpacked.get(), file, expected.size);
        return u.size == expected.size && u.digest == expected.digest;
    } catch (const std::exception&) {
        return false; // damaged or cut-off stream, or more bytes than listed
    }
}

} // namespace updater

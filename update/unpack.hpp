#pragma once
// Unpacking a ".bz2" download into the file that will be installed. The target grows through a
// shared mapping in 256 KB steps and is cut to the unpacked size at the end. Every stream of the
// file is unpacked (bzip2 writes several for large inputs when run in parallel); a damaged or
// cut-off stream fails, so a partly unpacked program file is never installed, and so does one that
// unpacks to more than the size the signed list gives: the target never grows past it.

#include "update/digest.hpp"

#include <cstdint>
#include <filesystem>

namespace update {

inline constexpr std::size_t unpack_step = 262144;

struct unpacked {
    std::uint64_t size = 0;
    sha256_digest digest {};
};

// Unpacks the open `source` into the open, empty `target`; the paths name them in messages. Throws
// update_error as soon as the unpacked bytes pass `limit`.
unpacked unpack_bz2(int source_fd, const std::filesystem::path& source, int target_fd,
                    const std::filesystem::path& target, std::uint64_t limit);

} // namespace update

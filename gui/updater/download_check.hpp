#pragma once
// Whether a downloaded file holds what the signed update list says: the SHA-256 of the bytes to
// install, after unpacking for a ".bz2" download.

#include "update/digest.hpp"

#include <filesystem>

namespace updater {

bool MatchesDigest(const std::filesystem::path& file, bool compressed, const update::sha256_digest& expected);

} // namespace updater

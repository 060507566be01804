#pragma once
// Whether a downloaded file holds what the signed update list says: the size and SHA-256 of the
// bytes to install, after unpacking for a ".bz2" download (which stops once past that size).

#include "update/update_list.hpp"

#include <filesystem>

namespace updater {

bool MatchesDigest(const std::filesystem::path& file, bool compressed, const update::listed_file& expected);

} // namespace updater

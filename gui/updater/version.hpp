#pragma once
// Four-part file versions as the updater uses them (update/file_version.hpp), failing with the
// updater's messages.

#include "update/file_version.hpp"

#include <filesystem>
#include <string_view>

namespace updater {

using update::FindVersionTranslation;
using update::four_part_version;
using update::UserDefaultLanguage;
using update::VersionLess;

// update::parse_version; throws CUpdaterException "Error parsing version value" for a text it does
// not take.
four_part_version ParseVersion(std::string_view text);

// The "FileVersion" of an installed program, picked through its translation table for `language`.
// Throws CUpdaterException "Error reading files version string" when the file has no readable
// version record or no such string, and "Error parsing version value" when it does not parse.
four_part_version ReadInstalledVersion(const std::filesystem::path& file, std::uint16_t language);

} // namespace updater

/*
 * Wraps the shared version reader and parser and turns each absent result into a CUpdaterException
 * with the updater's own message. The text that ReadInstalledVersion reads is parsed through
 * ParseVersion.
 */
#include "gui/updater/version.hpp"

#include "gui/updater/updater_exception.hpp"

namespace updater {

four_part_version ParseVersion(std::string_view text)
{
    auto v = update::parse_version(text);
    if (!v) throw CUpdaterException(error_parsing_version);
    return *v;
}

four_part_version ReadInstalledVersion(const std::filesystem::path& file, std::uint16_t language)
{
    auto text = update::installed_version_text(file, language);
    if (!text) throw CUpdaterException(error_reading_version);
    return ParseVersion(*text);
}

} // namespace updater

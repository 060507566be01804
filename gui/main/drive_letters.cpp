/*
 * Lists the drive letters the window may offer and maps a drive text to its letter link under the
 * service's drive root, which is read from the service settings again on each call.
 */
#include "gui/main/drive_letters.hpp"

#include "gui/main/service_settings_view.hpp"
#include "protocol/letter_links.hpp"

namespace main_window {

std::vector<std::u16string> FreeDriveLetters(const std::function<bool(char16_t letter)>& inUse)
{
    std::vector<std::u16string> out;
    for (char16_t c = u'C'; c <= u'Z'; ++c)
        if (!inUse(c)) out.push_back(std::u16string { c, u':' });
    return out;
}

std::filesystem::path ServiceDriveRoot() { return ServiceSettings().drive_root(); }

std::u16string DriveLetterText(std::u16string_view drive)
{
    if (drive.empty()) return {};
    char16_t c = drive.front();
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    // Only one letter, optionally followed by a colon, is accepted: "z" and "Z:" give "Z:", while
    // "Z:/", "ZZ" and "1" give empty.
    if (c < u'A' || c > u'Z' || drive.size() > 2 || (drive.size() == 2 && drive[1] != u':')) return {};
    return std::u16string { c, u':' };
}

std::filesystem::path DriveFolder(std::u16string_view drive)
{
    const std::u16string letter = DriveLetterText(drive);
    if (letter.empty()) return {};
    return volumes::letter_link(ServiceDriveRoot(), letter.front());
}

bool DriveLetterInUse(char16_t letter) { return volumes::letter_in_use(ServiceDriveRoot(), letter); }

} // namespace main_window

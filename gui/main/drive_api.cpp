/*
 * Wraps the client library's drive calls for the window and reads back which sites are mounted.
 * GrowingBuffer hides the library's too-small-buffer answer by retrying with twice the room.
 * DrivesList and DriveParam both rely on it, and MountedSites combines the two to pair each
 * mounted letter with the site name kept in its text.
 */
#include "gui/main/drive_api.hpp"

#include "gui/main/mount_block.hpp"

#include <algorithm>

namespace main_window {

std::optional<std::u16string> GrowingBuffer(unsigned cch, const std::function<int(unsigned, QMWCHAR*)>& fill)
{
    // Starting from 52, the sizes tried run 52, 104, ... up to 851968, which is fifteen calls
    // before giving up; starting from 256, the last try is exactly 1048576.
    for (; cch <= (1u << 20); cch *= 2) {
        std::u16string buffer(cch, u'\0');
        const int result = fill(cch, buffer.data());
        if (result == ResultBufferTooSmall) continue;
        if (result != ResultOk) return std::nullopt;
        // The text is cut at the first NUL, so the unused tail of the buffer is dropped.
        buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
        return buffer;
    }
    return std::nullopt;
}

int QmapiDriveApi::MountDrive(const MountDriveParams* params) { return ::MountDrive(params); }

int QmapiDriveApi::UnmountDrive(const std::string& drive) { return ::UnmountDrive(drive.c_str()); }

int QmapiDriveApi::SetDriveLabel(const std::string& drive, const std::u16string& label)
{
    return ::SetDriveLabel(drive.c_str(), label.c_str());
}

std::optional<std::u16string> QmapiDriveApi::DrivesList()
{
    return GrowingBuffer(52, [](unsigned cch, QMWCHAR* b) { return ::GetDrivesList(cch, b); });
}

std::optional<std::u16string> QmapiDriveApi::DriveParam(char16_t letter)
{
    // The letter becomes a one-character name, and the automount flag that is read back is not
    // used.
    const char name[2] = { static_cast<char>(letter), '\0' };
    return GrowingBuffer(256, [&](unsigned cch, QMWCHAR* b) {
        int automount = 0;
        return ::GetDriveProperties(name, cch, b, &automount);
    });
}

int QmapiDriveApi::Shutdown() { return ::QuillmapShutdown(); }

std::vector<MountedSite> MountedSites(DriveApi& api)
{
    std::vector<MountedSite> out;
    auto list = api.DrivesList();
    if (!list) return out;
    // Folder mount points run in the same text; only letters name drives here, each once.
    std::u16string letters;
    for (char16_t c : *list)
        if (c >= u'A' && c <= u'Z' && letters.find(c) == std::u16string::npos) letters += c;
    for (char16_t letter : letters) {
        auto param = api.DriveParam(letter);
        if (!param) continue;
        auto name = SiteNameFromParam(*param);
        if (!name.empty()) out.push_back({ letter, std::move(name) });
    }
    return out;
}

} // namespace main_window

/*
 * Derives the user's configuration folder from where the registry folder is placed, and creates
 * the GUI's own owner-only folder inside it. Also provides a parents-first folder creator and a
 * helper that appends a separator. GetAppDataFolder relies on CreateDirectoryPath to make the
 * configuration folder before making its own.
 */
#include "desktop/app_folders.hpp"

#include "platform/paths.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace fs = std::filesystem;

fs::path UserConfigFolder()
{
    // The user hive lives at <config>/quillmap/registry; one place decides where <config> is.
    return platform::paths::user_registry_dir().parent_path().parent_path();
}

fs::path GetAppDataFolder()
{
    fs::path folder = UserConfigFolder() / "Quillmap";
    std::error_code error;
    if (!CreateDirectoryPath(UserConfigFolder(), error))
        return {};
    // Uses mkdir so the new folder gets mode 0700; a folder that already exists keeps its mode.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    if (!fs::is_directory(folder, error))
        return {};
    // Appending an empty name gives the path a trailing separator.
    return folder / "";
}

std::u16string WithTrailingSeparator(std::u16string_view text)
{
    std::u16string out(text);
    if (out.empty() || out.back() != u'/') out += u'/';
    return out;
}

bool CreateDirectoryPath(const fs::path& path, std::error_code& error)
{
    error.clear();
    fs::path prefix = path.root_path();
    for (const fs::path& piece : path.relative_path()) {
        if (piece.empty())
            continue;
        prefix /= piece;
        if (::mkdir(prefix.c_str(), 0777) == 0)
            continue;
        int err = errno;
        if (err != EEXIST) {
            error.assign(err, std::generic_category());
            return false;
        }
        // Something that already exists counts only if it is a directory; a file in the way stops
        // the walk.
        if (!fs::is_directory(prefix)) {
            error = std::make_error_code(std::errc::not_a_directory);
            return false;
        }
    }
    return true;
}

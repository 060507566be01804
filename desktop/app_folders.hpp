#pragma once
// The GUI's own folder under the user's configuration folder, and folder creation.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

// The user's configuration folder ($XDG_CONFIG_HOME or ~/.config, under QUILLMAP_ROOT in tests).
std::filesystem::path UserConfigFolder();

// <config>/Quillmap/, created owner-only (it holds credentials) when missing; empty on failure.
// Every file of the GUI ("Option.cfg", "QMSites.ini") lives here.
std::filesystem::path GetAppDataFolder();

// The text with a folder separator at its end, unless it already ends in one ("" gives "/").
std::u16string WithTrailingSeparator(std::u16string_view text);

// Creates every missing folder of an absolute path, parents first. A failure other than "exists"
// stops the walk and is returned in error; the root itself is never created.
bool CreateDirectoryPath(const std::filesystem::path& path, std::error_code& error);

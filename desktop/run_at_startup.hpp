#pragma once
// Starting the GUI at login: the entry "Quillmap" in the user's autostart folder runs the program
// with "-tray" (the XDG counterpart of the Run value).

#include <filesystem>
#include <string>

// <config>/autostart/Quillmap.desktop
std::filesystem::path RunEntryPath();

// The entry's text for a program file.
std::string RunEntryText(const std::filesystem::path& program);

// Writes the entry for the program (the running one when empty) or deletes it. A folder that
// cannot be written is skipped silently, as is a program path that cannot be read.
void UpdateRunKey(bool runAtStartup, const std::filesystem::path& program = {});

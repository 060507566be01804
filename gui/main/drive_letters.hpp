#pragma once
// Drive letters as the window offers them: C to Z (A and B never), each not in use. A letter is in
// use while its link under the service's drive root leads to a live mount.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace main_window {

// "C:", "D:", ... for every letter from C to Z that inUse does not claim.
std::vector<std::u16string> FreeDriveLetters(const std::function<bool(char16_t letter)>& inUse);

// The service's drive root: its setting "DriveRoot" when that is an absolute path, else the default.
std::filesystem::path ServiceDriveRoot();
// Where the drive of a letter text ("Z:" or "Z") shows in the file system; empty for a text that
// is not a letter.
std::filesystem::path DriveFolder(std::u16string_view drive);
// "Z:" of a drive text that names a letter ("z", "Z:"); empty for any other text.
std::u16string DriveLetterText(std::u16string_view drive);
// Whether the letter's link leads to a live mount now.
bool DriveLetterInUse(char16_t letter);

} // namespace main_window

#pragma once
// The file of the module the service program is looked for beside: the library itself unless
// set_hinstance named another.

#include <filesystem>

namespace qmapi {

std::filesystem::path module_file();
void set_module_file(const std::filesystem::path& file);
// The file of the loaded object that holds `address`; empty when none does.
std::filesystem::path module_file_of(const void* address);

} // namespace qmapi

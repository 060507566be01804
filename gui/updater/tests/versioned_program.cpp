/*
 * Builds test program files that carry a version record. The record text goes to a side file,
 * objcopy adds that file to a copy of /bin/true at the target path as a read-only section that is
 * not loaded, and the side file is then removed.
 */
#include "gui/updater/tests/versioned_program.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace updater::test {

void make_versioned_program(const std::filesystem::path& path, const std::string& record)
{
    const auto record_file = path.string() + ".record";
    std::ofstream(record_file, std::ios::binary) << record;
    const std::string command = "objcopy --add-section .qm_version='" + record_file
        + "' --set-section-flags .qm_version=noload,readonly /bin/true '" + path.string() + "'";
    const int rc = std::system(command.c_str());
    // The record file is removed before the result is checked, so a failing objcopy leaves no side
    // file behind.
    std::filesystem::remove(record_file);
    if (rc != 0) throw std::runtime_error("objcopy failed: " + command);
}

std::string english_record(const std::string& version)
{
    return "\\VarFileInfo\\Translation=040904B0\n\\StringFileInfo\\040904B0\\FileVersion=" + version + "\n";
}

} // namespace updater::test

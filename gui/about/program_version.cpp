/*
 * Reads the version record of a file, or of the running program through /proc/self/exe, and looks
 * up FileVersion under the record's first translation.
 */
#include "gui/about/program_version.hpp"

#include "update/elf_version_record.hpp"

#include <cstdio>

std::optional<std::string> ProgramFileVersion(const std::filesystem::path& program)
{
    const auto record = update::read_version_record(program.empty() ? std::filesystem::path("/proc/self/exe") : program);
    if (!record) return std::nullopt;
    const auto table = record->translations();
    if (!table || table->empty()) return std::nullopt;
    const std::uint32_t entry = table->front();
    char query[64];
    // The low half of the entry comes first: entry 0x00020001 gives the key part 00010002.
    std::snprintf(query, sizeof query, "\\StringFileInfo\\%04X%04X\\FileVersion", entry & 0xFFFFu, entry >> 16);
    const std::string* version = record->find(query);
    return version ? std::optional<std::string>(*version) : std::nullopt;
}

#pragma once
// The version record of a program file. A program carries it in the ELF section ".qm_version" as
// text lines "NAME=VALUE" whose names are the queries a version resource answers:
//   \VarFileInfo\Translation=04090000 04120000     (entries "%04X%04X": language, code page)
//   \StringFileInfo\04090000\FileVersion=1, 0, 0, 2
// The build writes it with objcopy --add-section.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update {

inline constexpr std::string_view version_section_name = ".qm_version";

struct version_record {
    std::map<std::string, std::string, std::less<>> values;

    // The translation table; nullopt when the record has none or it is malformed.
    std::optional<std::vector<std::uint32_t>> translations() const;
    const std::string* find(std::string_view name) const;
};

// The record of a 64-bit little-endian ELF file; nullopt when the file cannot be read, is no such
// ELF file or has no version section. Every offset and size read from the file is checked.
std::optional<version_record> read_version_record(const std::filesystem::path& file);

// The record's text to values; lines without '=' are skipped.
version_record parse_version_record(std::string_view text);

} // namespace update

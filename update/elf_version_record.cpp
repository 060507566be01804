/*
 * Reads a text record of NAME=VALUE lines from a named section of a 64-bit little-endian ELF file
 * and answers lookups on it. read_version_record checks the ELF identification, then reads the
 * section header table and the section-name string table. It finds the first section named
 * version_section_name and hands that section's bytes to parse_version_record. Every read goes
 * through read_at, which refuses ranges outside the file, and sizes taken from the file are capped
 * before buffers are allocated.
 */
#include "update/elf_version_record.hpp"

#include "platform/bytes.hpp"
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace update {
namespace {

// Without leading and trailing blanks, tabs, CRs (and NULs at the end).
std::string_view trim(std::string_view s)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && (blank(s.back()) || s.back() == '\0')) s.remove_suffix(1);
    return s;
}

constexpr std::size_t elf_header_size = 64;
constexpr std::size_t section_header_size = 64;
// These caps bound the buffers that read_at allocates from sizes read out of the file.
constexpr std::uint64_t max_record_size = 64 * 1024;
constexpr std::uint64_t max_names_size = 1024 * 1024;
constexpr std::uint16_t max_sections = 4096;

bool read_at(int fd, std::uint64_t offset, std::vector<std::uint8_t>& out, std::uint64_t size, std::uint64_t file_size)
{
    // The check is written as size > file_size - offset so it cannot overflow. The subtraction is
    // reached only once offset <= file_size is known.
    if (offset > file_size || size > file_size - offset) return false;
    out.assign(static_cast<std::size_t>(size), 0);
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        // pread may return a short count or be interrupted. The loop resumes at done, and a zero
        // return, where the file ends early, fails.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

struct section_header {
    std::uint32_t name = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

section_header read_section_header(platform::byte_reader& r)
{
    section_header h;
    h.name = r.u32();
    r.skip(4 + 8 + 8); // type, flags, address
    h.offset = r.u64();
    h.size = r.u64();
    r.skip(4 + 4 + 8 + 8); // link, info, alignment, entry size
    return h;
}

} // namespace

std::optional<std::vector<std::uint32_t>> version_record::translations() const
{
    const std::string* text = find("\\VarFileInfo\\Translation");
    if (!text) return std::nullopt;
    std::vector<std::uint32_t> table;
    std::string_view rest = *text;
    // Each pass trims the rest first, so a run of blanks between entries counts as one separator.
    while (!(rest = trim(rest)).empty()) {
        const std::string_view token = rest.substr(0, rest.find(' '));
        rest.remove_prefix(token.size());
        std::uint32_t v = 0;
        auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v, 16);
        // Each entry must be exactly eight hex digits. "04090000" gives v = 0x04090000, which is
        // swapped to 0x00000409.
        if (token.size() != 8 || ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
        // "%04X%04X" is language then code page; the table keeps the language in the low half.
        table.push_back((v >> 16) | (v << 16));
    }
    return table;
}

const std::string* version_record::find(std::string_view name) const
{
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
}

version_record parse_version_record(std::string_view text)
{
    version_record record;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        // On the last line without a line feed, end is npos, so the whole remainder is consumed
        // and the loop ends.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // When a name repeats, emplace keeps the first value.
        record.values.emplace(std::string(trim(line.substr(0, eq))), std::string(trim(line.substr(eq + 1))));
    }
    return record;
}

std::optional<version_record> read_version_record(const std::filesystem::path& file)
{
    // O_NONBLOCK keeps open from blocking on a FIFO. The S_ISREG check then rejects anything that
    // is not a regular file.
    platform::unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto file_size = static_cast<std::uint64_t>(st.st_size);

    std::vector<std::uint8_t> bytes;
    if (!read_at(fd.get(), 0, bytes, elf_header_size, file_size)) return std::nullopt;
    platform::byte_reader header(bytes);
    const auto ident = header.bytes(16);
    // The identification must hold magic 0x7F 'E' 'L' 'F', class 2 (64-bit) and data encoding 1
    // (little-endian).
    if (!header.ok() || ident[0] != 0x7F || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F' || ident[4] != 2
        || ident[5] != 1)
        return std::nullopt;
    header.skip(2 + 2 + 4 + 8 + 8); // type, machine, version, entry, program headers
    const std::uint64_t table_offset = header.u64();
    header.skip(4 + 2 + 2 + 2); // flags, header size, program header size and count
    const std::uint16_t entry_size = header.u16();
    const std::uint16_t count = header.u16();
    const std::uint16_t names_index = header.u16();
    // names_index < count keeps sections[names_index] in range. The cap on count limits the table
    // read to 4096 * 64 bytes.
    if (!header.ok() || entry_size != section_header_size || count == 0 || count > max_sections || names_index >= count)
        return std::nullopt;

    std::vector<std::uint8_t> table;
    if (!read_at(fd.get(), table_offset, table, std::uint64_t { count } * section_header_size, file_size))
        return std::nullopt;
    std::vector<section_header> sections;
    platform::byte_reader r(table);
    for (std::uint16_t i = 0; i < count; ++i) sections.push_back(read_section_header(r));
    if (!r.ok()) return std::nullopt;

    const section_header& names_section = sections[names_index];
    std::vector<std::uint8_t> names;
    if (names_section.size > max_names_size
        || !read_at(fd.get(), names_section.offset, names, names_section.size, file_size))
        return std::nullopt;
    for (const auto& s : sections) {
        // A name offset past the end of the string table is skipped rather than read.
        if (s.name >= names.size()) continue;
        const char* begin = reinterpret_cast<const char*>(names.data()) + s.name;
        // strnlen stops at the end of the table, so a name without a terminating NUL cannot run
        // past the buffer.
        const std::string_view name(begin, strnlen(begin, names.size() - s.name));
        if (name != version_section_name) continue;
        std::vector<std::uint8_t> text;
        if (s.size > max_record_size || !read_at(fd.get(), s.offset, text, s.size, file_size)) return std::nullopt;
        // Only the first matching section is parsed, and a read failure there ends the search.
        return parse_version_record(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    }
    return std::nullopt;
}

} // namespace update

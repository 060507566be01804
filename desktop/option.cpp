/*
 * Keeps the options record as one fixed 828-byte block. ToBytes and FromBytes write and read the
 * fields in offset order through the platform byte writer and reader. The text helpers turn each
 * 260-byte zero-terminated field into a wide string and back. Load and Save find the file through
 * OptionFile and read or replace exactly one block, and Save then brings the start-at-login entry
 * in line with the record.
 */
#include "desktop/option.hpp"

#include "desktop/app_folders.hpp"
#include "desktop/atomic_file.hpp"
#include "desktop/run_at_startup.hpp"
#include "platform/bytes.hpp"
#include "platform/codepage.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

std::u16string ReadText(const std::array<std::uint8_t, COption::text_size>& field)
{
    // A field with no zero byte is read whole, all 260 bytes.
    auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    std::string_view bytes(reinterpret_cast<const char*>(field.data()),
                           static_cast<std::size_t>(end - field.begin()));
    // Decoded in the ANSI code page when that succeeds, otherwise taken as UTF-8.
    return platform::decode(bytes, platform::cp_acp).value_or(platform::utf8_to_utf16(bytes));
}

void WriteText(std::array<std::uint8_t, COption::text_size>& field, std::u16string_view text)
{
    std::string ansi = platform::utf16_to_utf8(text);
    // One byte is held back for the terminating zero. Example: 200 two-byte characters give 400
    // bytes; n starts at 259, which is a continuation byte, and backs up to 258, keeping 129 whole
    // characters.
    std::size_t n = std::min(ansi.size(), COption::text_size - 1);
    // Never cut a multi-byte character in two.
    while (n > 0 && n < ansi.size() && (static_cast<unsigned char>(ansi[n]) & 0xC0) == 0x80)
        --n;
    // Clearing the whole field first drops any tail left by a longer earlier text.
    field.fill(0);
    std::copy_n(ansi.begin(), n, field.begin());
}

fs::path OptionFile(const fs::path& folder)
{
    // When the application-data folder cannot be made the result is the bare file name, which Save
    // refuses.
    return (folder.empty() ? GetAppDataFolder() : folder) / option_file_name;
}

} // namespace

std::u16string COption::GetLogFolder() const { return ReadText(m_szLogFolder); }
void COption::SetLogFolder(std::u16string_view folder) { WriteText(m_szLogFolder, folder); }
std::u16string COption::GetLastSite() const { return ReadText(m_szLastSite); }
void COption::SetLastSite(std::u16string_view site) { WriteText(m_szLastSite, site); }

std::vector<std::uint8_t> COption::ToBytes() const
{
    platform::byte_writer w;
    // The write order fixes the offsets: six ints at 0 to 20, reserved ints at 24 to 32, the log
    // switch at 36, the texts at 40 and 300, the two ints at 560 and 564 and the reserved block
    // from 568.
    for (std::int32_t v : {m_nVersion, m_bOpenExplorer, m_bSelectInStatus, m_bRunAtStartup,
                           m_bServiceAutostart, m_bTrayShowsAlways})
        w.i32(v);
    for (std::int32_t v : m_reserved)
        w.i32(v);
    w.i32(m_bWriteLog);
    w.bytes(m_szLogFolder);
    w.bytes(m_szLastSite);
    w.i32(m_nMaxLogSizeKB);
    w.i32(m_nLanguage);
    w.bytes(m_reservedBlock);
    return w.take();
}

std::optional<COption> COption::FromBytes(std::span<const std::uint8_t> block)
{
    if (block.size() < record_size)
        return std::nullopt;
    // Only the first 828 bytes are read, so longer input is accepted and its tail ignored.
    platform::byte_reader r(block.first(record_size));
    COption o;
    o.m_nVersion = r.i32();
    if (o.m_nVersion != 0)
        return std::nullopt;
    o.m_bOpenExplorer = r.i32();
    o.m_bSelectInStatus = r.i32();
    o.m_bRunAtStartup = r.i32();
    o.m_bServiceAutostart = r.i32();
    o.m_bTrayShowsAlways = r.i32();
    for (std::int32_t& v : o.m_reserved)
        v = r.i32();
    o.m_bWriteLog = r.i32();
    auto copy = [&r](auto& field) {
        auto b = r.bytes(field.size());
        std::copy(b.begin(), b.end(), field.begin());
    };
    copy(o.m_szLogFolder);
    copy(o.m_szLastSite);
    o.m_nMaxLogSizeKB = r.i32();
    o.m_nLanguage = r.i32();
    copy(o.m_reservedBlock);
    // The reader's state is checked once, after every field has been read.
    if (!r.ok())
        return std::nullopt;
    return o;
}

bool COption::Load(const fs::path& folder)
{
    std::ifstream in(OptionFile(folder), std::ios::binary);
    if (!in)
        return false;
    std::vector<std::uint8_t> block(record_size);
    in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(record_size));
    // A short file fails here, before FromBytes is called; a longer one has only its first block
    // read.
    if (static_cast<std::size_t>(in.gcount()) != record_size)
        return false;
    // The record is replaced only after the block parses, so every failure above leaves it
    // unchanged.
    auto loaded = FromBytes(block);
    if (!loaded)
        return false;
    *this = *loaded;
    return true;
}

bool COption::Save(const fs::path& folder)
{
    fs::path file = OptionFile(folder);
    if (file == option_file_name) // no application-data folder
        return false;
    if (!WriteFileAtomically(file, ToBytes()))
        return false;
    // The login entry is updated only after the options file is written, and its own failures do
    // not change the result.
    UpdateRunKey(GetRunAtStartup());
    return true;
}

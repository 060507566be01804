#pragma once
// The program options record and its file "Option.cfg": one 828-byte little-endian block with
// no header, kept byte for byte so existing files stay readable.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class COption {
public:
    static constexpr std::size_t record_size = 828;
    static constexpr std::size_t text_size = 260; // ANSI, zero-terminated
    static constexpr std::size_t reserved_block_size = 260;

    COption() = default;

    std::int32_t GetVersion() const { return m_nVersion; }
    bool GetOpenExplorer() const { return m_bOpenExplorer != 0; }
    void SetOpenExplorer(bool v) { m_bOpenExplorer = v; }
    bool GetSelectInStatus() const { return m_bSelectInStatus != 0; }
    void SetSelectInStatus(bool v) { m_bSelectInStatus = v; }
    bool GetRunAtStartup() const { return m_bRunAtStartup != 0; }
    void SetRunAtStartup(bool v) { m_bRunAtStartup = v; }
    // The service start type wish, read from the file and written back; no dialog shows it.
    bool GetServiceAutostart() const { return m_bServiceAutostart != 0; }
    // Stores the wish and asks the client library to give the service that start type (automatic
    // or on demand); the library reports no failure. Lives in option_autostart.cpp, so only its
    // callers link the client library.
    void SetServiceAutostart(bool v);
    bool GetTrayShowsAlways() const { return m_bTrayShowsAlways != 0; }
    void SetTrayShowsAlways(bool v) { m_bTrayShowsAlways = v; }
    bool GetWriteLog() const { return m_bWriteLog != 0; }
    void SetWriteLog(bool v) { m_bWriteLog = v; }
    std::int32_t GetMaxLogSizeKB() const { return m_nMaxLogSizeKB; }
    void SetMaxLogSizeKB(std::int32_t kb) { m_nMaxLogSizeKB = kb; }
    // 1 = Korean, anything else English.
    std::int32_t GetLanguage() const { return m_nLanguage; }
    void SetLanguage(std::int32_t language) { m_nLanguage = language; }

    // The three reserved ints at offsets 24, 28 and 32, kept as read; index 0 to 2 (others read 0
    // and are not stored).
    std::int32_t GetReserved(std::size_t index) const { return index < m_reserved.size() ? m_reserved[index] : 0; }
    void SetReserved(std::size_t index, std::int32_t v)
    {
        if (index < m_reserved.size()) m_reserved[index] = v;
    }

    // Wide text in and out; stored as ANSI cut to 259 bytes at a character boundary.
    std::u16string GetLogFolder() const;
    void SetLogFolder(std::u16string_view folder);
    std::u16string GetLastSite() const;
    void SetLastSite(std::u16string_view site);

    // The 828-byte block, and the record from one (nullopt when shorter or not version 0;
    // bytes past 828 are ignored).
    std::vector<std::uint8_t> ToBytes() const;
    static std::optional<COption> FromBytes(std::span<const std::uint8_t> block);

    // "Option.cfg" in the folder (GetAppDataFolder() when empty). Load leaves the record as it
    // is when the file is missing, short or foreign; Save replaces the file whole (temp file +
    // rename) and then updates the start-at-login entry. Both false when the file could not be
    // read or written, which the caller ignores.
    bool Load(const std::filesystem::path& folder = {});
    bool Save(const std::filesystem::path& folder = {});

    bool operator==(const COption&) const = default;

private:
    using text_field = std::array<std::uint8_t, text_size>;

    std::int32_t m_nVersion = 0;
    std::int32_t m_bOpenExplorer = 1;
    std::int32_t m_bSelectInStatus = 0;
    std::int32_t m_bRunAtStartup = 1;
    std::int32_t m_bServiceAutostart = 0;
    std::int32_t m_bTrayShowsAlways = 1;
    std::array<std::int32_t, 3> m_reserved{};
    std::int32_t m_bWriteLog = 0;
    text_field m_szLogFolder{};
    text_field m_szLastSite{};
    std::int32_t m_nMaxLogSizeKB = 0;
    std::int32_t m_nLanguage = 0;
    std::array<std::uint8_t, reserved_block_size> m_reservedBlock{};
};

inline constexpr std::string_view option_file_name = "Option.cfg";

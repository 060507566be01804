#pragma once
// Per-site logs: the lines of every connected site's log in memory, keyed by the site's Name, and
// the site's log file "<folder>/<Name>.log" (UTF-16LE with a byte order mark, CR LF line ends).
// GUI thread only.

#include "gui/app/format_text.hpp"

#include <ctime>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class COption;

struct LogFileData {
    std::filesystem::path path;
    std::vector<std::u16string> lines; // without line ends
};

class CLogManager {
public:
    // The local time that AddLine stamps lines with; tests pass a fixed one.
    using Clock = std::function<std::tm()>;
    static std::tm LocalNow();

    // The options decide whether logs are written (m_bWriteLog) and the size at which a file
    // restarts (m_nMaxLogSizeKB); they are read at each write, so they must outlive the manager.
    explicit CLogManager(const COption& options, Clock clock = LocalNow);
    ~CLogManager(); // FlushAll
    CLogManager(const CLogManager&) = delete;
    CLogManager& operator=(const CLogManager&) = delete;

    void SetFolder(std::u16string_view folder);
    std::u16string GetFolder() const { return folder_; }

    // Opens the name's log (replacing an open one of that name unwritten) and loads its file.
    void Open(std::u16string_view name);
    // Appends "<date> <time> : <message>" with the message formatted from a pack text.
    void AddLine(std::u16string_view name, std::u16string_view format, std::initializer_list<FormatArg> args = {});
    // Writes the log when logging is on, then forgets it.
    void Close(std::u16string_view name);
    int GetLineCount(std::u16string_view name) const;
    void GetLines(std::u16string_view name, std::vector<std::u16string>& out) const;
    void ClearLines(std::u16string_view name);
    // Writes the name's log file from its first line.
    void Flush(std::u16string_view name);
    // Writes every open log when logging is on, then forgets them all.
    void FlushAll();
    const LogFileData* Lookup(std::u16string_view name) const;

    // The file of a name's log (empty when no folder is set), and its removal.
    std::filesystem::path GetLogPath(std::u16string_view name) const;
    bool DeleteLogFile(std::u16string_view name) const;

private:
    void Load(LogFileData& log) const;
    bool Writing() const;

    const COption& options_;
    Clock clock_;
    std::u16string folder_;
    std::map<std::u16string, LogFileData, std::less<>> logs_;
};

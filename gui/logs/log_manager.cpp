/*
 * Keeps each open log's lines in memory under its name and writes them to a UTF-16 file that
 * starts with a byte order mark and ends each line with CR LF. Open reads an existing file back
 * into lines, but only when it starts with the mark; AddLine appends time-stamped lines; Close and
 * FlushAll write the whole list when the options turn logging on, then drop it. Flush rewrites the
 * file from the first line and starts it over whenever it reaches the size limit. The options are
 * read at each write, so changes take effect at the next write.
 */
#include "gui/logs/log_manager.hpp"

#include "desktop/app_folders.hpp"
#include "desktop/option.hpp"
#include "platform/bytes.hpp"
#include "platform/codepage.hpp"
#include "platform/unique_fd.hpp"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The mark is written and checked through the same byte_writer and byte_reader u16, so a file that
// starts with the reversed pair does not match.
constexpr std::uint16_t byte_order_mark = 0xFEFF;

std::vector<std::uint8_t> encode_bom()
{
    platform::byte_writer w;
    w.u16(byte_order_mark);
    return w.take();
}

// Keeps writing after partial writes and retries writes interrupted by a signal; any other error
// gives false, leaving some bytes written.
bool write_all(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

platform::unique_fd create_file(const fs::path& path)
{
    // O_TRUNC empties an existing file, so each flush rewrites it from scratch; the process umask
    // trims the 0666 mode.
    return platform::unique_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
}

// A site Name is a file name here: a path separator or NUL in it must not lead elsewhere.
std::string file_name_of(std::u16string_view name)
{
    // Dots are kept but separators are not, so "../../escape" becomes ".._.._escape.log" inside
    // the folder.
    std::u16string safe(name);
    for (char16_t& c : safe)
        if (c == u'/' || c == u'\0')
            c = u'_';
    return platform::utf16_to_utf8(safe) + ".log";
}

} // namespace

std::tm CLogManager::LocalNow()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
}

CLogManager::CLogManager(const COption& options, Clock clock) : options_(options), clock_(std::move(clock)) {}

CLogManager::~CLogManager() { FlushAll(); }

void CLogManager::SetFolder(std::u16string_view folder) { folder_ = folder; }

fs::path CLogManager::GetLogPath(std::u16string_view name) const
{
    // Without a folder there is no log file: the root of the file system is nobody's log folder.
    if (folder_.empty())
        return {};
    return fs::path(platform::utf16_to_utf8(folder_)) / file_name_of(name);
}

bool CLogManager::DeleteLogFile(std::u16string_view name) const
{
    fs::path path = GetLogPath(name);
    return !path.empty() && ::unlink(path.c_str()) == 0;
}

bool CLogManager::Writing() const { return options_.GetWriteLog(); }

void CLogManager::Open(std::u16string_view name)
{
    // The path is taken when the log opens, so a folder set later does not move an open log.
    LogFileData log{GetLogPath(name), {}};
    Load(log);
    // insert_or_assign replaces a log already open under that name, dropping its unwritten lines.
    logs_.insert_or_assign(std::u16string(name), std::move(log));
}

void CLogManager::Load(LogFileData& log) const
{
    if (log.path.empty())
        return;
    platform::unique_fd fd(::open(log.path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    // A missing file or one that is not a regular file leaves the log empty.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // A file that shrank while being read keeps only the bytes actually read.
    bytes.resize(got);

    platform::byte_reader in(bytes);
    // ok() is checked after the read, so a file of fewer than two bytes is refused too.
    if (in.u16() != byte_order_mark || !in.ok())
        return;
    // Halving the rest drops an odd trailing byte.
    std::u16string text = in.utf16(in.remaining() / 2);
    // Lines end at LF; a CR before it belongs to the line end, and a last line may lack one.
    std::size_t start = 0;
    // "one\ntwo\r\n\r\nlast" gives "one", "two", "" and "last"; text that ends in LF ends the loop
    // with no empty line after it.
    while (start < text.size()) {
        std::size_t end = text.find(u'\n', start);
        std::size_t stop = end == std::u16string::npos ? text.size() : end;
        std::size_t len = stop - start;
        if (end != std::u16string::npos && len > 0 && text[stop - 1] == u'\r')
            --len;
        log.lines.push_back(text.substr(start, len));
        if (end == std::u16string::npos)
            break;
        start = end + 1;
    }
}

void CLogManager::AddLine(std::u16string_view name, std::u16string_view format, std::initializer_list<FormatArg> args)
{
    auto it = logs_.find(name);
    // Lines for a name that is not open are dropped.
    if (it == logs_.end())
        return;
    std::tm t = clock_();
    char stamp[64];
    // tm counts years from 1900 and months from 0, hence the offsets.
    std::snprintf(stamp, sizeof stamp, "%d-%02d-%02d %02d:%02d:%02d : ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
        t.tm_hour, t.tm_min, t.tm_sec);
    it->second.lines.push_back(platform::utf8_to_utf16(stamp) + FormatTextOrRaw(format, args));
}

void CLogManager::Close(std::u16string_view name)
{
    auto it = logs_.find(name);
    if (it == logs_.end())
        return;
    // The log is forgotten even when logging is off, so its lines are lost.
    if (Writing())
        Flush(name);
    logs_.erase(it);
}

int CLogManager::GetLineCount(std::u16string_view name) const
{
    const LogFileData* log = Lookup(name);
    return log ? static_cast<int>(log->lines.size()) : 0;
}

void CLogManager::GetLines(std::u16string_view name, std::vector<std::u16string>& out) const
{
    const LogFileData* log = Lookup(name);
    // out is replaced, not appended to; an unknown name leaves it empty.
    out = log ? log->lines : std::vector<std::u16string>{};
}

void CLogManager::ClearLines(std::u16string_view name)
{
    auto it = logs_.find(name);
    if (it != logs_.end())
        it->second.lines.clear();
}

const LogFileData* CLogManager::Lookup(std::u16string_view name) const
{
    auto it = logs_.find(name);
    return it == logs_.end() ? nullptr : &it->second;
}

void CLogManager::Flush(std::u16string_view name)
{
    const LogFileData* log = Lookup(name);
    if (!log || log->path.empty())
        return;
    std::error_code ignored;
    // A folder that cannot be made ends the write silently.
    if (!CreateDirectoryPath(log->path.parent_path(), ignored))
        return;
    platform::unique_fd fd = create_file(log->path);
    if (!fd)
        return;
    const std::vector<std::uint8_t> bom = encode_bom();
    write_all(fd.get(), bom);
    // A size of 0 or less sets no limit: restarting at every line would leave only the mark.
    const std::int64_t limit = std::int64_t{options_.GetMaxLogSizeKB()} * 1024;
    for (const std::u16string& line : log->lines) {
        platform::byte_writer w;
        w.utf16(line);
        w.utf16(u"\r\n");
        // If the file could not be made again after a restart, the remaining lines are skipped.
        if (fd && !write_all(fd.get(), w.data()))
            return;
        struct stat st{};
        if (!fd || limit <= 0 || ::fstat(fd.get(), &st) != 0 || st.st_size < limit)
            continue;
        // Over the limit: start the file again, keeping only the lines that follow.
        fd.reset();
        ::unlink(log->path.c_str());
        fd = create_file(log->path);
        if (fd)
            write_all(fd.get(), bom);
    }
}

void CLogManager::FlushAll()
{
    if (Writing())
        for (const auto& [name, log] : logs_)
            Flush(name);
    // Logs are cleared even when logging is off, so nothing carries over.
    logs_.clear();
}

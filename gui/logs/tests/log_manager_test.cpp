/*
 * Tests CLogManager against real files in a fresh temporary folder. The fixture turns logging on
 * with a 64 KB limit, hands each manager a clock that returns now_, which tests change between
 * lines, and points it at a folder two levels down that does not exist yet, so each write must
 * create it. Expected file contents are built by log_file_bytes in the same layout Flush writes,
 * so whole files can be compared byte for byte.
 */
#include "gui/logs/log_manager.hpp"

#include "desktop/option.hpp"
#include "platform/bytes.hpp"
#include "platform/codepage.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> read_bytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    // A missing file reads as no bytes.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& file, std::span<const std::uint8_t> bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The bytes of a log file holding these lines.
std::vector<std::uint8_t> log_file_bytes(const std::vector<std::u16string>& lines)
{
    // The same layout Flush writes: the mark, then each line with CR LF.
    platform::byte_writer w;
    w.u16(0xFEFF);
    for (const auto& line : lines) {
        w.utf16(line);
        w.utf16(u"\r\n");
    }
    return w.take();
}

std::u16string u16(const std::string& s) { return platform::utf8_to_utf16(s); }

class LogManager : public ::testing::Test {
protected:
    LogManager()
    {
        std::string pattern = (fs::temp_directory_path() / "qm-logs-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place; the destructor removes the whole tree.
        root_ = ::mkdtemp(pattern.data());
        folder_ = root_ / "logs" / "nested";
        options_.SetWriteLog(true);
        options_.SetMaxLogSizeKB(64);
    }
    ~LogManager() override
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::unique_ptr<CLogManager> make_manager()
    {
        // The clock reads now_ through this, so a change to now_ stamps the next AddLine.
        auto m = std::make_unique<CLogManager>(options_, [this] { return now_; });
        m->SetFolder(u16(folder_.string()));
        return m;
    }

    // Turns calendar fields into tm's offsets, which count years from 1900 and months from 0.
    static std::tm at(int year, int month, int day, int hour, int minute, int second)
    {
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        return t;
    }

    fs::path root_;
    fs::path folder_;
    COption options_;
    std::tm now_ = at(2026, 3, 4, 5, 6, 7);
};

TEST_F(LogManager, ReconnectKeepsEarlierLinesWithTheirTimeStamps)
{
    auto logs = make_manager();
    logs->Open(u"Work");
    logs->AddLine(u"Work", u"Connected to %s", {u"dav.example"});
    now_ = at(2026, 11, 12, 13, 14, 15);
    logs->AddLine(u"Work", u"Disconnected from %s", {u"dav.example"});
    logs->Close(u"Work");
    EXPECT_EQ(logs->Lookup(u"Work"), nullptr);

    // Reopening loads the two lines Close wrote, so the next Close writes all three lines.
    logs->Open(u"Work");
    EXPECT_EQ(logs->GetLineCount(u"Work"), 2);
    now_ = at(2027, 1, 2, 3, 4, 5);
    logs->AddLine(u"Work", u"Connected to %s", {u"dav.example"});
    logs->Close(u"Work");

    const std::vector<std::u16string> expected = {
        u"2026-03-04 05:06:07 : Connected to dav.example",
        u"2026-11-12 13:14:15 : Disconnected from dav.example",
        u"2027-01-02 03:04:05 : Connected to dav.example",
    };
    EXPECT_EQ(read_bytes(folder_ / "Work.log"), log_file_bytes(expected));
}

TEST_F(LogManager, LoadsOnlyFilesWithTheByteOrderMark)
{
    struct Case {
        const char* what;
        std::vector<std::uint8_t> file;
        std::vector<std::u16string> lines;
    };
    platform::byte_writer lf_only;
    lf_only.u16(0xFEFF);
    lf_only.utf16(u"one\ntwo\r\n\r\nlast without end");
    // With the mark and 2-byte characters the trailing byte leaves an odd count, and the loader
    // drops it.
    lf_only.u8('x'); // an odd trailing byte is no character
    const std::string ansi = "2026-01-01 00:00:00 : written by something else\r\n";
    // Only a file that starts with the mark loads; one byte is too short to hold it, and an empty
    // file has nothing to load.
    const Case cases[] = {
        {"our own file", log_file_bytes({u"a", u"\u00e9\uac00 b"}), {u"a", u"\u00e9\uac00 b"}},
        {"LF, CR LF, an empty line and no final end", lf_only.take(), {u"one", u"two", u"", u"last without end"}},
        {"ANSI text", {ansi.begin(), ansi.end()}, {}},
        {"byte order mark reversed", {0xFE, 0xFF, 'a', 0}, {}},
        {"one byte", {0xFF}, {}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        fs::create_directories(folder_);
        write_bytes(folder_ / "Site.log", c.file);
        // A new manager for each case, so every Open reads the file written just before it.
        auto logs = make_manager();
        logs->Open(u"Site");
        std::vector<std::u16string> lines;
        logs->GetLines(u"Site", lines);
        EXPECT_EQ(lines, c.lines) << c.what;
    }
}

// A file without the mark loads no lines, so the first write replaces all of it.
TEST_F(LogManager, ForeignFileIsOverwrittenAtTheNextWrite)
{
    fs::create_directories(folder_);
    const std::string ansi = "old ANSI log line\r\n";
    write_bytes(folder_ / "Site.log", std::vector<std::uint8_t>(ansi.begin(), ansi.end()));
    auto logs = make_manager();
    logs->Open(u"Site");
    logs->AddLine(u"Site", u"Connected to %s", {u"h"});
    logs->Close(u"Site");
    EXPECT_EQ(read_bytes(folder_ / "Site.log"), log_file_bytes({u"2026-03-04 05:06:07 : Connected to h"}));
}

TEST_F(LogManager, FileRestartsAfterTheLineThatReachesTheLimit)
{
    options_.SetMaxLogSizeKB(1);
    auto logs = make_manager();
    logs->Open(u"Big");
    std::vector<std::u16string> all;
    for (int i = 0; i < 100; ++i) {
        std::string message = "line " + std::to_string(i) + std::string(30, 'x');
        logs->AddLine(u"Big", u16(message), {});
        all.push_back(u"2026-03-04 05:06:07 : " + u16(message));
    }
    // Each line costs 2 bytes per character plus CR LF after the 2-byte mark; the file starts
    // again after the line that takes it to 1024 bytes or more.
    std::vector<std::u16string> tail;
    std::size_t size = 2;
    for (const auto& line : all) {
        tail.push_back(line);
        size += 2 * (line.size() + 2);
        if (size >= 1024) {
            tail.clear();
            size = 2;
        }
    }
    // Guards that the limit was crossed at least once and that some lines are left after the last
    // restart.
    ASSERT_FALSE(tail.empty());
    ASSERT_LT(tail.size(), all.size());
    logs->Flush(u"Big");
    EXPECT_EQ(read_bytes(folder_ / "Big.log"), log_file_bytes(tail));
    // Restarting trims only the file; memory keeps every line.
    EXPECT_EQ(logs->GetLineCount(u"Big"), 100);
}

TEST_F(LogManager, SizeOfZeroOrLessSetsNoLimit)
{
    // Both a zero and a negative size must write all 40 lines with no restart.
    for (int limit : {0, -5}) {
        options_.SetMaxLogSizeKB(limit);
        auto logs = make_manager();
        logs->Open(u"Site");
        std::vector<std::u16string> lines;
        for (int i = 0; i < 40; ++i) {
            logs->AddLine(u"Site", u"Connected to %s", {u"some.long.host.name.example"});
            lines.push_back(u"2026-03-04 05:06:07 : Connected to some.long.host.name.example");
        }
        logs->Close(u"Site");
        EXPECT_EQ(read_bytes(folder_ / "Site.log"), log_file_bytes(lines)) << limit;
        fs::remove(folder_ / "Site.log");
    }
}

TEST_F(LogManager, FilesAreWrittenOnlyWhileLoggingIsOn)
{
    // The manager's destructor flushes StillOpen, standing in for the end of the program.
    for (bool on : {false, true}) {
        options_.SetWriteLog(on);
        fs::remove_all(folder_);
        {
            auto logs = make_manager();
            logs->Open(u"Closed");
            logs->AddLine(u"Closed", u"Disconnected from %s", {u"h"});
            logs->Close(u"Closed");
            logs->Open(u"StillOpen");
            logs->AddLine(u"StillOpen", u"Connected to %s", {u"h"});
        } // the end of the program
        EXPECT_EQ(fs::exists(folder_ / "Closed.log"), on);
        EXPECT_EQ(fs::exists(folder_ / "StillOpen.log"), on);
        if (on) {
            EXPECT_EQ(read_bytes(folder_ / "StillOpen.log"), log_file_bytes({u"2026-03-04 05:06:07 : Connected to h"}));
        }
    }
}

TEST_F(LogManager, NamesStayInsideTheLogFolder)
{
    auto logs = make_manager();
    logs->Open(u"../../escape");
    logs->AddLine(u"../../escape", u"Connected to %s", {u"h"});
    logs->Close(u"../../escape");
    // The separators became underscores, so the file stays in the folder.
    EXPECT_TRUE(fs::exists(folder_ / ".._.._escape.log"));
    EXPECT_FALSE(fs::exists(root_ / "escape.log"));
    // The escaped log is the only file in the folder.
    EXPECT_EQ(fs::directory_iterator(folder_)->path().filename(), ".._.._escape.log");
}

TEST_F(LogManager, WithoutAFolderLinesLiveOnlyInMemory)
{
    // No folder is set, so there is no path and nothing is written.
    CLogManager logs(options_, [this] { return now_; });
    EXPECT_TRUE(logs.GetLogPath(u"Site").empty());
    logs.Open(u"Site");
    logs.AddLine(u"Site", u"Connected to %s", {u"h"});
    EXPECT_EQ(logs.GetLineCount(u"Site"), 1);
    logs.Close(u"Site");
    EXPECT_FALSE(logs.DeleteLogFile(u"Site"));
}

TEST_F(LogManager, ClearingEmptiesMemoryAndTheFileAtTheNextWrite)
{
    auto logs = make_manager();
    logs->Open(u"Site");
    logs->AddLine(u"Site", u"first", {});
    logs->Flush(u"Site");
    logs->ClearLines(u"Site");
    EXPECT_EQ(logs->GetLineCount(u"Site"), 0);
    // Clearing does not touch the file until the next write.
    EXPECT_EQ(read_bytes(folder_ / "Site.log"), log_file_bytes({u"2026-03-04 05:06:07 : first"}));
    logs->Close(u"Site");
    // Close writes the empty list, leaving only the mark.
    EXPECT_EQ(read_bytes(folder_ / "Site.log"), log_file_bytes({}));
    EXPECT_TRUE(logs->DeleteLogFile(u"Site"));
    EXPECT_FALSE(fs::exists(folder_ / "Site.log"));
}

TEST_F(LogManager, ReopeningAnOpenNameDropsItsUnwrittenLines)
{
    auto logs = make_manager();
    logs->Open(u"Site");
    logs->AddLine(u"Site", u"never written", {});
    // Reopening drops the unwritten line, and nothing was written, so no file exists.
    logs->Open(u"Site");
    EXPECT_EQ(logs->GetLineCount(u"Site"), 0);
    EXPECT_FALSE(fs::exists(folder_ / "Site.log"));
}

TEST_F(LogManager, NamesWithoutALogAreIgnored)
{
    auto logs = make_manager();
    logs->Open(u"Open");
    logs->AddLine(u"Other", u"x", {});
    logs->ClearLines(u"Other");
    logs->Flush(u"Other");
    logs->Close(u"Other");
    std::vector<std::u16string> lines{u"stale"};
    // GetLines replaces out even for an unknown name, so the stale entry goes.
    logs->GetLines(u"Other", lines);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(logs->GetLineCount(u"Other"), 0);
    EXPECT_EQ(logs->Lookup(u"Other"), nullptr);
    // Names are told apart by case, as the connected-site map does.
    EXPECT_EQ(logs->Lookup(u"open"), nullptr);
    EXPECT_NE(logs->Lookup(u"Open"), nullptr);
    // No write reached a file, so the folder was never created.
    EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(LogManager, UnwritableFolderIsSilent)
{
    fs::create_directories(folder_.parent_path());
    // Creating the folder fails because a file stands in its place; Close returns without an
    // error.
    write_bytes(folder_, std::vector<std::uint8_t>{'x'}); // a file where the folder should be
    auto logs = make_manager();
    logs->Open(u"Site");
    logs->AddLine(u"Site", u"x", {});
    logs->Close(u"Site");
    EXPECT_TRUE(fs::is_regular_file(folder_));
}

TEST_F(LogManager, MessageFormattingFollowsThePackText)
{
    auto logs = make_manager();
    logs->Open(u"Site");
    // %% gives a single % and the number argument fills %d.
    logs->AddLine(u"Site", u"%s on %d%%", {u"up", 3LL});
    // The argument does not fit %d, so the text is kept as it stands.
    logs->AddLine(u"Site", u"%d needs a number", {u"text"}); // shown as it stands
    std::vector<std::u16string> lines;
    logs->GetLines(u"Site", lines);
    EXPECT_EQ(lines, (std::vector<std::u16string>{u"2026-03-04 05:06:07 : up on 3%",
                         u"2026-03-04 05:06:07 : %d needs a number"}));
}

} // namespace

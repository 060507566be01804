/*
 * Runs the service log against a file under a temporary root: the entry's layout, the switch, the
 * cut at log_entry_size, concurrent writers, unopenable and missing folders, the file's turn, and
 * flood limiting, plus error_text and the FILETIME conversion. The fixture points the global
 * settings' LogPathName at the temporary file and turns the switch on; TearDown turns it off and
 * restores the path, since both are process-wide.
 */
#include "service/ground/filetime.hpp"
#include "service/ground/service_log.hpp"
#include "service/ground/settings.hpp"

#include "platform/codepage.hpp"
#include "platform/registry.hpp"

#include "temp_root.hpp"

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

class ServiceLog : public temp_root_test {
protected:
    void SetUp() override
    {
        temp_root_test::SetUp();
        saved_ = global_settings().LogPathName;
        log_ = root_ / "qmsvc.log";
        global_settings().LogPathName = platform::utf8_to_utf16(log_.string());
        set_log_switch(true);
    }
    void TearDown() override
    {
        set_log_switch(false);
        global_settings().LogPathName = saved_;
        temp_root_test::TearDown();
    }
    std::string contents() const
    {
        std::ifstream in(log_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::u16string saved_;
    std::filesystem::path log_;
};

TEST_F(ServiceLog, EntryIsDateTimeAndTheMessageWithNothingAdded)
{
    log_event("drive %c mounted\r\n", 'D');
    // No line end here, so the next entry's stamp follows on the same line, as the pattern below
    // expects.
    log_event("Processing command: ");
    log_event("%s\r\n", "mntd");
    const std::string text = contents();
    // Each group is one stamp, "MM/DD/YY HH:MM:SS ", 18 characters long.
    const std::regex whole("(\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d )drive D mounted\r\n"
                           "(\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d )Processing command: "
                           "(\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d )mntd\r\n");
    EXPECT_TRUE(std::regex_match(text, whole)) << text;
}

TEST_F(ServiceLog, SwitchOffWritesNoFile)
{
    set_log_switch(false);
    log_event("nothing\r\n");
    EXPECT_FALSE(std::filesystem::exists(log_));
}

TEST_F(ServiceLog, OverlongEntryIsCutToTheBuffer)
{
    const std::string huge(50000, 'x');
    log_event("%s", huge.c_str());
    log_event("after\r\n");
    const std::string text = contents();
    const std::size_t first = text.find('x');
    ASSERT_EQ(first, 18u);
    // log_entry_size is 10240: less the NUL and the 18-character stamp, 10221 x's fill offsets 18
    // to 10238, so the first other character is at 10239.
    EXPECT_EQ(text.find_first_not_of('x', first), log_entry_size - 1) << "date, time and text fill the buffer less its NUL";
    EXPECT_NE(text.find("after\r\n"), std::string::npos);
}

TEST_F(ServiceLog, ConcurrentEntriesAreNeverInterleaved)
{
    std::vector<std::thread> threads;
    for (char c = 'a'; c < 'e'; ++c)
        threads.emplace_back([c] {
            const std::string body(3000, c);
            // Each line its own: identical ones would be held back after a burst.
            for (int i = 0; i < 50; ++i)
                log_event("%s%02d\r\n", body.c_str(), i);
        });
    for (auto& t : threads)
        t.join();
    std::istringstream in(contents());
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        // 3021 is the 18-character stamp, the 3000-character body, a two-digit counter, and the
        // '\r' that getline keeps when it cuts at '\n'.
        ASSERT_EQ(line.size(), 18u + 3000u + 2u + 1u);
        // Every character from the stamp's end up to the counter is the thread's letter, so no
        // other writer got in mid-line.
        EXPECT_EQ(line.find_first_not_of(line[18], 18), line.size() - 3) << "one writer per line";
        ++lines;
    }
    // 4 threads × 50 = 200; the lines come from the service source, which is limited per line
    // only, and each line differs, so none is held back.
    EXPECT_EQ(lines, 200);
}

TEST_F(ServiceLog, UnopenableLogLosesTheEntrySilently)
{
    std::ofstream(root_ / "plain") << "a file, not a folder";
    global_settings().LogPathName = platform::utf8_to_utf16((root_ / "plain/dir/q.log").string());
    log_event("lost\r\n");
    EXPECT_FALSE(std::filesystem::exists(root_ / "plain/dir"));
    // 20 is the length of the text written above: the failed entry made no folders and left the
    // file untouched.
    EXPECT_EQ(std::filesystem::file_size(root_ / "plain"), 20u);
}

TEST(ErrorText, SystemTextOrTheUnformattedForm)
{
    // 13 has a system description; 0x20000000 and -1 have none, so they take the unformatted form.
    EXPECT_EQ(error_text(13), "[13] Permission denied\r\n");
    EXPECT_EQ(error_text(0x20000000), " (unformatted: 536870912) ");
    EXPECT_EQ(error_text(-1), " (unformatted: -1) ");
}

TEST(Filetime, ConvertsWithinTheRangeAndMarksTheRest)
{
    // 116444736000000000 is 11644473600 seconds at 10^7 hundred-nanosecond ticks each, FILETIME's
    // count at the Unix epoch; each further second adds 10^7.
    EXPECT_EQ(time64_to_filetime(0), 116444736000000000ull);
    EXPECT_EQ(time64_to_filetime(1), 116444736010000000ull);
    EXPECT_EQ(time64_to_filetime(32535215999), (32535215999ull + 11644473600ull) * 10000000ull);
    EXPECT_EQ(time64_to_filetime(-1), invalid_filetime);
    EXPECT_EQ(time64_to_filetime(-5), invalid_filetime);
    EXPECT_EQ(time64_to_filetime(32535216000), invalid_filetime);
    EXPECT_EQ(time64_to_filetime(INT64_MAX), invalid_filetime);
}

// Service start copies LogGeneralEvents into the switch after loading the settings.
TEST_F(ServiceLog, LogGeneralEventsZeroInTheRegistryWritesNoFile)
{
    auto key = platform::registry_key::create(platform::registry_hive::local_machine, service_settings_key);
    ASSERT_TRUE(key);
    key->set_dword("LogGeneralEvents", 0);
    service_settings s;
    s.load();
    set_log_switch(s.LogGeneralEvents);
    log_event("drive %c mounted\r\n", 'E');
    EXPECT_FALSE(std::filesystem::exists(log_));
}

// A log whose folder is missing (a private root's /var/log) gets its folder.
TEST_F(ServiceLog, MissingFolderIsMade)
{
    // Neither var nor var/log exists under the root before this entry.
    log_ = root_ / "var/log/qmsvc.log";
    global_settings().LogPathName = platform::utf8_to_utf16(log_.string());
    log_event("first\r\n");
    EXPECT_NE(contents().find("first\r\n"), std::string::npos);
}

// Past its size the log moves to .1, the older ones up to the number kept, and the oldest goes.
TEST_F(ServiceLog, FileTurnsAtItsSizeAndKeepsOnlyTheOldFilesAllowed)
{
    set_log_limits({ 1000, 2 }, {});
    // 200 × 52 = 10400 bytes; at most 19 entries fit in 1000 bytes, so the file turns many times
    // and only the newest three files' worth remains. Each line differs and comes from the service
    // source, so none is held back.
    for (int i = 0; i < 200; ++i)
        log_event("entry %03d of the rotation test\r\n", i); // 52 bytes with the stamp
    // The limits are process-wide, so the defaults go back before the checks.
    set_log_limits({}, {});
    namespace fs = std::filesystem;
    const fs::path one = log_.string() + ".1", two = log_.string() + ".2", three = log_.string() + ".3";
    ASSERT_TRUE(fs::exists(one));
    ASSERT_TRUE(fs::exists(two));
    EXPECT_FALSE(fs::exists(three));
    for (const auto& p : { log_, one, two })
        EXPECT_LE(fs::file_size(p), 1000u) << p;
    EXPECT_NE(contents().find("entry 199"), std::string::npos);
    std::ifstream in(two);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first.find("entry 000"), std::string::npos) << "the oldest entries are gone";
}

// One client repeating itself is held back; another client's lines and the service's own still
// reach the log, and the count of what was held back is written.
TEST_F(ServiceLog, AClientsFloodIsHeldBackAndOthersStillLogged)
{
    {
        const log_source_scope flooding(1000);
        for (int i = 0; i < 5000; ++i) {
            log_event("Processing command: ");
            log_event("GetDrivesList\r\n");
        }
    }
    {
        const log_source_scope root(0);
        log_event("MountDrive: Success\r\n");
    }
    log_event("service line\r\n");
    const std::string text = contents();
    EXPECT_NE(text.find("MountDrive: Success\r\n"), std::string::npos);
    EXPECT_NE(text.find("service line\r\n"), std::string::npos);
    std::size_t lists = 0;
    for (auto at = text.find("GetDrivesList"); at != std::string::npos; at = text.find("GetDrivesList", at + 1))
        ++lists;
    EXPECT_GE(lists, 10u);
    EXPECT_LE(lists, 20u) << "a burst, then about one a second";
    // Without the limiter, the 10000 entries (38 and 33 bytes with their stamps) would come to
    // 355000 bytes.
    EXPECT_LT(text.size(), 4000u);
}

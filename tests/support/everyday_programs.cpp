/*
 * Runs everyday programs (touch, chmod, python, rsync, make, cc) through sh in a folder on the
 * drive under test and checks the results with gtest. shell() is the single way commands run: it
 * captures merged output and the exit status. Each check_ function calls the caller's settle
 * callback between two rounds of checks. What a program set must still hold after settle, so
 * values that pass once and then change fail the second round.
 */
#include "tests/support/everyday_programs.hpp"

#include "tests/support/file_bytes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each embedded quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'
// and sh receives the text unchanged.
std::string quoted_text(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct stat_result {
    bool ok = false;
    struct stat st {};
};

stat_result stat_of(const fs::path& p)
{
    stat_result r;
    r.ok = ::stat(p.c_str(), &r.st) == 0;
    return r;
}

// Lines of rsync's itemised output: a change kind, a file kind, then the attribute columns.
std::vector<std::string> itemised_lines(const std::string& out)
{
    // Summary lines of --stats do not match, so an empty result means rsync itemised no entry as
    // changed.
    static const std::regex item(R"(^[<>ch.*][fdLDS][.+?a-zA-Z]{9,10} )");
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, item))
            lines.push_back(line);
    return lines;
}

// Waits for the next second of the wall clock to begin, runs steps, and tells whether they ended
// within that second.
bool within_one_second(const std::function<void()>& steps)
{
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Sleeps the rest of the current second: with tv_nsec at 300000000 it sleeps 0.7 s, so the
    // steps start near the beginning of a fresh second.
    std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000 - now.tv_nsec));
    struct timespec start {}, end {};
    ::clock_gettime(CLOCK_REALTIME, &start);
    steps();
    ::clock_gettime(CLOCK_REALTIME, &end);
    // Equal whole seconds at start and end mean the steps ran within one second.
    return start.tv_sec == end.tv_sec;
}

// Tries steps until they fit within one second (a loaded machine may need a few tries); false when
// they never did.
bool in_one_second(const std::function<void()>& steps)
{
    constexpr int tries = 10;
    for (int i = 0; i < tries; ++i)
        if (within_one_second(steps))
            return true;
    return false;
}

std::string time_text(const struct timespec& t)
{
    char ns[16];
    // Zero-padded to nine digits, so 5 ns prints as ".000000005" and two times compare correctly
    // as text.
    std::snprintf(ns, sizeof ns, "%09ld", static_cast<long>(t.tv_nsec));
    return std::to_string(t.tv_sec) + "." + ns;
}

bool earlier(const struct timespec& a, const struct timespec& b)
{
    // Seconds decide first; nanoseconds only break ties.
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const auto& l : lines)
        all += l + "\n";
    return all;
}

}  // namespace

// Lists the tree sorted, with folders ending in "/" and files followed by their size, so two
// listings can be compared as strings. An error, also one from is_directory or file_size since
// they share ec, ends the walk and returns a message instead.
std::string tree_listing(const fs::path& folder)
{
    std::vector<std::string> lines;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const bool dir = it->is_directory(ec);
        lines.push_back(fs::relative(it->path(), folder).string() + (dir ? "/" : " " + std::to_string(it->file_size(ec))));
    }
    if (ec)
        return "cannot list " + folder.string() + ": " + ec.message();
    std::sort(lines.begin(), lines.end());
    return joined(lines);
}

std::string sh_quoted(const fs::path& p) { return quoted_text(p.string()); }

shell_output shell(const std::string& command, const fs::path& in)
{
    shell_output r;
    // timeout caps each command at 300 s. The whole command, with a cd into in when in is given,
    // goes to sh -c as one quoted argument, and 2>&1 merges stderr into out.
    std::string full = "timeout 300 sh -c " + quoted_text(in.empty() ? command : "cd " + sh_quoted(in) + " && " + command)
        + " 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int st = ::pclose(p);
    // A command ended by a signal reports -1. A command stopped by timeout still exits normally,
    // with timeout's own code.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

void check_set_times_and_modes(const fs::path& folder, const settle_fn& settle)
{
    struct setting {
        const char* what;
        const char* entry;
        bool is_folder;
        std::string command;
        // Expected values are the instants the command names, in seconds and nanoseconds since the
        // epoch.
        long long mtime_s, mtime_ns; // -1: not set by the command
        long long atime_s, atime_ns;
        mode_t mode;                 // 0: the default
    };
    // os.utime takes ns=(atime, mtime), so utimed expects the second number as its mtime and the
    // first as its atime.
    const std::vector<setting> settings = {
        {"touch -d", "touched", false, "TZ=UTC touch -d 2020-01-02 touched", 1577923200, 0, 1577923200, 0, 0},
        {"os.utime", "utimed", false,
         "python3 -c 'import os; os.utime(\"utimed\", ns=(1577923200123456789, 1577923300987654321))'", 1577923300,
         987654321, 1577923200, 123456789, 0},
        {"chmod 755", "program", false, "chmod 755 program", -1, 0, -1, 0, 0755},
        {"chmod 640 then touch -m", "both", false, "chmod 640 both && TZ=UTC touch -m -d '2021-03-04 05:06:07' both",
         1614834367, 0, -1, 0, 0640},
        {"chmod of a folder", "sub", true, "chmod 750 sub", -1, 0, -1, 0, 0750},
        {"touch -d of a folder", "dated", true, "TZ=UTC touch -d '2019-05-06 07:08:09' dated", 1557126489, 0, 1557126489, 0,
         0},
    };
    // Entries are made before the commands run, so each command acts on an existing file or
    // folder.
    for (const auto& s : settings) {
        if (s.is_folder)
            fs::create_directory(folder / s.entry);
        else
            write_file(folder / s.entry, std::string("bytes of ") + s.entry);
    }
    // Modes of entries made by these programs: what they asked for, less the umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const auto& s : settings) {
        auto r = shell(s.command, folder);
        // ASSERT ends the whole check at the first failing command, so no times are checked
        // against a half-made setup.
        ASSERT_EQ(r.status, 0) << s.what << ": " << r.out;
    }
    auto check = [&](const char* when) {
        for (const auto& s : settings) {
            SCOPED_TRACE(std::string(s.what) + ", " + when);
            const auto got = stat_of(folder / s.entry);
            ASSERT_TRUE(got.ok);
            if (s.mtime_s >= 0) {
                EXPECT_EQ(got.st.st_mtim.tv_sec, s.mtime_s);
                EXPECT_EQ(got.st.st_mtim.tv_nsec, s.mtime_ns);
            }
            if (s.atime_s >= 0) {
                EXPECT_EQ(got.st.st_atim.tv_sec, s.atime_s);
                EXPECT_EQ(got.st.st_atim.tv_nsec, s.atime_ns);
            }
            // With a umask of 022, an entry no command chmods should have 0644 as a file or 0755
            // as a folder.
            const mode_t made = (s.is_folder ? 0777 : 0666) & ~mask;
            EXPECT_EQ(got.st.st_mode & 07777, s.mode != 0 ? s.mode : made);
        }
    };
    check("at once");
    // The same expectations must hold after settle as before it: times and modes must survive the
    // trip to the server and back.
    settle();
    check("once the changes reached the server");
}

void check_rsync_twice(const fs::path& scratch, const fs::path& folder, const settle_fn& settle, bool with_dot_files)
{
    const fs::path src = scratch / "rsync-src";
    fs::create_directories(src / "sub/deeper");
    write_file(src / "a.txt", "a small text\n");
    std::string big(700'000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919) >> 3);
    write_file(src / "sub/big.bin", big);
    write_file(src / "sub/deeper/c.txt", "deeper\n");
    write_file(src / "tool.sh", "#!/bin/sh\necho tool\n");
    fs::permissions(src / "tool.sh", fs::perms(0755));
    fs::permissions(src / "sub", fs::perms(0750));
    if (with_dot_files) {
        write_file(src / ".hidden", "a dot file\n");
        fs::create_directory(src / ".config");
        write_file(src / ".config/settings", "x=1\n");
    }
    // Times long past, as a tree unpacked from an archive has.
    ASSERT_EQ(shell("TZ=UTC find . -exec touch -h -d '2020-01-02 03:04:05' {} +", src).status, 0);

    // -a keeps times and modes, -i itemises each change, and --stats prints the transfer count.
    // The trailing slashes copy the contents of src into copy.
    const std::string rsync = "rsync -a -i --stats " + sh_quoted(src) + "/ " + sh_quoted(folder / "copy") + "/";
    auto first = shell(rsync);
    ASSERT_EQ(first.status, 0) << first.out;
    // The four regular files are a.txt, sub/big.bin, sub/deeper/c.txt and tool.sh; the dot files
    // add .hidden and .config/settings, which makes six.
    EXPECT_NE(first.out.find("Number of regular files transferred: " + std::string(with_dot_files ? "6" : "4")),
              std::string::npos)
        << first.out;
    auto same = shell("diff -r " + sh_quoted(src) + " " + sh_quoted(folder / "copy"));
    EXPECT_EQ(same.status, 0) << same.out;

    settle();
    auto second = shell(rsync);
    ASSERT_EQ(second.status, 0) << second.out;
    // After settle a second rsync must transfer nothing and itemise no line, so sizes, times and
    // modes read back from the drive must equal the source.
    EXPECT_NE(second.out.find("Number of regular files transferred: 0"), std::string::npos) << second.out;
    EXPECT_EQ(joined(itemised_lines(second.out)), "") << "the second run found these changed:\n" << second.out;
    // The program copied with its mode runs from the drive.
    auto tool = shell(sh_quoted(folder / "copy/tool.sh"));
    EXPECT_EQ(tool.status, 0) << tool.out;
    EXPECT_EQ(tool.out, "tool\n");
}

void check_make_after_touch(const fs::path& folder, const settle_fn& settle)
{
    write_file(folder / "hello.c", "#include <stdio.h>\nint main(void) { puts(\"hello from the drive\"); return 0; }\n");
    write_file(folder / "Makefile", "hello: hello.c\n\tcc -o hello hello.c\n");
    auto build = shell("make", folder);
    ASSERT_EQ(build.status, 0) << build.out;
    EXPECT_NE(build.out.find("cc -o hello hello.c"), std::string::npos) << build.out;
    auto ran = shell("./hello", folder);
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(ran.out, "hello from the drive\n");
    const auto built = stat_of(folder / "hello");
    ASSERT_TRUE(built.ok);
    // 0100 is the owner's execute bit.
    EXPECT_NE(built.st.st_mode & 0100, 0u) << "the linker made it executable";

    settle();
    auto again = shell("make", folder);
    EXPECT_EQ(again.status, 0) << again.out;
    // After settle, hello must still not look older than hello.c, or make would build again.
    EXPECT_NE(again.out.find("is up to date"), std::string::npos) << again.out;

    // A second on, so the touched source is surely newer than the program built from it.
    std::this_thread::sleep_for(1100ms);
    // touch gives hello.c a time at least a second after the build, so make must rebuild.
    ASSERT_EQ(shell("touch hello.c", folder).status, 0);
    auto rebuilt = shell("make", folder);
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.out;
    EXPECT_NE(rebuilt.out.find("cc -o hello hello.c"), std::string::npos) << "make must build again:\n" << rebuilt.out;
    ran = shell("./hello", folder);
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(ran.out, "hello from the drive\n");
}

void check_changes_in_one_second_keep_their_order(const fs::path& folder, const settle_fn& settle)
{
    // Pairs written in order, the second after the first within one second: a plain write, and a
    // write after touch (which sets the time to the nanosecond).
    struct pair_case {
        const char* what;
        const char* first;
        const char* second;
        bool touch_first;
    };
    const pair_case pairs[] = {
        {"write, then write", "a.h", "a.o", false},
        {"touch, then write", "t.c", "t.o", true},
    };
    for (const auto& c : pairs)
        write_file(folder / c.first, "old\n");
    struct seen {
        struct timespec first {}, second {};
    };
    std::vector<seen> before_settle;
    for (const auto& c : pairs) {
        SCOPED_TRACE(c.what);
        int touched = 0;
        ASSERT_TRUE(in_one_second([&] {
            touched = c.touch_first ? shell(std::string("touch ") + c.first, folder).status
                                    : (write_file(folder / c.first, "first\n"), 0);
            write_file(folder / c.second, "second\n");
        })) << "the steps never fit within one second";
        ASSERT_EQ(touched, 0);
        const auto first = stat_of(folder / c.first), second = stat_of(folder / c.second);
        ASSERT_TRUE(first.ok && second.ok);
        // Both writes fall in one second, so this order holds only when times keep their fractions
        // of a second.
        EXPECT_TRUE(earlier(first.st.st_mtim, second.st.st_mtim))
            << c.first << " " << time_text(first.st.st_mtim) << ", then " << c.second << " "
            << time_text(second.st.st_mtim);
        EXPECT_FALSE(earlier(second.st.st_ctim, second.st.st_mtim)) << "a write changes the file too";
        // Kept to compare against the times read after settle.
        before_settle.push_back({first.st.st_mtim, second.st.st_mtim});
    }

    // make: main.o from main.c and g.h, hello linked from main.o. A header changed in the second of
    // the build is newer than both.
    write_file(folder / "main.c", "#include <stdio.h>\n#include \"g.h\"\nint main(void) { puts(TEXT); return 0; }\n");
    write_file(folder / "Makefile", "hello: main.o\n\tcc -o hello main.o\nmain.o: main.c g.h\n\tcc -c main.c\n");
    int round = 0;
    shell_output built;
    ASSERT_TRUE(in_one_second([&] {
        ++round;
        // The round number goes into the header text, so each retry of in_one_second leaves a
        // program whose output tells which round built it.
        write_file(folder / "g.h", "#define TEXT \"built " + std::to_string(round) + "\"\n");
        built = shell("make", folder);
        // Rewritten in the same second as the build, the header must still look newer than main.o.
        write_file(folder / "g.h", "#define TEXT \"changed " + std::to_string(round) + "\"\n");
    })) << "make never fit within one second";
    ASSERT_EQ(built.status, 0) << built.out;
    auto rebuilt = shell("make", folder);
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.out;
    EXPECT_NE(rebuilt.out.find("cc -o hello main.o"), std::string::npos) << "make must link again:\n" << rebuilt.out;
    auto ran = shell("./hello", folder);
    EXPECT_EQ(ran.status, 0) << ran.out;
    // The relinked program must print the text of the last header written, such as "changed 1".
    EXPECT_EQ(ran.out, "changed " + std::to_string(round) + "\n") << "a stale program";

    // The uploads' echo, in whole seconds, replaces none of it.
    settle();
    for (std::size_t i = 0; i < std::size(pairs); ++i) {
        SCOPED_TRACE(pairs[i].what);
        const auto first = stat_of(folder / pairs[i].first), second = stat_of(folder / pairs[i].second);
        ASSERT_TRUE(first.ok && second.ok);
        // After settle, each time must match to the nanosecond, so times rounded to whole seconds
        // fail here.
        EXPECT_EQ(time_text(first.st.st_mtim), time_text(before_settle[i].first));
        EXPECT_EQ(time_text(second.st.st_mtim), time_text(before_settle[i].second));
    }
    auto again = shell("make", folder);
    EXPECT_EQ(again.status, 0) << again.out;
    // The unchanged times leave everything up to date, so this make must not build again.
    EXPECT_NE(again.out.find("is up to date"), std::string::npos) << again.out;
}

}  // namespace testsupport

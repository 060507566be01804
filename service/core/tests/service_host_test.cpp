/*
 * Tests two pieces of service housekeeping: clear_cache_folder, which deletes only the files
 * directly in an absolute folder whose names are "cache" plus digits (optionally ending
 * ".unsent"), leaves links alone and removes the folder once it is empty; and install_crash_hook,
 * whose hook runs on a fatal signal before that signal still ends the process. The crash test
 * forks so that only the child dies, and reads what the hook wrote through a pipe placed at
 * descriptor 3.
 */
#include "service/core/crash_hook.hpp"
#include "service/core/service_host.hpp"
#include "service/ground/tests/temp_root.hpp"

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) { std::ofstream(p) << "data"; }

using CacheFolder = temp_root_test;

TEST_F(CacheFolder, OnlyTheServicesCacheFilesGo)
{
    fs::path cache = root_ / "cache";
    fs::create_directories(cache / "sub");
    // These are the names that go: "cache" followed by one or more digits, with or without
    // ".unsent".
    for (const char* name : { "cache0", "cache17", "cache123456", "cache17.unsent" })
        touch(cache / name);
    // These are near misses that stay: no digits, a letter after "cache", another extension, a
    // capital letter, ".unsent" without digits, and a suffix after ".unsent".
    for (const char* name : { "cache", "cachex", "cache1.bak", "notes.txt", "Cache2", "cache.unsent", "cache1.unsent.bak" })
        touch(cache / name);
    touch(cache / "sub" / "cache3");
    fs::path outside = root_ / "precious";
    touch(outside);
    // This link has a deletable name but points outside the folder; both the link and its target
    // must survive.
    fs::create_symlink(outside, cache / "cache9");

    clear_cache_folder(cache);

    for (const char* name : { "cache0", "cache17", "cache123456", "cache17.unsent" })
        EXPECT_FALSE(fs::exists(cache / name)) << name;
    for (const char* name : { "cache", "cachex", "cache1.bak", "notes.txt", "Cache2", "cache.unsent", "cache1.unsent.bak" })
        EXPECT_TRUE(fs::exists(cache / name)) << name;
    EXPECT_TRUE(fs::exists(cache / "sub" / "cache3"));
    EXPECT_TRUE(fs::is_symlink(cache / "cache9"));
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(CacheFolder, EmptiedFolderGoesAndUnsafeFoldersAreLeftAlone)
{
    fs::path cache = root_ / "c";
    fs::create_directories(cache);
    touch(cache / "cache1");
    clear_cache_folder(cache);
    EXPECT_FALSE(fs::exists(cache));

    // A link to a folder is not followed.
    fs::path real = root_ / "real";
    fs::create_directories(real);
    touch(real / "cache1");
    fs::create_symlink(real, root_ / "link");
    clear_cache_folder(root_ / "link");
    EXPECT_TRUE(fs::exists(real / "cache1"));

    // Relative, empty and root folders are refused outright.
    fs::path saved = fs::current_path();
    // With the working directory at "real", "." would resolve to a folder holding cache1, so only
    // the refusal keeps that file.
    fs::current_path(real);
    clear_cache_folder("relative");
    clear_cache_folder(".");
    clear_cache_folder("");
    fs::current_path(saved);
    EXPECT_TRUE(fs::exists(real / "cache1"));
}

// Async-signal-safe, as a crash hook must be.
void report_crash() { (void)!::write(3, "hook", 4); }

TEST(CrashHook, RunsOnceThenTheSignalEndsTheProcess)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], 3);
        install_crash_hook(report_crash);
        ::raise(SIGSEGV);
        ::_exit(0);
    }
    ::close(fds[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    char buf[16] = {};
    // The parent closed its write end and the child's closed when it died, so this read returns
    // whatever the hook wrote, or 0.
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    // A failed read returns -1, which is mapped to an empty string rather than passed on as a
    // length.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "hook");
}

} // namespace

/*
 * Checks the tray switch parsing and InstanceLock: a second lock is refused while the first is
 * held and granted once it is released, a missing folder is made, a folder that cannot exist gives
 * a lock that holds nothing, and DefaultFolder places the runtime folder under the test root.
 */
#include "desktop/tests/temp_root.hpp"
#include "gui/app/startup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

TEST(ShowMainWindowAtStart, OnlyTheExactTrayWordHides)
{
    struct Case {
        std::vector<std::string_view> args;
        bool show;
    } cases[] = {
        {{"quillmap"}, true},
        {{"quillmap", "-tray"}, false},
        {{"quillmap", "x", "-tray"}, false},
        {{"quillmap", "-TRAY"}, true},
        {{"quillmap", "/tray"}, true},
        {{"quillmap", "-tray2"}, true},
        {{"-tray"}, true}, // the program name is no argument
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShowMainWindowAtStart(c.args), c.show) << c.args.back();
}

TEST(InstanceLock, SecondInstanceIsRefusedUntilTheFirstEnds)
{
    TempRoot root;
    auto first = InstanceLock::Acquire(root.dir());
    ASSERT_TRUE(first);
    EXPECT_FALSE(InstanceLock::Acquire(root.dir()));
    // Destroying the lock closes its file, which releases the flock.
    first.reset();
    EXPECT_TRUE(InstanceLock::Acquire(root.dir()));
}

TEST(InstanceLock, AMissingFolderIsMadeAndAFolderThatCannotHoldTheLockTurnsNobodyAway)
{
    TempRoot root;
    const auto missing = root.dir() / "run" / "user" / "not-yet";
    auto first = InstanceLock::Acquire(missing);
    ASSERT_TRUE(first) << "a missing runtime folder is not another instance";
    EXPECT_FALSE(InstanceLock::Acquire(missing)) << "the lock is real once the folder exists";
    // A plain file where the folder should be: no lock can be made there.
    const auto blocked = root.dir() / "blocked";
    { std::ofstream(blocked) << "x"; }
    // The parent is a plain file, so the lock file cannot be opened, and Acquire still gives a
    // lock, one that holds nothing.
    EXPECT_TRUE(InstanceLock::Acquire(blocked / "sub"));
}

TEST(InstanceLock, DefaultFolderIsTheRuntimeFolderUnderTheRoot)
{
    TempRoot root;
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    // The runtime folder, taken as given, moved under TempRoot's folder.
    EXPECT_EQ(InstanceLock::DefaultFolder(), root.dir() / "run/user/1000");
    ::unsetenv("XDG_RUNTIME_DIR");
}

// Letter links and the rules for folder mount points.

#include "service/core/tests/temp_root.hpp"
#include "service/core/volumes.hpp"

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class Volumes : public temp_root_test {
protected:
    fs::path drives() const { return root_ / "drives"; }
};

TEST_F(Volumes, LetterLinkIsMadeReplacedWhenStaleAndRemovedOnlyForItsDevice)
{
    EXPECT_EQ(volumes::letter_link(drives(), u'x'), drives() / "X");
    EXPECT_EQ(volumes::define_letter(drives(), u'x', root_ / "dev0"), 0);
    EXPECT_EQ(fs::read_symlink(drives() / "X"), root_ / "dev0");
    EXPECT_FALSE(volumes::letter_in_use(drives(), u'X')) << "nothing mounted behind it";
    EXPECT_EQ(volumes::define_letter(drives(), u'X', root_ / "dev1"), 0) << "a stale link gives way";
    EXPECT_NE(volumes::remove_letter(drives(), u'X', root_ / "dev0"), 0) << "not the link of that device";
    EXPECT_EQ(volumes::remove_letter(drives(), u'X', root_ / "dev1"), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(drives() / "X")));

    // A live mount behind a link, or a real folder, is not replaced.
    fs::create_directory_symlink("/proc", drives() / "P");
    EXPECT_TRUE(volumes::letter_in_use(drives(), u'p'));
    EXPECT_NE(volumes::define_letter(drives(), u'P', root_ / "dev2"), 0);
    fs::create_directory(drives() / "F");
    EXPECT_NE(volumes::define_letter(drives(), u'F', root_ / "dev3"), 0);
}

TEST_F(Volumes, FolderRulesForAMountPoint)
{
    const uid_t owner = 4242;
    fs::create_directories(root_ / "mine/empty");
    fs::create_directories(root_ / "mine/full");
    std::ofstream(root_ / "mine/full/f") << "x";
    fs::create_directories(root_ / "theirs/empty");
    fs::create_directory_symlink(root_ / "mine", root_ / "link");
    fs::create_directory_symlink(root_ / "mine/empty", root_ / "mine/last_link");
    for (const char* p : { "mine", "mine/empty", "mine/full", "mine/last_link" })
        ::lchown((root_ / p).c_str(), owner, owner);

    struct folder_case {
        fs::path folder;
        uid_t uid;
        bool allowed;
    };
    const folder_case cases[] = {
        { root_ / "mine/empty", owner, true },
        { root_ / "mine/new", owner, true },                 // made, in a folder of the caller's
        { root_ / "mine/full", owner, false },               // not empty
        { root_ / "theirs/empty", owner, false },            // another user's
        { root_ / "theirs/new", owner, false },              // in another user's folder
        { root_ / "theirs/empty", 0, true },                 // root may use any
        { root_ / "link/empty", owner, false },              // a symlink on the way
        { root_ / "mine/last_link", owner, false },          // the folder itself a symlink
        { root_ / "mine/../mine/empty", owner, false },      // ".." in the path
        { "mine/empty", owner, false },                      // relative
        { root_ / "mine/missing/new", owner, false },        // a folder on the way missing
        { "/", 0, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string() + " as " + std::to_string(c.uid));
        EXPECT_EQ(volumes::check_mount_folder(c.folder, c.uid).empty(), c.allowed)
            << volumes::check_mount_folder(c.folder, c.uid);
    }
    EXPECT_FALSE(fs::exists(root_ / "mine/new")) << "a check makes nothing";
}

} // namespace

// Letter links and the rules for folder mount points.

#include "service/core/dismount_slots.hpp"
#include "service/ground/tests/temp_root.hpp"
#include "service/core/volumes.hpp"

#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class Volumes : public temp_root_test {
protected:
    fs::path drives() const { return root_ / "drives"; }
};

bool mounted_at(const fs::path& p)
{
    struct stat here, parent;
    return ::lstat(p.c_str(), &here) == 0 && ::stat(p.parent_path().c_str(), &parent) == 0
        && here.st_dev != parent.st_dev;
}

// Folder mounts for real: a folder standing in for the device volume is bound onto a user's folder.
class FolderMounts : public Volumes {
protected:
    static constexpr uid_t user = 4242;

    void SetUp() override
    {
        Volumes::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
        device_ = root_ / "device";
        home_ = root_ / "home";
        fs::create_directories(device_);
        std::ofstream(device_ / "on-the-volume") << "x";
        fs::create_directories(home_);
        ::chown(home_.c_str(), user, user);
    }
    void TearDown() override
    {
        for (const fs::path& p : mounted_)
            while (::umount2(p.c_str(), MNT_DETACH) == 0) {
            }
        Volumes::TearDown();
    }
    std::shared_ptr<volumes::folder_mount> mount(const fs::path& folder)
    {
        mounted_.push_back(folder);
        auto r = volumes::mount_to_folder(folder, device_, user);
        EXPECT_EQ(r.error, 0) << r.reason;
        EXPECT_TRUE(fs::exists(folder / "on-the-volume"));
        return r.mount;
    }
    // A tmpfs of root's, as a folder of the system that is a mount point.
    void mount_tmpfs(const fs::path& p)
    {
        fs::create_directories(p);
        mounted_.push_back(p);
        ASSERT_EQ(::mount("tmpfs", p.c_str(), "tmpfs", 0, "size=1m"), 0);
    }

    fs::path device_;
    fs::path home_;
    std::vector<fs::path> mounted_;
};

TEST_F(FolderMounts, StartAfterACrashRemovesOnlyLinksToVolumesOfOursThatAreGone)
{
    const fs::path volumes_folder = root_ / "dev";
    const fs::path drive_root = root_ / "drives";
    fs::create_directories(drive_root);
    mount_tmpfs(volumes_folder / "CVDrv0001");
    fs::create_directory_symlink(volumes_folder / "CVDrv0000", drive_root / "A");  // volume gone
    fs::create_directory_symlink(volumes_folder / "CVDrv0001", drive_root / "B");  // live
    fs::create_directory_symlink(root_ / "elsewhere", drive_root / "C");           // not one of ours
    fs::create_directory(drive_root / "D");

    volumes::clean_after_crash(drive_root, volumes_folder);
    EXPECT_FALSE(fs::exists(fs::symlink_status(drive_root / "A")));
    for (const char* kept : { "B", "C", "D" })
        EXPECT_TRUE(fs::exists(fs::symlink_status(drive_root / kept))) << kept;
    EXPECT_TRUE(mounted_at(volumes_folder / "CVDrv0001")) << "a live volume stays";
}

TEST_F(FolderMounts, UnmountDetachesOurMountAndRemovesTheFolderItMade)
{
    auto m = mount(home_ / "new");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->created);
    EXPECT_EQ(volumes::unmount_folder(*m), 0);
    EXPECT_FALSE(fs::exists(home_ / "new"));

    fs::create_directory(home_ / "kept");
    ::chown((home_ / "kept").c_str(), user, user);
    m = mount(home_ / "kept");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->created);
    EXPECT_EQ(volumes::unmount_folder(*m), 0);
    EXPECT_TRUE(fs::is_directory(home_ / "kept")) << "a folder the client gave stays";
    EXPECT_FALSE(mounted_at(home_ / "kept"));
}

TEST_F(FolderMounts, PathSwappedForASymlinkToRootsMountTouchesNothingOfRoots)
{
    // The client renames the folder holding the mount point away and puts a symlink to a folder
    // of root's, holding a mount point of the same name, in its place.
    fs::create_directories(home_ / "x");
    ::chown((home_ / "x").c_str(), user, user);
    auto m = mount(home_ / "x/tgt");
    ASSERT_TRUE(m);
    mount_tmpfs(root_ / "system/tgt");
    fs::rename(home_ / "x", home_ / "moved");
    fs::create_directory_symlink(root_ / "system", home_ / "x");

    EXPECT_EQ(volumes::unmount_folder(*m), 0);
    EXPECT_TRUE(mounted_at(root_ / "system/tgt")) << "root's mount stays";
    EXPECT_TRUE(fs::is_directory(root_ / "system/tgt"));
    EXPECT_FALSE(fs::exists(home_ / "moved/tgt")) << "our mount went with the folder made for it";
}

// What a crash leaves: the handler detaches our folder mounts through their own descriptors, so a
// path swapped since the mount leads it to nothing of root's.
TEST_F(FolderMounts, CrashReleaseDetachesOurMountWhereverItsPathNowLeads)
{
    fs::create_directories(home_ / "x");
    ::chown((home_ / "x").c_str(), user, user);
    auto m = mount(home_ / "x/tgt");
    ASSERT_TRUE(m);
    const int slot = dismount_slots::add((home_ / "x/tgt").string(), true, m->volume.get());
    ASSERT_GE(slot, 0);
    mount_tmpfs(root_ / "system/tgt");
    fs::rename(home_ / "x", home_ / "moved");
    fs::create_directory_symlink(root_ / "system", home_ / "x");

    dismount_slots::release_all();
    dismount_slots::remove(slot);
    EXPECT_TRUE(mounted_at(root_ / "system/tgt")) << "root's mount stays";
    EXPECT_FALSE(mounted_at(home_ / "moved/tgt")) << "ours is detached where it went";
    EXPECT_EQ(dismount_slots::add("/some/folder", true), -1) << "a folder mount needs its descriptor";
}

TEST_F(FolderMounts, AnotherMountInTheFoldersPlaceOrOverOursStays)
{
    auto covered = mount(home_ / "covered");
    ASSERT_TRUE(covered);
    mount_tmpfs(home_ / "covered");
    EXPECT_EQ(volumes::unmount_folder(*covered), EBUSY);
    EXPECT_TRUE(mounted_at(home_ / "covered"));

    // The folder replaced, within the parent we hold, by a mount point of the same name.
    auto replaced = mount(home_ / "replaced");
    ASSERT_TRUE(replaced);
    ASSERT_EQ(::umount2((home_ / "replaced").c_str(), MNT_DETACH), 0);
    fs::rename(home_ / "replaced", home_ / "aside");
    mount_tmpfs(home_ / "replaced");
    EXPECT_EQ(volumes::unmount_folder(*replaced), EBUSY);
    EXPECT_TRUE(mounted_at(home_ / "replaced"));
    EXPECT_TRUE(fs::exists(home_ / "aside")) << "the folder made for the mount is not under its name";

    // Our mount detached by someone else: the folder made for it still goes, a plain folder put in
    // its place does not.
    auto gone = mount(home_ / "gone");
    ASSERT_TRUE(gone);
    ASSERT_EQ(::umount2((home_ / "gone").c_str(), MNT_DETACH), 0);
    EXPECT_EQ(volumes::unmount_folder(*gone), 0);
    EXPECT_FALSE(fs::exists(home_ / "gone"));
    auto swapped = mount(home_ / "swapped");
    ASSERT_TRUE(swapped);
    ASSERT_EQ(::umount2((home_ / "swapped").c_str(), MNT_DETACH), 0);
    fs::rename(home_ / "swapped", home_ / "swapped-aside");
    fs::create_directory(home_ / "swapped");
    EXPECT_EQ(volumes::unmount_folder(*swapped), EBUSY);
    EXPECT_TRUE(fs::exists(home_ / "swapped"));
}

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
    EXPECT_EQ(volumes::define_letter(drives(), u'P', "/proc"), 0) << "a link left to the very device it now needs";
    EXPECT_EQ(fs::read_symlink(drives() / "P"), "/proc");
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

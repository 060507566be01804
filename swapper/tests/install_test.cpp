#include "swapper/install.hpp"
#include "swapper/messages.hpp"
#include "swapper/tests/swap_fixture.hpp"
#include "platform/unique_fd.hpp"
#include "update/unpack.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

namespace swapper {
namespace {

using namespace swapper::test;
using ::testing::HasSubstr;

class SwapperInstall : public ::testing::Test {
protected:
    temp_root root;
    fs::path update = root.path() / "qmudp7";
    fs::path install = root.path() / "opt";
    update::update_list list;

    void SetUp() override
    {
        fs::create_directories(update);
        fs::create_directories(install);
    }

    // Lists `name` in the update list with the digest and size of `installed_bytes`.
    void allow(const std::string& name, std::string_view installed_bytes,
               std::optional<update::four_part_version> version = std::nullopt)
    {
        list.files[name] = { *update::parse_sha256(sha256_hex(installed_bytes)), installed_bytes.size(), version };
    }

    // Stages every file of the update folder and replaces; the failure text, empty on success.
    std::string install_all()
    {
        try {
            install_set set(update, install, list);
            for (const auto& name : list_update_folder(update)) set.stage(name);
            set.replace_all();
        } catch (const swap_error& e) {
            return e.what();
        }
        return {};
    }

    // No staged or backup file is left in the install folder.
    void expect_no_leftovers()
    {
        for (const auto& e : fs::directory_iterator(install))
            EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
    }
};

TEST_F(SwapperInstall, UnpacksMovesAndCopies)
{
    const std::string big = sample_bytes(1024 * 1024 + 4321, 1); // four growth steps and a part
    write_file(update / "example.dll.bz2", bz2_compress(big), 0600);
    const timespec old_times[2] = { { 1000000000, 0 }, { 1200000000, 500 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, (update / "example.dll.bz2").c_str(), old_times, 0), 0);
    write_file(update / "example.BZ2", "not unpacked");
    write_file(update / "qmswapper", "new swapper", 0755);
    write_file(update / "update.ini", "never installed");
    write_file(update / "update.ini.sig", "never installed");
    write_file(install / "example.dll", "old", 0750);
    allow("example.dll", big);
    allow("example.BZ2", "not unpacked");
    allow("qmswapper", "new swapper");

    ASSERT_EQ(install_all(), "");
    // Times first: reading the file moves its access time.
    struct stat st;
    ASSERT_EQ(::stat((install / "example.dll").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000) << "the packed file's times";
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mode & 0777, 0750u) << "the mode of the file it replaces";
    EXPECT_EQ(read_file(install / "example.dll"), big);
    EXPECT_EQ(fs::file_size(install / "example.dll"), big.size());
    EXPECT_EQ(read_file(install / "example.BZ2"), "not unpacked");
    EXPECT_EQ(read_file(install / "qmswapper"), "new swapper");
    EXPECT_FALSE(fs::exists(install / "update.ini"));
    EXPECT_FALSE(fs::exists(install / "update.ini.sig"));
    ASSERT_EQ(::stat((install / "qmswapper").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "a new file keeps its execute bits";
    expect_no_leftovers();
}

TEST_F(SwapperInstall, UnpacksEveryStreamOfAFile)
{
    const std::string first = sample_bytes(300000, 2), second = sample_bytes(1000, 3);
    write_file(update / "lib.so.bz2", bz2_compress(first) + bz2_compress(second));
    allow("lib.so", first + second);
    ASSERT_EQ(install_all(), "");
    EXPECT_EQ(read_file(install / "lib.so"), first + second);
}

TEST_F(SwapperInstall, EmptyFileUnpacksToEmpty)
{
    write_file(update / "empty.bz2", bz2_compress(""));
    allow("empty", "");
    ASSERT_EQ(install_all(), "");
    EXPECT_EQ(fs::file_size(install / "empty"), 0u);
}

// Each case puts a good file and one bad one into the update: nothing is installed, the old files
// stay as they were, no staged file is left, and the message names the problem.
TEST_F(SwapperInstall, RefusedUpdatesLeaveTheInstallAlone)
{
    const std::string packed = bz2_compress(sample_bytes(400000, 4));
    struct row {
        const char* what;
        std::function<void()> make;
        const char* message;
    };
    const row rows[] = {
        { "damaged stream", [&] {
             std::string bad = packed;
             bad[bad.size() / 2] ^= 0x55;
             write_file(update / "bad.bz2", bad);
             allow("bad", sample_bytes(400000, 4));
         }, "BZ2 operation failed for file" },
        { "cut-off stream", [&] {
             write_file(update / "bad.bz2", packed.substr(0, packed.size() / 2));
             allow("bad", sample_bytes(400000, 4));
         }, "BZ2 operation failed for file" },
        { "not bzip2 at all", [&] {
             write_file(update / "bad.bz2", "plain text");
             allow("bad", "plain text");
         }, "BZ2 operation failed for file" },
        { "garbage after the stream", [&] {
             write_file(update / "bad.bz2", packed + "xyz");
             allow("bad", sample_bytes(400000, 4));
         }, "BZ2 operation failed for file" },
        { "digest differs", [&] {
             write_file(update / "bad", "what was SIGNED"); // the listed size, another digest
             allow("bad", "what was signed");
         }, "do not match the signed update list" },
        { "not listed", [&] { write_file(update / "bad", "unlisted"); }, "is not in the signed update list" },
        { "a link", [&] {
             write_file(root.path() / "secret", "secret");
             fs::create_symlink(root.path() / "secret", update / "bad");
             allow("bad", "secret");
         }, "Error moving file" },
        { "a folder", [&] {
             fs::create_directories(update / "bad");
             allow("bad", "");
         }, "not a regular file" },
        { "only the suffix", [&] { write_file(update / ".bz2", bz2_compress("x")); }, "String operation failed for file" },
        { "two files for one target", [&] {
             write_file(update / "good.bz2", bz2_compress("good"));
         }, "both replace" },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove_all(update);
        fs::remove_all(install);
        fs::create_directories(update);
        fs::create_directories(install);
        list = {};
        write_file(install / "good", "old good");
        write_file(install / "bad", "old bad");
        write_file(update / "good", "good");
        allow("good", "good");
        r.make();
        EXPECT_THAT(install_all(), HasSubstr(r.message));
        EXPECT_EQ(read_file(install / "good"), "old good");
        EXPECT_EQ(read_file(install / "bad"), "old bad");
        expect_no_leftovers();
    }
}

TEST_F(SwapperInstall, FailedReplacementPutsBackWhatWasReplaced)
{
    // "b" cannot be replaced (a folder holds its name), after "a" already was: "a" comes back and
    // a new file "c" goes again.
    for (const char* name : { "a", "b", "c" }) {
        write_file(update / name, std::string("new ") + name);
        allow(name, std::string("new ") + name);
    }
    write_file(install / "a", "old a");
    fs::create_directories(install / "b" / "inside");
    install_set set(update, install, list);
    for (const char* name : { "c", "a", "b" }) set.stage(name);
    try {
        set.replace_all();
        FAIL() << "replacing a folder by a file succeeded";
    } catch (const swap_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("Error moving file"));
    }
    EXPECT_EQ(read_file(install / "a"), "old a");
    EXPECT_FALSE(fs::exists(install / "c"));
    EXPECT_TRUE(fs::is_directory(install / "b" / "inside"));
}

TEST_F(SwapperInstall, DeletingTheUpdateFolderFollowsNoLink)
{
    const fs::path outside = root.path() / "outside";
    fs::create_directories(outside / "deep");
    write_file(outside / "keep", "keep");
    write_file(outside / "deep" / "keep", "keep");
    write_file(update / "file", "x");
    fs::create_symlink(outside, update / "link_to_folder");
    fs::create_symlink(outside / "keep", update / "link_to_file");
    fs::create_directories(update / "empty");

    delete_update_folder(update);
    EXPECT_FALSE(fs::exists(update));
    EXPECT_EQ(snapshot(outside), (std::map<std::string, std::string> { { "deep", "<dir>" }, { "deep/keep", "keep" }, { "keep", "keep" } }));

    // A folder that is itself a link is not entered.
    const fs::path link = root.path() / "qmudp_link";
    fs::create_symlink(outside, link);
    delete_update_folder(link);
    EXPECT_TRUE(fs::exists(outside / "keep"));
}

// A download that unpacks to more than its listed size is stopped once past it, before the rest
// reaches the disk; one whose size differs in either way is refused.
TEST_F(SwapperInstall, UnpackingStopsAtTheListedSize)
{
    const std::string bomb = bz2_compress(std::string(64u << 20, '\0'));
    ASSERT_LT(bomb.size(), 100000u);
    write_file(update / "bomb.bz2", bomb);
    const fs::path target = root.path() / "unpacked";
    platform::unique_fd in(::open((update / "bomb.bz2").c_str(), O_RDONLY | O_CLOEXEC));
    platform::unique_fd out(::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(in && out);
    EXPECT_THROW(update::unpack_bz2(in.get(), update / "bomb.bz2", out.get(), target, 1000), swap_error);
    struct stat st;
    ASSERT_EQ(::fstat(out.get(), &st), 0);
    EXPECT_LE(st.st_size, 1001) << "never past the listed size";
    EXPECT_LE(st.st_blocks * 512, 64 * 1024) << "nor its room taken";

    allow("bomb", std::string(1000, '\0'));
    EXPECT_THAT(install_all(), HasSubstr("unpacks to more than the 1000 bytes"));
    expect_no_leftovers();
    fs::remove(update / "bomb.bz2");

    // Listed too large for the disk: refused before anything is written.
    write_file(update / "huge", "small");
    allow("huge", "small");
    list.files["huge"].size = 1ull << 62;
    EXPECT_THAT(install_all(), HasSubstr("no room"));
    // A plain file of another size than listed.
    allow("huge", "small");
    list.files["huge"].size = 6;
    EXPECT_THAT(install_all(), HasSubstr("it holds 5 bytes, the list gives 6"));
    expect_no_leftovers();
    EXPECT_FALSE(fs::exists(install / "huge"));
}

// A replayed list of old never brings back an older program than the installed one; the same or a
// newer version, and files that carry no version, are installed.
TEST_F(SwapperInstall, AFileOlderThanTheInstalledOneIsRefused)
{
    fs::copy_file(QM_VERSIONED_SAMPLE, install / "prog");
    const std::string installed = read_file(install / "prog");
    struct row {
        const char* what;
        std::optional<update::four_part_version> listed;
        const char* refusal; // empty: installed
    };
    const row rows[] = {
        { "older", update::four_part_version { 1, 9, 9, 9 }, "is older than the installed" },
        { "older in its last part", update::four_part_version { 1, 99, 99, 99 }, "is older than the installed" },
        { "without a version", std::nullopt, "has no version in the signed update list" },
        { "the same", update::four_part_version { 2, 0, 0, 0 }, "" },
        { "newer", update::four_part_version { 2, 0, 1, 0 }, "" },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string bytes = std::string("program ") + r.what;
        write_file(update / "prog", bytes);
        allow("prog", bytes, r.listed);
        const std::string failure = install_all();
        if (*r.refusal) {
            EXPECT_THAT(failure, HasSubstr(r.refusal));
            EXPECT_EQ(read_file(install / "prog"), installed);
        } else {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(read_file(install / "prog"), bytes);
            fs::remove(install / "prog");
            fs::copy_file(QM_VERSIONED_SAMPLE, install / "prog");
        }
    }
    // A data file has no version to compare: it is replaced whatever the list says.
    write_file(install / "data", "old data");
    fs::remove(update / "prog");
    list.files.erase("prog");
    write_file(update / "data", "new data");
    allow("data", "new data");
    EXPECT_EQ(install_all(), "");
    EXPECT_EQ(read_file(install / "data"), "new data");
}

} // namespace
} // namespace swapper

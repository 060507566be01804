/*
 * Tests platform::paths. The fixture points QUILLMAP_ROOT at /tmp/qmroot for each test and
 * restores the earlier value afterwards. Every directory and file path must sit under that root,
 * and the system locations apply when the variable is unset. The tests also cover pipe-name
 * mapping, which refuses names that would leave the pipe folder, and case-insensitive mapping of
 * Windows file names.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace paths = platform::paths;

class PathsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // saved_ keeps any earlier value so TearDown can restore it.
        if (const char* r = std::getenv("QUILLMAP_ROOT"))
            saved_ = r;
        setenv("QUILLMAP_ROOT", "/tmp/qmroot", 1);
    }
    void TearDown() override
    {
        // If the variable was absent before, TearDown unsets it again.
        if (saved_)
            setenv("QUILLMAP_ROOT", saved_->c_str(), 1);
        else
            unsetenv("QUILLMAP_ROOT");
    }
    std::optional<std::string> saved_;
};

TEST_F(PathsTest, EveryPathSitsUnderTheRoot)
{
    const std::pair<std::filesystem::path, const char*> table[] = {
        {paths::state_dir(), "/tmp/qmroot/var/lib/quillmap"},
        {paths::run_dir(), "/tmp/qmroot/run/quillmap"},
        {paths::cache_dir(), "/tmp/qmroot/var/cache/quillmap"},
        {paths::log_file(), "/tmp/qmroot/var/log/qmsvc.log"},
        {paths::registry_dir(), "/tmp/qmroot/var/lib/quillmap/registry"},
        {paths::pipe_dir(), "/tmp/qmroot/run/quillmap/pipe"},
        {paths::device_path(), "/tmp/qmroot/run/quillmap/qmfs"},
        {paths::volumes_dir(), "/tmp/qmroot/run/quillmap/dev"},
        {paths::volume_path(3), "/tmp/qmroot/run/quillmap/dev/CVDrv0003"},
        {paths::default_drive_root(), "/tmp/qmroot/media/quillmap"},
    };
    for (const auto& [got, want] : table)
        EXPECT_EQ(got, want);
}

TEST_F(PathsTest, WithoutRootPathsAreTheSystemOnes)
{
    // Unset only inside this test; TearDown puts it back.
    unsetenv("QUILLMAP_ROOT");
    EXPECT_EQ(paths::state_dir(), "/var/lib/quillmap");
    EXPECT_EQ(paths::log_file(), "/var/log/qmsvc.log");
    EXPECT_EQ(paths::cache_dir(), "/var/cache/quillmap");
}

TEST_F(PathsTest, UserRegistryFollowsXdgConfigHome)
{
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // The value is copied before setenv, because setenv may invalidate the pointer getenv
    // returned.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("XDG_CONFIG_HOME", "/home/u/.cfg", 1);
    // The root is prefixed even to the absolute XDG_CONFIG_HOME.
    EXPECT_EQ(paths::user_registry_dir(), "/tmp/qmroot/home/u/.cfg/quillmap/registry");
    if (saved)
        setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

TEST_F(PathsTest, PipeNamesStayInThePipeFolder)
{
    EXPECT_EQ(paths::pipe_path("\\\\.\\pipe\\corvessa_service_commands"),
              std::filesystem::path("/tmp/qmroot/run/quillmap/pipe/corvessa_service_commands"));
    EXPECT_EQ(paths::pipe_path("drive"), std::filesystem::path("/tmp/qmroot/run/quillmap/pipe/drive"));
    // Empty, dot, dot-dot, slashed and NUL-containing names, and dot-dot after the prefix, all
    // give an empty result.
    for (std::string_view bad : std::initializer_list<std::string_view>{"", ".", "..", "a/b", "\\\\.\\pipe\\..", std::string_view("a\0b", 3)})
        EXPECT_FALSE(paths::pipe_path(bad)) << bad;
}

TEST_F(PathsTest, WindowsFileNamesMapIgnoringCase)
{
    // Case is ignored. The .exe and .sys suffixes are dropped, qmgui.dll becomes a lib...so name,
    // lang_kor.dll a .rcc file, and unknown names give nothing.
    EXPECT_EQ(paths::linux_file_name("qmsvc.exe"), "qmsvc");
    EXPECT_EQ(paths::linux_file_name("QMFS.SYS"), "qmfs");
    EXPECT_EQ(paths::linux_file_name("qmgui.dll"), "libqmgui.so");
    EXPECT_EQ(paths::linux_file_name("lang_kor.dll"), "lang_kor.rcc");
    EXPECT_FALSE(paths::linux_file_name("explorer.exe"));
}

TEST_F(PathsTest, ProgramDirIsTheTestBinaryFolder)
{
    // program_dir is the folder of the running binary, which is expected to be named
    // platform_paths_test.
    const auto dir = paths::program_dir();
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(std::filesystem::exists(dir / "platform_paths_test"));
}

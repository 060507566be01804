// The cache folder on a small file system that fills up: growth fails cleanly, never with SIGBUS,
// and the store keeps serving what it holds.
#include "service/cache/cache_fs.hpp"
#include "service/cache/drive_cache.hpp"
#include "service/cache/tests/fake_remote.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t B = cache_block_size;

// Mounts a tmpfs of the given size at a fresh folder; unmounts in the destructor.
class small_tmpfs {
public:
    explicit small_tmpfs(const std::string& folder, const char* size) : folder_(folder)
    {
        std::filesystem::create_directories(folder_);
        std::string options = std::string("size=") + size + ",mode=0700";
        mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~small_tmpfs()
    {
        if (mounted_)
            ::umount2(folder_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
    bool mounted_ = false;
};

class cache_tmpfs : public ::testing::Test {
protected:
    // Mounts a tmpfs of the given size under the test's temporary folder, or skips the test.
    void mount(const char* size)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting needs root";
        fs_.emplace(dir_.path() + "/mnt", size);
        if (!fs_->mounted())
            GTEST_SKIP() << "tmpfs cannot be mounted here";
    }
    std::string folder() const { return fs_->folder(); }

    temp_folder dir_;
    std::optional<small_tmpfs> fs_;
};

TEST_F(cache_tmpfs, a_full_disk_stops_growth_and_keeps_the_data)
{
    mount("2m");
    if (IsSkipped())
        return;
    {
        cache_fs store;
        cache_settings s;
        s.initial_blocks = 8;
        s.growth_step = 4;
        s.growth_percent = 50;
        store.set_settings(s);
        fake_remote remote;
        remote.store = &store;
        ASSERT_NO_THROW(open_drive_cache(store, remote, folder() + "/cache", 0));

        remote_file origin;
        auto f = store.open_file(&origin, u"/big", 0);
        std::vector<std::uint8_t> block(B);
        std::uint32_t written = 0;
        for (; written < 64; ++written) {
            std::fill(block.begin(), block.end(), static_cast<std::uint8_t>(written + 1));
            if (store.write(f, block.data(), std::uint64_t(written) * B, B) != B)
                break;
        }
        EXPECT_GT(written, 8u) << "the cache grew while there was room";
        EXPECT_LE(written, 32u) << "a 2 MiB file system cannot hold more";
        EXPECT_LT(written, 64u) << "growth stopped";
        EXPECT_LE(store.file_bytes(), 2ull * 1024 * 1024);
        EXPECT_EQ(store.file_bytes(), std::uint64_t(store.block_count()) * B);

        // Everything written is still there, and reads of it need no growth.
        std::vector<std::uint8_t> got(B);
        for (std::uint32_t b = 0; b < written; ++b) {
            ASSERT_EQ(store.read(f, got.data(), std::uint64_t(b) * B, B, B), B);
            EXPECT_EQ(std::count(got.begin(), got.end(), static_cast<std::uint8_t>(b + 1)), B) << b;
        }
        // After an upload its blocks can serve another file again.
        store.release_to_lru(f);
        remote_file other = remote_file::pattern(3 * B, 1);
        auto g = store.open_file(&other, u"/other", other.data.size());
        std::vector<std::uint8_t> all(other.data.size());
        ASSERT_EQ(store.read(g, all.data(), 0, 3 * B, 3 * B), 3 * B);
        EXPECT_EQ(all, other.data);
        store.close();
    }
}

// Bytes the file takes on its disk.
std::uint64_t disk_bytes(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::uint64_t(st.st_blocks) * 512;
}

TEST_F(cache_tmpfs, the_cache_file_takes_disk_space_only_as_blocks_fill)
{
    mount("8m");
    if (IsSkipped())
        return;
    cache_fs store;
    cache_settings s;
    s.initial_blocks = 64;  // 4 MiB
    store.set_settings(s);
    fake_remote remote;
    remote.store = &store;
    ASSERT_NO_THROW(open_drive_cache(store, remote, folder(), 7));
    const std::string file = folder() + "/cache7";
    EXPECT_EQ(store.file_bytes(), 64ull * B);
    EXPECT_LT(disk_bytes(file), std::uint64_t(B)) << "nothing used, nothing taken";

    remote_file origin;
    auto f = store.open_file(&origin, u"/f", 0);
    std::vector<std::uint8_t> block(B, 7);
    for (std::uint32_t b = 0; b < 3; ++b)
        ASSERT_EQ(store.write(f, block.data(), std::uint64_t(b) * B, B), B);
    EXPECT_GE(disk_bytes(file), 3ull * B);
    EXPECT_LT(disk_bytes(file), 8ull * B) << "only the blocks in use";
    store.close();
}

// Data kept for reads all over may take the cache to half of the room the disk gives it, no
// further: the cache's 8 blocks and the n more must fit in what the disk has left after the n.
TEST_F(cache_tmpfs, data_to_keep_leaves_the_disk_as_much_room_as_the_cache_takes)
{
    mount("4m"); // 64 blocks
    if (IsSkipped())
        return;
    cache_fs store;
    cache_settings s;
    s.initial_blocks = 8;
    store.set_settings(s);
    fake_remote remote;
    remote.store = &store;
    ASSERT_NO_THROW(open_drive_cache(store, remote, folder(), 3));
    struct keep_case {
        std::uint64_t blocks;
        bool expect;
    };
    for (const keep_case c : {keep_case{1, true}, keep_case{28, true}, keep_case{29, false}, keep_case{64, false}})
        EXPECT_EQ(store.may_keep(c.blocks), c.expect) << c.blocks << " blocks";
    // Four blocks in use leave the disk four fewer: two fewer blocks may be kept.
    remote_file origin;
    auto f = store.open_file(&origin, u"/f", 0);
    std::vector<std::uint8_t> block(B, 5);
    for (std::uint32_t b = 0; b < 4; ++b)
        ASSERT_EQ(store.write(f, block.data(), std::uint64_t(b) * B, B), B);
    EXPECT_TRUE(store.may_keep(26));
    EXPECT_FALSE(store.may_keep(27));
    store.close();
}

TEST_F(cache_tmpfs, a_disk_too_small_for_the_first_blocks_raises_cache_fs)
{
    mount("256k");
    if (IsSkipped())
        return;
    cache_fs store;
    fake_remote remote;
    EXPECT_THROW(open_drive_cache(store, remote, folder(), 1), cache_open_error);
    EXPECT_FALSE(store.is_open());
    EXPECT_FALSE(std::filesystem::exists(folder() + "/cache1")) << "a failed open leaves nothing";
}

}  // namespace

// The journal a drive keeps of its changed files not yet on the server: what it names for a file
// (path, size, base, where its changed blocks lie in the cache file) as it is written, synced,
// renamed, deleted and uploaded; and the delivery of a file a service that died left behind,
// which goes ahead only while the server holds the copy the file was based on.

#include "service/cache/cache_fs.hpp"
#include "service/cache/tests/tree_fixture.hpp"
#include "service/cache/unsent_journal.hpp"

#include "tests/support/random_bytes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace filesys::testing {
namespace {

class unsent : public tree_test {
protected:
    void SetUp() override
    {
        tree_test::SetUp();
        geo_->set_owner(::geteuid(), "X:", u"site");
    }

    // Uploads a test holds back go on when it ends, whatever it found.
    void TearDown() override
    {
        layer_.open_upload_gate();
        tree_test::TearDown();
    }

    std::string cache_path() const { return config_.cache_folder + "/cache" + std::to_string(config_.cache_number); }
    std::string journal_path() const { return cache_path() + ".unsent"; }

    std::optional<unsent_journal::contents> journal() const { return unsent_journal::read(journal_path()); }

    // The journal's record of the file at path, if any.
    std::optional<unsent_file> record(const std::string& path) const
    {
        auto j = journal();
        if (!j)
            return std::nullopt;
        for (const auto& [key, f] : j->files)
            if (f.path == path)
                return f;
        return std::nullopt;
    }

    // The bytes the record names, read from the cache file as a service's next start would.
    std::string named_bytes(const unsent_file& f) const
    {
        std::string out;
        const int fd = ::open(cache_path().c_str(), O_RDONLY | O_CLOEXEC);
        for (std::size_t p = 0; p < f.blocks.size(); ++p) {
            const std::size_t n = std::min<std::uint64_t>(cache_block_size, f.size - p * cache_block_size);
            std::string piece(n, '\0');
            if (f.blocks[p] >= 0 &&
                ::pread(fd, piece.data(), n, static_cast<off_t>(std::uint64_t(f.blocks[p]) * cache_block_size)) !=
                    static_cast<ssize_t>(n))
                piece = "unreadable";
            out += f.blocks[p] == unsent_file::absent ? std::string(n, '?') : piece;
        }
        ::close(fd);
        return out;
    }
};

TEST_F(unsent, AWrittenFileIsNamedWithItsBlocksUntilItsUploadArrives)
{
    auto j = journal();
    ASSERT_TRUE(j) << "made with the drive's owner";
    EXPECT_EQ(j->drive, (unsent_drive{"X:", static_cast<std::uint32_t>(::geteuid()), u"site"}));
    EXPECT_TRUE(j->files.empty());

    const std::string data = testsupport::random_bytes(3 * cache_block_size + 100, 7);
    layer_.close_upload_gate();
    file* f = open_file(u"\\new.bin", 3, 0x10);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(write(f, 0, data));
    auto r = record("/new.bin");
    ASSERT_TRUE(r) << "named as it is written, before any close";
    EXPECT_EQ(r->size, data.size());
    EXPECT_FALSE(r->base.exists);
    EXPECT_EQ(named_bytes(*r), data);
    EXPECT_TRUE(geo_->sync(f));

    close_handle(f, true);
    layer_.wait_upload_held();
    EXPECT_TRUE(record("/new.bin")) << "still named while its upload runs";
    layer_.open_upload_gate();
    drain();
    EXPECT_EQ(layer_.content("/new.bin"), data);
    EXPECT_FALSE(record("/new.bin")) << "gone once the server has it";
}

TEST_F(unsent, AChangedFileKeepsItsBaseFollowsItsRenameAndLeavesWithItsDelete)
{
    layer_.put_file("/old.txt", std::string(2 * cache_block_size, 'o'), 4242);
    layer_.close_upload_gate();
    file* f = open_file(u"\\old.txt", 2, 0x10);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(write(f, cache_block_size + 1, "changed"));
    auto r = record("/old.txt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->base, (unsent_base{true, 2 * cache_block_size, 4242}));
    EXPECT_EQ(r->size, 2 * cache_block_size);
    // The untouched piece is the server's; the changed one lies in the cache file.
    ASSERT_EQ(r->blocks.size(), 2u);
    EXPECT_EQ(r->blocks[0], unsent_file::absent);
    EXPECT_GE(r->blocks[1], 0);

    ASSERT_TRUE(geo_->rename(f, u"new.txt", nullptr, nullptr, false, nullptr));
    EXPECT_FALSE(record("/old.txt"));
    ASSERT_TRUE(record("/new.txt"));
    EXPECT_EQ(record("/new.txt")->base, r->base);

    ASSERT_TRUE(geo_->del(f));
    EXPECT_FALSE(record("/new.txt")) << "a deleted file's data never go to the server";
    close_handle(f, true);
    layer_.open_upload_gate();
    drain();
}

// A program saving through a temporary file: the file it replaces leaves the journal, so a
// restart never delivers the old data over the new.
TEST_F(unsent, AFileRenamedOverAnotherLeavesOnlyItsOwnRecord)
{
    layer_.put_file("/doc.txt", "server's", 300);
    layer_.close_upload_gate();
    file* old_doc = open_file(u"\\doc.txt", 2, 0x10);
    ASSERT_NE(old_doc, nullptr);
    ASSERT_TRUE(write(old_doc, 0, "first edit"));
    close_handle(old_doc, true);
    layer_.wait_upload_held();
    file* tmp = open_file(u"\\doc.tmp", 3, 0x10);
    ASSERT_NE(tmp, nullptr);
    ASSERT_TRUE(write(tmp, 0, "second edit"));
    ASSERT_TRUE(geo_->rename(tmp, u"doc.txt", nullptr, nullptr, true, nullptr));
    auto j = journal();
    ASSERT_TRUE(j);
    ASSERT_EQ(j->files.size(), 1u);
    EXPECT_EQ(j->files.begin()->second.path, "/doc.txt");
    EXPECT_FALSE(j->files.begin()->second.base.exists) << "the new file's record";
    close_handle(tmp, true);
    layer_.open_upload_gate();
    drain();
    EXPECT_EQ(layer_.content("/doc.txt"), "second edit");
}

TEST_F(unsent, ADeliveryGoesAheadOnlyOnTheCopyItWasBasedOn)
{
    const std::string data = testsupport::random_bytes(cache_block_size + 10, 3);
    // A cache file as a dead service left it: piece 0 in block 1, piece 1 in block 0.
    const auto read = [&](std::int32_t block, std::uint32_t length, void* out) {
        const std::string piece = block == 1 ? data.substr(0, cache_block_size) : data.substr(cache_block_size);
        if (length != piece.size())
            return false;
        std::memcpy(out, piece.data(), length);
        return true;
    };
    unsent_file u;
    u.size = data.size();
    u.blocks = {1, 0};

    layer_.put_file("/base.bin", "server's", 500);
    layer_.put_file("/moved.bin", "server's", 500);
    layer_.put_file("/taken.bin", "someone's", 600);
    const struct {
        const char* path;
        unsent_base base;
        bool delivered;
        const char* why;
    } cases[] = {
        {"/base.bin", {true, 8, 500}, true, ""},
        {"/fresh.bin", {false, 0, -1}, true, ""},
        {"/moved.bin", {true, 8, 499}, false, "the server's copy changed since"},
        {"/gone.bin", {true, 8, 500}, false, "the server no longer holds the file it changed"},
        {"/taken.bin", {false, 0, -1}, false, "the server holds a file there now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        u.path = c.path;
        u.base = c.base;
        std::string why;
        EXPECT_EQ(geo_->deliver_unsent(u, read, why), c.delivered);
        EXPECT_EQ(why, c.why);
    }
    drain();
    EXPECT_EQ(layer_.content("/base.bin"), data);
    EXPECT_EQ(layer_.content("/fresh.bin"), data);
    EXPECT_EQ(layer_.content("/moved.bin"), "server's");
    EXPECT_EQ(layer_.content("/taken.bin"), "someone's");
    EXPECT_FALSE(layer_.exists("/gone.bin"));
}

} // namespace
} // namespace filesys::testing

/*
 * Checks how service settings become a geometry_config. It also checks that a cache folder which
 * cannot be made throws and writes a log line. Finally, it checks that tearing the geometry down
 * with files still open and bound leaves the server's copy as it was.
 */
#include "service/cache/tests/tree_fixture.hpp"

#include "service/ground/settings.hpp"

#include <fstream>

namespace filesys::testing {
namespace {

TEST(geometry_setup, ConfigFollowsTheServiceSettings)
{
    service_settings s;
    s.ModifyingOpsQueueSize = 0;
    s.FolderContentsOutdateTime = 2500;
    s.UseOutdatingOnlyForListing = false;
    s.MaxCacheSize = 4096;
    geometry_config c = config_from_settings(s, 9);
    // A stored queue size of 0 is raised to 1 and not passed through.
    EXPECT_EQ(c.modifying_ops_queue_size, 1u) << "a stored 0 reads as 1";
    EXPECT_EQ(c.folder_contents_outdate_time, 2500u);
    EXPECT_FALSE(c.use_outdating_only_for_listing);
    EXPECT_EQ(c.max_cache_size, 4096u);
    EXPECT_EQ(c.cache_number, 9u);
    EXPECT_EQ(c.cache_folder, s.cache_folder().string());
}

class setup_failure : public tree_test {};

TEST_F(setup_failure, UnusableCacheFolderThrowsAndLogs)
{
    std::string blocker = temp_dir_ + "/not-a-folder";
    // A plain file is placed where the cache folder's parent should be, so the folder cannot be
    // made.
    std::ofstream(blocker) << "x";
    geometry_config c = config_;
    c.cache_folder = blocker + "/cache";
    try {
        geometry g(&conn_, &conn_, &layer_, c);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cache_fs");
    }
    auto lines = logs();
    ASSERT_FALSE(lines.empty());
    // The logged path is the configured folder with a numbered cache subfolder added.
    EXPECT_EQ(lines.back(), "Error initializing cache subsystem (" + blocker +
                                "/cache/cache7). Not enough free space?\r\n");
}

} // namespace
} // namespace filesys::testing

namespace filesys::testing {
namespace {

class teardown : public tree_test {};

// Unmount with handles still open and cached data bound: every file lets go of the store before
// the store goes (the sanitizer build catches the opposite order).
TEST_F(teardown, OpenBoundFilesAreUnboundBeforeTheStoreCloses)
{
    file* f = open_file(u"\\b.txt");
    file* g = open_file(u"\\a\\f.txt", 2, 0x10);
    ASSERT_TRUE(f && g);
    EXPECT_EQ(read_all(f), "bee contents");
    ASSERT_TRUE(write(g, 0, "unsaved"));
    // The geometry is destroyed while both handles are still open and g holds an unsaved write.
    geo_.reset();
    // The file that was only read still has its server contents after teardown.
    EXPECT_EQ(layer_.content("/b.txt"), "bee contents");
}

} // namespace
} // namespace filesys::testing

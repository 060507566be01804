#include "service/cache/cache_types.hpp"
#include "service/cache/tests/tree_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <unistd.h>

namespace filesys::testing {
namespace {

using namespace std::chrono_literals;
using op = fake_network_layer::op;

bool has(const std::vector<std::string>& names, const std::string& n)
{
    return std::find(names.begin(), names.end(), n) != names.end();
}

class modifier : public tree_test {
protected:
    // Queues an upload of b.txt and holds it inside the server, so the queue (capacity 1) is full.
    file* hold_an_upload()
    {
        layer_.close_upload_gate();
        file* f = open_file(u"\\b.txt", 2, 0x10);
        EXPECT_TRUE(write(f, 0, "held upload!"));
        close_handle(f, true);
        layer_.wait_upload_held();
        return f;
    }
    // Holds an upload as above, then queues a folder create behind it: changes queued after that
    // wait in the queue, since a create runs alone, and the waiting create fills it (the running
    // upload alone holds nobody back).
    void hold_the_queue()
    {
        hold_an_upload();
        entry* d = open(u"\\later", 1, 0x02);
        ASSERT_NE(d, nullptr);
        close_handle(d);
    }
};

TEST_F(modifier, BackPressureWithQueueSizeOne)
{
    layer_.put_file("/doomed.txt", "x");
    file* other = open_file(u"\\a\\f.txt", 2, 0x10);
    file* doomed = open_file(u"\\doomed.txt");
    file* created = open_file(u"\\created.txt", 3);
    ASSERT_TRUE(other && doomed && created);
    hold_the_queue();

    // A write is done in the cache and then waits before it answers.
    auto writing = std::async(std::launch::async, [&] { return write(other, 0, "written meanwhile"); });
    EXPECT_EQ(writing.wait_for(100ms), std::future_status::timeout);
    // A delete waits before it is queued.
    auto deleting = std::async(std::launch::async, [&] { return geo_->del(doomed); });
    EXPECT_EQ(deleting.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(geo_->queued_changes(), 2u);
    // Folder creates and the upload queued at cleanup never wait.
    entry* d = open(u"\\made", 1, 0x02);
    ASSERT_NE(d, nullptr);
    close_handle(d);
    close_handle(created, true);
    EXPECT_EQ(geo_->queued_changes(), 4u);

    layer_.open_upload_gate();
    EXPECT_TRUE(writing.get());
    EXPECT_TRUE(deleting.get());
    close_handle(doomed);
    close_handle(other, true);
    drain();
    EXPECT_EQ(layer_.content("/b.txt"), "held upload!");
    EXPECT_EQ(layer_.content("/a/f.txt"), "written meanwhile");
    EXPECT_FALSE(layer_.exists("/doomed.txt"));
    EXPECT_TRUE(layer_.is_folder("/made"));
    EXPECT_TRUE(layer_.exists("/created.txt"));
}

// Uploads that run hold no writer back: the next files are written and closed while the uploads of
// those before them are still at the server. Once every upload worker is busy, the upload waiting
// for one fills the queue and writes wait again.
TEST_F(modifier, WritesAreNotHeldByOtherFilesRunningUploads)
{
    hold_an_upload();
    auto name = [](int i) { return u"\\next" + std::u16string(1, char16_t(u'0' + i)) + u".txt"; };
    for (int i = 1; i < int(delayed_modifier::parallel_uploads); ++i) {
        file* f = open_file(name(i), 3);
        ASSERT_NE(f, nullptr);
        auto writing = std::async(std::launch::async, [&] { return write(f, 0, "next " + std::to_string(i)); });
        const bool answered = writing.wait_for(10s) == std::future_status::ready;
        if (!answered)
            layer_.open_upload_gate();
        ASSERT_TRUE(answered) << "file " << i << " held by the running uploads";
        EXPECT_TRUE(writing.get());
        close_handle(f, true);
        ASSERT_TRUE(layer_.wait_uploads_held(static_cast<std::size_t>(i) + 1, 10s));
    }
    // Every worker is busy: the next upload waits its turn and counts.
    file* waiting = open_file(name(8), 3);
    ASSERT_TRUE(write(waiting, 0, "waits its turn"));
    close_handle(waiting, true);
    file* last = open_file(name(9), 3);
    auto writing = std::async(std::launch::async, [&] { return write(last, 0, "last"); });
    EXPECT_EQ(writing.wait_for(100ms), std::future_status::timeout);
    layer_.open_upload_gate();
    EXPECT_TRUE(writing.get());
    close_handle(last, true);
    drain();
    EXPECT_EQ(layer_.content("/b.txt"), "held upload!");
    for (int i = 1; i < int(delayed_modifier::parallel_uploads); ++i)
        EXPECT_EQ(layer_.content("/next" + std::to_string(i) + ".txt"), "next " + std::to_string(i));
    EXPECT_EQ(layer_.content("/next8.txt"), "waits its turn");
    EXPECT_EQ(layer_.content("/next9.txt"), "last");
}

TEST_F(modifier, UploadsOfSeveralClosedFilesRunSideBySide)
{
    // Written first, closed after: the closes queue three uploads beyond the full queue.
    layer_.close_upload_gate();
    std::vector<file*> files;
    for (int i = 0; i < 3; ++i) {
        file* f = open_file(u"\\side" + std::u16string(1, char16_t(u'0' + i)) + u".txt", 3);
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(write(f, 0, "side " + std::to_string(i)));
        files.push_back(f);
    }
    for (file* f : files)
        close_handle(f, true);
    EXPECT_TRUE(layer_.wait_uploads_held(3, 10s)) << "uploads ran one after another: " << layer_.uploads_held();
    layer_.open_upload_gate();
    drain();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(layer_.content("/side" + std::to_string(i) + ".txt"), "side " + std::to_string(i));
}

TEST_F(modifier, ARenameWaitsForTheUploadBeforeItAndTheUploadAfterItWaitsForTheRename)
{
    rebuild(4);
    layer_.close_upload_gate();
    file* moved = open_file(u"\\moved.txt", 3);
    ASSERT_NE(moved, nullptr);
    ASSERT_TRUE(write(moved, 0, "moved data"));
    close_handle(moved, true);
    layer_.wait_upload_held();
    entry* e = open(u"\\moved.txt");
    uint8_t exists = 0, replaced = 0;
    ASSERT_TRUE(geo_->rename(e, u"there.txt", nullptr, &exists, false, &replaced));
    close_handle(e);
    file* after = open_file(u"\\after.txt", 3);
    ASSERT_NE(after, nullptr);
    ASSERT_TRUE(write(after, 0, "after"));
    close_handle(after, true);
    EXPECT_EQ(geo_->queued_changes(), 3u);
    // Had the rename run beside the held upload, the upload queued after it would be held too.
    EXPECT_FALSE(layer_.wait_uploads_held(2, 300ms));
    EXPECT_EQ(layer_.count(op::op_rename), 0u);
    layer_.open_upload_gate();
    drain();
    EXPECT_EQ(layer_.content("/there.txt"), "moved data");
    EXPECT_FALSE(layer_.exists("/moved.txt"));
    EXPECT_EQ(layer_.content("/after.txt"), "after");
}

TEST_F(modifier, CleanupQueuesBeyondAFullQueueAndAnswersAtOnce)
{
    file* f = open_file(u"\\a\\f.txt", 2, 0x10);
    ASSERT_TRUE(write(f, 0, "second"));
    hold_an_upload();
    auto c = std::async(std::launch::async, [&] { close_handle(f, true); });
    EXPECT_EQ(c.wait_for(1s), std::future_status::ready) << "cleanup waited for the full queue";
    EXPECT_EQ(geo_->queued_changes(), 2u);
    layer_.open_upload_gate();
    drain();
    EXPECT_EQ(layer_.content("/a/f.txt"), "secondder a"); // written over the start of "in folder a"
}

TEST_F(modifier, FileWrittenAgainBeforeItsUploadStartedIsUploadedByTheNextCleanup)
{
    file* f = open_file(u"\\a\\f.txt", 2, 0x10);
    ASSERT_TRUE(write(f, 0, "one"));
    hold_the_queue();
    close_handle(f, true); // upload queued behind the held one and the create
    file* f2 = open_file(u"\\a\\f.txt", 2, 0x10);
    auto w = std::async(std::launch::async, [&] { return write(f2, 0, "two"); });
    layer_.open_upload_gate();
    ASSERT_TRUE(w.get());
    drain();
    EXPECT_EQ(layer_.count(op::op_upload), 1u) << "the queued upload of the rewritten file did not run";
    close_handle(f2, true);
    drain();
    EXPECT_EQ(layer_.content("/a/f.txt"), "twofolder a");
    EXPECT_EQ(layer_.count(op::op_upload), 2u);
}

TEST_F(modifier, OpenedForWritingAndClosedWithoutWritesStillUploadsDirtyData)
{
    file* f = open_file(u"\\a\\f.txt", 2, 0x10);
    ASSERT_TRUE(write(f, 0, "dirty"));
    hold_the_queue();
    close_handle(f, true);                            // upload queued...
    file* g = open_file(u"\\a\\f.txt", 2, 0x10);  // ...cancelled by an open for writing...
    close_handle(g, false);                           // ...that writes nothing
    layer_.open_upload_gate();
    drain();
    EXPECT_EQ(layer_.content("/a/f.txt"), "dirtylder a");
}

TEST_F(modifier, FailedUploadIsRetriedAndSucceeds)
{
    layer_.fail_next(op::op_upload, 2);
    file* f = open_file(u"\\b.txt", 2, 0x10);
    ASSERT_TRUE(write(f, 0, "retried contents"));
    close_handle(f, true);
    drain();
    EXPECT_EQ(layer_.content("/b.txt"), "retried contents");
    EXPECT_EQ(layer_.count(op::op_upload), 3u);
}

// While the server is marked silent the upload is not tried at all: it waits for the server, for
// longer than all its retries, and keeps its tries for attempts that reach it.
TEST_F(modifier, UploadNotTriedWhileTheServerIsSilentKeepsItsRetries)
{
    const unsigned attempts = config_.replay_retries.attempts;
    layer_.fail_next(op::op_upload, 1);
    layer_.hold_next(op::op_upload, 3 * attempts);
    file* f = open_file(u"\\b.txt", 2, 0x10);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(write(f, 0, "waited for the server"));
    close_handle(f, true);
    drain();
    EXPECT_EQ(layer_.content("/b.txt"), "waited for the server");
    EXPECT_EQ(layer_.count(op::op_upload), 3 * attempts + 2);
    for (const std::string& line : logs())
        EXPECT_EQ(line.find("b.txt"), std::string::npos) << line;
}

// Data given up after their retries are kept for the owner, and the drive shows what the server
// holds; where they cannot be kept, they stay dirty in the cache, also through a listing, and the
// next cleanup uploads them.
TEST_F(modifier, UploadThatOutlivesItsRetriesIsLoggedAndKeepsTheData)
{
    for (const bool keepable : {true, false}) {
        SCOPED_TRACE(keepable ? "kept for the owner" : "nowhere to keep them");
        layer_.put_file("/b.txt", "bee contents");
        config_.recovery_root = keepable ? recovery_root() : std::string();
        geo_.reset();
        geo_ = std::make_unique<geometry>(&conn_, &conn_, &layer_, config_);
        std::filesystem::remove_all(recovery_root());
        file* f = open_file(u"\\b.txt", 2, 0x10);
        ASSERT_NE(f, nullptr);
        const unsigned before = layer_.count(op::op_upload);
        layer_.fail_next(op::op_upload, config_.replay_retries.attempts);
        ASSERT_TRUE(write(f, 0, "kept locally"));
        close_handle(f, true);
        drain();
        EXPECT_EQ(layer_.count(op::op_upload) - before, config_.replay_retries.attempts);
        EXPECT_EQ(layer_.content("/b.txt"), "bee contents");
        auto lines = logs();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("upload /b.txt") != std::string::npos; }));
        tick_.advance(10000);
        EXPECT_TRUE(has(list_names(geo_->root()), "b.txt"));
        file* g = open_file(u"\\b.txt");
        ASSERT_NE(g, nullptr);
        const auto kept = recovered();
        if (keepable) {
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_TRUE(kept.begin()->first.starts_with("_/b.txt.")) << kept.begin()->first;
            EXPECT_EQ(kept.begin()->second, "kept locally");
            EXPECT_EQ(read_all(g), "bee contents");
            close_handle(g);
            drain();
            EXPECT_EQ(layer_.content("/b.txt"), "bee contents");
        } else {
            EXPECT_TRUE(kept.empty());
            EXPECT_EQ(read_all(g), "kept locally");
            close_handle(g);
            drain();
            EXPECT_EQ(layer_.content("/b.txt"), "kept locally");
        }
    }
}

// Data given up on that could not be kept elsewhere are the only copy: never recycled.
TEST_F(modifier, DataOfAFailedUploadAreNotRecycled)
{
    config_.recovery_root.clear();
    geo_.reset();
    geo_ = std::make_unique<geometry>(&conn_, &conn_, &layer_, config_);
    // The cache starts at 16 blocks; reading a larger file recycles every block it may reuse.
    std::string big(40 * 65536, 'r');
    layer_.put_file("/big.bin", big);
    std::string mine(3 * 65536 + 5, 'm');
    file* f = open_file(u"\\b.txt", 2, 0x10);
    ASSERT_NE(f, nullptr);
    layer_.fail_next(op::op_upload, config_.replay_retries.attempts);
    ASSERT_TRUE(write(f, 0, mine));
    close_handle(f, true);
    drain();
    ASSERT_EQ(layer_.content("/b.txt"), "bee contents");
    file* r = open_file(u"\\big.bin");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(read_all(r), big);
    close_handle(r);
    unsigned reads = layer_.count(op::op_read);
    file* g = open_file(u"\\b.txt");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(read_all(g), mine) << "the only copy of the data was recycled";
    EXPECT_EQ(layer_.count(op::op_read), reads) << "read from the server instead of the cache";
    close_handle(g);
    drain();
    EXPECT_EQ(layer_.content("/b.txt"), mine);
}

TEST_F(modifier, UploadThatCannotCompleteItsDataFromTheServerIsLoggedAndStaysChanged)
{
    std::string server(2 * 65536, 's');
    layer_.put_file("/two.bin", server);
    file* f = open_file(u"\\two.bin", 2, 0x10);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(write(f, 0, "local"));
    // The upload needs the second block from the server, which fails every try.
    layer_.fail_next(op::op_read, config_.replay_retries.attempts);
    close_handle(f, true);
    drain();
    EXPECT_EQ(layer_.count(op::op_upload), 0u);
    auto lines = logs();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Upload could not read") != std::string::npos && l.find("/two.bin") != std::string::npos;
    }));
    file* g = open_file(u"\\two.bin", 2, 0x10);
    ASSERT_NE(g, nullptr);
    close_handle(g, true);
    drain();
    EXPECT_EQ(layer_.content("/two.bin"), "local" + server.substr(5));
}

TEST_F(modifier, DestroyingTheTreeReplaysTheQueueFirst)
{
    rebuild(4);
    layer_.close_upload_gate();
    for (int i = 0; i < 3; ++i) {
        std::u16string name = u"\\late" + std::u16string(1, char16_t(u'0' + i)) + u".txt";
        file* f = open_file(name, 3);
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(write(f, 0, "late " + std::to_string(i)));
        close_handle(f, true);
    }
    layer_.wait_upload_held();
    EXPECT_EQ(geo_->queued_changes(), 3u);
    // The unmount comes while the first upload is still running.
    std::thread opener([&] {
        std::this_thread::sleep_for(100ms);
        layer_.open_upload_gate();
    });
    geo_.reset();
    opener.join();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(layer_.content("/late" + std::to_string(i) + ".txt"), "late " + std::to_string(i));
}

TEST_F(modifier, DeletingAFileBeingUploadedWaitsThenDeletes)
{
    hold_an_upload();
    file* f = open_file(u"\\b.txt");
    ASSERT_NE(f, nullptr);
    auto d = std::async(std::launch::async, [&] { return geo_->del(f); });
    EXPECT_EQ(d.wait_for(50ms), std::future_status::timeout);
    layer_.open_upload_gate();
    EXPECT_TRUE(d.get());
    close_handle(f);
    drain();
    EXPECT_FALSE(layer_.exists("/b.txt"));
    EXPECT_FALSE(has(list_names(geo_->root()), "b.txt"));
}

// A program's handle keeps a file deleted through another handle: its bytes stay readable and
// writable after the server's copy is gone, also when the delete cut the file's upload short, and
// nothing of it reaches the server again.
TEST_F(modifier, AFileDeletedWhileOpenKeepsItsBytesForTheOtherHandle)
{
    struct kase {
        const char* what;
        bool uploading;
        std::u16string name;
        std::string path;
    };
    for (const kase& c : {kase{"being uploaded", true, u"\\b.txt", "/b.txt"},
                          kase{"on the server", false, u"\\c.txt", "/c.txt"}}) {
        SCOPED_TRACE(c.what);
        std::string bytes = "held upload!";
        if (c.uploading) {
            hold_an_upload();
        } else {
            layer_.put_file(c.path, bytes);
            tick_.advance(10000);
            list_names(geo_->root()); // the folder is listed again
        }
        file* program = open_file(c.name);
        file* deleter = open_file(c.name);
        ASSERT_TRUE(program != nullptr && deleter != nullptr);
        auto deleting = std::async(std::launch::async, [&] { return geo_->del(deleter); });
        if (c.uploading)
            layer_.open_upload_gate();
        ASSERT_TRUE(deleting.get());
        close_handle(deleter);
        drain();
        EXPECT_FALSE(layer_.exists(c.path));
        EXPECT_EQ(read_all(program), bytes);
        ASSERT_TRUE(write(program, 0, "HELD"));
        bytes.replace(0, 4, "HELD");
        EXPECT_EQ(read_all(program), bytes);
        close_handle(program, true);
        drain();
        EXPECT_FALSE(layer_.exists(c.path));
        EXPECT_TRUE(geo_->check_invariants().empty());
    }
}

// A cache too small for the whole file: the delete goes ahead as ever, the handle is left to the
// server's copy, and the log says which file could not be kept.
class small_cache : public tree_test {
protected:
    void configure(geometry_config& c) override
    {
        c.initial_cache_size = 4;
        c.cache_size_increment = 1;
        c.max_cache_size = 4;
    }
};

TEST_F(small_cache, AFileDeletedWhileOpenThatTheCacheCannotHoldIsNotKeptAndLogged)
{
    layer_.put_file("/big.bin", std::string(5 * ::cache_block_size, 'b'));
    tick_.advance(10000);
    list_names(geo_->root());
    file* program = open_file(u"\\big.bin");
    file* deleter = open_file(u"\\big.bin");
    ASSERT_TRUE(program != nullptr && deleter != nullptr);
    ASSERT_TRUE(geo_->del(deleter));
    close_handle(deleter);
    const auto lines = logs();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Open file could not be kept") != std::string::npos && l.find("/big.bin") != std::string::npos;
    }));
    close_handle(program);
    drain();
    EXPECT_FALSE(layer_.exists("/big.bin"));
    EXPECT_TRUE(geo_->check_invariants().empty());
}

TEST_F(modifier, FolderWithAVisibleChildIsNotDeleted)
{
    entry* a = open(u"\\a");
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(geo_->del(a));
    EXPECT_EQ(geo_->queued_changes(), 0u);
    close_handle(a);
    EXPECT_TRUE(layer_.exists("/a"));
}

TEST_F(modifier, QueuedDeleteThatFailsStillLeavesTheEntryDeleted)
{
    file* f = open_file(u"\\b.txt");
    ASSERT_NE(f, nullptr);
    layer_.set_down(true);
    ASSERT_TRUE(geo_->del(f));
    close_handle(f);
    drain();
    EXPECT_FALSE(has(list_names(geo_->root()), "b.txt"));
    layer_.set_down(false);
}

TEST_F(modifier, RenameOverAnExistingFileStaysVisibleAfterTheNextListing)
{
    file* t = open_file(u"\\tmp.txt", 3);
    ASSERT_TRUE(write(t, 0, "new version"));
    close_handle(t, true);
    entry* e = open(u"\\tmp.txt");
    uint8_t exists = 0, replaced = 0;
    EXPECT_FALSE(geo_->rename(e, u"b.txt", nullptr, &exists, false, &replaced));
    EXPECT_EQ(exists, 1);
    exists = 0;
    ASSERT_TRUE(geo_->rename(e, u"b.txt", nullptr, &exists, true, &replaced));
    EXPECT_EQ(replaced, 1);
    close_handle(e);
    drain();
    tick_.advance(10000);
    auto names = list_names(geo_->root());
    EXPECT_TRUE(has(names, "b.txt"));
    EXPECT_FALSE(has(names, "tmp.txt"));
    tick_.advance(10000);
    names = list_names(geo_->root());
    EXPECT_EQ(std::count(names.begin(), names.end(), "b.txt"), 1);
    EXPECT_EQ(layer_.content("/b.txt"), "new version");
    file* b = open_file(u"\\b.txt");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(read_all(b), "new version");
    close_handle(b);
}

TEST_F(modifier, CaseOnlyRenameKeepsTheFile)
{
    entry* e = open(u"\\b.txt");
    ASSERT_NE(e, nullptr);
    uint8_t exists = 0, replaced = 0;
    ASSERT_TRUE(geo_->rename(e, u"B.TXT", nullptr, &exists, true, &replaced));
    EXPECT_EQ(replaced, 0);
    // Renaming to its own name is no conflict either.
    ASSERT_TRUE(geo_->rename(e, u"B.TXT", nullptr, &exists, false, &replaced));
    EXPECT_EQ(exists, 0);
    close_handle(e);
    drain();
    tick_.advance(10000);
    auto names = list_names(geo_->root());
    EXPECT_TRUE(has(names, "B.TXT"));
    EXPECT_FALSE(has(names, "b.txt"));
    EXPECT_EQ(layer_.content("/B.TXT"), "bee contents");
}

TEST_F(modifier, RenameIntoAnotherFolderMovesPinsAndData)
{
    layer_.put_folder("/dst");
    entry* dst = open(u"\\dst");
    file* f = open_file(u"\\a\\f.txt");
    ASSERT_TRUE(dst && f);
    EXPECT_EQ(read_all(f), "in folder a");
    uint8_t exists = 0, replaced = 0;
    ASSERT_TRUE(geo_->rename(f, u"moved.txt", dst->as_folder(), &exists, false, &replaced));
    EXPECT_TRUE(geo_->check_invariants().empty());
    EXPECT_EQ(read_all(f), "in folder a");
    close_handle(f);
    close_handle(dst);
    drain();
    EXPECT_EQ(layer_.content("/dst/moved.txt"), "in folder a");
    EXPECT_FALSE(layer_.exists("/a/f.txt"));
}

TEST_F(modifier, NewFileRenamedBeforeItsFirstUploadGoesUpUnderItsNewName)
{
    file* f = open_file(u"\\draft.txt", 3);
    ASSERT_TRUE(write(f, 0, "draft"));
    uint8_t exists = 0, replaced = 0;
    ASSERT_TRUE(geo_->rename(f, u"final.txt", nullptr, &exists, false, &replaced));
    close_handle(f, true);
    drain();
    EXPECT_EQ(layer_.content("/final.txt"), "draft");
    EXPECT_FALSE(layer_.exists("/draft.txt"));
    EXPECT_EQ(layer_.count(op::op_rename), 0u) << "nothing to move on the server";
}

TEST_F(modifier, FolderRenameRebuildsChildPaths)
{
    file* f = open_file(u"\\a\\f.txt", 2, 0x10);
    ASSERT_TRUE(write(f, 0, "edited"));
    entry* a = open(u"\\a");
    uint8_t exists = 0, replaced = 0;
    ASSERT_TRUE(geo_->rename(a, u"renamed", nullptr, &exists, false, &replaced));
    EXPECT_EQ(f->remote_path, "/renamed/f.txt");
    close_handle(a);
    close_handle(f, true);
    drain();
    EXPECT_EQ(layer_.content("/renamed/f.txt"), "editedder a");
}

TEST_F(modifier, DataReadWhileTheFolderRenameIsQueuedComeFromWhereTheServerHasThem)
{
    rebuild(8);
    file* f = open_file(u"\\a\\f.txt");
    entry* a = open(u"\\a");
    ASSERT_TRUE(f && a);
    hold_an_upload(); // the rename waits behind it
    uint8_t exists = 0, replaced = 0;
    ASSERT_TRUE(geo_->rename(a, u"renamed", nullptr, &exists, false, &replaced));
    ASSERT_TRUE(layer_.exists("/a/f.txt")) << "the rename reached the server early";
    EXPECT_EQ(read_all(f), "in folder a");
    layer_.open_upload_gate();
    close_handle(a);
    close_handle(f);
    drain();
    EXPECT_EQ(layer_.content("/renamed/f.txt"), "in folder a");
}

// A file whose data are not cached, inside a folder just moved into another one, while the move
// still waits in the queue behind a held upload: the server has the file at its old path only.
class queued_move : public modifier {
protected:
    void SetUp() override
    {
        modifier::SetUp();
        rebuild(4);
        layer_.put_folder("/dst");
        dst_ = open(u"\\dst")->as_folder();
        f_ = open_file(u"\\a\\f.txt", 2, 0x10);
        a_ = open(u"\\a");
        ASSERT_TRUE(dst_ && f_ && a_);
        held_ = hold_an_upload();
        uint8_t exists = 0, replaced = 0;
        ASSERT_TRUE(geo_->rename(a_, u"a", dst_, &exists, false, &replaced));
        ASSERT_EQ(f_->remote_path, "/dst/a/f.txt");
        ASSERT_EQ(geo_->queued_changes(), 2u) << "the move waits behind the held upload";
        ASSERT_FALSE(layer_.exists("/dst/a/f.txt"));
    }

    void finish()
    {
        layer_.open_upload_gate();
        close_handle(f_, true);
        close_handle(a_);
        close_handle(dst_);
        drain();
        EXPECT_EQ(layer_.count(op::op_rename), 1u);
        EXPECT_FALSE(layer_.exists("/a"));
    }

    folder* dst_ = nullptr;
    file* f_ = nullptr;
    entry* a_ = nullptr;
    file* held_ = nullptr;
};

TEST_F(queued_move, WriteFetchesTheMissingBytesFromTheOldPath)
{
    EXPECT_TRUE(write(f_, 3, "FOLD"));
    EXPECT_EQ(read_all(f_), "in FOLDer a");
    finish();
    EXPECT_EQ(layer_.content("/dst/a/f.txt"), "in FOLDer a");
}

TEST_F(queued_move, ReadAndGrowingTruncateFetchFromTheOldPath)
{
    EXPECT_EQ(read_all(f_), "in folder a");
    EXPECT_TRUE(geo_->set_size(f_, 14));
    EXPECT_EQ(read_all(f_), std::string("in folder a\0\0\0", 14));
    finish();
    EXPECT_EQ(layer_.content("/dst/a/f.txt"), std::string("in folder a\0\0\0", 14));
}

TEST_F(queued_move, ListingsShowTheTreeNotTheServerBeforeTheMove)
{
    tick_.advance(20000);
    std::vector<std::string> dst = list_names(dst_);
    EXPECT_TRUE(has(dst, "a")) << "the moved folder is not on the server there yet";
    std::vector<std::string> root = list_names(geo_->root());
    EXPECT_FALSE(has(root, "a")) << "the server's copy at the old place is no second entry";
    EXPECT_TRUE(has(root, "dst"));
    EXPECT_EQ(list_names(a_->as_folder()), std::vector<std::string>{"f.txt"});
    EXPECT_EQ(read_all(f_), "in folder a");
    finish();
    EXPECT_EQ(layer_.content("/dst/a/f.txt"), "in folder a");
}

// With a queue of one the rename itself waits for room, its new path already in the tree.
TEST_F(modifier, FileStaysReadableWhileItsRenameWaitsForRoomInTheQueue)
{
    file* f = open_file(u"\\a\\f.txt", 2, 0x10);
    ASSERT_NE(f, nullptr);
    hold_the_queue();
    auto renamed = std::async(std::launch::async, [&] {
        uint8_t exists = 0, replaced = 0;
        return geo_->rename(f, u"g.txt", nullptr, &exists, false, &replaced);
    });
    while (geo_->path_of(*f) != "/a/g.txt")
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(renamed.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(read_all(f), "in folder a");
    layer_.open_upload_gate();
    EXPECT_TRUE(renamed.get());
    close_handle(f, true);
    drain();
    EXPECT_EQ(layer_.content("/a/g.txt"), "in folder a");
}


// A change the server refuses for good is asked for once, logged with its path and the server's
// word, and the tree shows what the server holds at once, without waiting for its listing to
// outdate (the fake tick never moves here).
TEST_F(modifier, RefusedChangeIsNotRetriedAndTheTreeShowsTheServerAtOnce)
{
    using names = std::set<std::string>;
    const names server_root{"a", "b.txt", "c"};
    struct refused_case {
        const char* what;
        op request;
        std::function<void()> change;
        const char* log;
        const char* kept = nullptr; // an upload's data, kept for the owner
    };
    uint8_t exists = 0, replaced = 0;
    const refused_case cases[] = {
        {"a deleted file", op::op_remove,
         [&] {
             file* f = open_file(u"\\b.txt");
             ASSERT_TRUE(f != nullptr && geo_->del(f));
             close_handle(f);
         },
         "delete /b.txt"},
        {"a deleted folder", op::op_remove,
         [&] {
             entry* c = open(u"\\c");
             ASSERT_TRUE(c != nullptr && geo_->del(c));
             close_handle(c);
         },
         "delete /c"},
        {"a renamed file", op::op_rename,
         [&] {
             file* f = open_file(u"\\b.txt");
             ASSERT_TRUE(f != nullptr && geo_->rename(f, u"renamed.txt", nullptr, &exists, false, &replaced));
             close_handle(f);
         },
         "rename /b.txt -> /renamed.txt"},
        {"a file moved out of its folder", op::op_rename,
         [&] {
             file* f = open_file(u"\\a\\f.txt");
             ASSERT_TRUE(f != nullptr && geo_->rename(f, u"moved.txt", geo_->root(), &exists, false, &replaced));
             close_handle(f);
         },
         "rename /a/f.txt -> /moved.txt"},
        {"a new folder", op::op_make_folder,
         [&] {
             entry* d = open(u"\\made", 1, 0x02);
             ASSERT_NE(d, nullptr);
             close_handle(d);
         },
         "create /made"},
        {"a new file", op::op_upload,
         [&] {
             file* f = open_file(u"\\new.txt", 3, 0x10);
             ASSERT_TRUE(f != nullptr && write(f, 0, "never on the server"));
             close_handle(f, true);
         },
         "upload /new.txt", "never on the server"},
        {"a rewritten file", op::op_upload,
         [&] {
             file* f = open_file(u"\\b.txt", 2, 0x10);
             ASSERT_TRUE(f != nullptr && write(f, 0, "rewritten"));
             close_handle(f, true);
         },
         "upload /b.txt", "rewrittennts"},
    };
    layer_.put_folder("/c");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rebuild(1);
        std::filesystem::remove_all(recovery_root());
        {
            std::lock_guard guard(log_lock_);
            logs_.clear();
        }
        std::vector<std::string> before = list_names(geo_->root());
        ASSERT_EQ(names(before.begin(), before.end()), server_root);
        entry* a = open(u"\\a");
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(list_names(a->as_folder()), std::vector<std::string>{"f.txt"});
        const unsigned asked = layer_.count(c.request);
        layer_.refuse_next(c.request, 1, "403 Forbidden");
        c.change();
        drain();
        EXPECT_EQ(layer_.count(c.request), asked + 1) << "a refusal was asked again";
        auto lines = logs();
        const std::string line = std::string("Change refused by the server: ") + c.log + ": 403 Forbidden\r\n";
        EXPECT_TRUE(std::find(lines.begin(), lines.end(), line) != lines.end()) << line;
        std::vector<std::string> root = list_names(geo_->root());
        EXPECT_EQ(names(root.begin(), root.end()), server_root);
        EXPECT_EQ(list_names(a->as_folder()), std::vector<std::string>{"f.txt"});
        close_handle(a);
        file* b = open_file(u"\\b.txt");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(read_all(b), "bee contents");
        close_handle(b);
        EXPECT_EQ(layer_.content("/b.txt"), "bee contents");
        EXPECT_FALSE(layer_.exists("/new.txt"));
        // The program's bytes are not lost: they wait for the owner in the recovery folder.
        const auto kept = recovered();
        if (c.kept == nullptr) {
            EXPECT_TRUE(kept.empty());
            continue;
        }
        ASSERT_EQ(kept.size(), 1u);
        const std::string name = "_" + std::string(c.log).substr(std::string("upload ").size()) + ".";
        EXPECT_TRUE(kept.begin()->first.starts_with(name)) << kept.begin()->first;
        EXPECT_EQ(kept.begin()->second, c.kept);
        const std::string where = recovery_root() + "/" + std::to_string(::geteuid()) + "/" + kept.begin()->first;
        const std::string kept_line = "Data that did not reach the server kept in " + where + ": " + c.log + "\r\n";
        EXPECT_TRUE(std::find(lines.begin(), lines.end(), kept_line) != lines.end()) << kept_line;
    }
}

// A change refused because the server holds something at that name already (made there behind
// the tree's back): the tree shows the server's entry with its contents, not its own.
TEST_F(modifier, RefusedChangeOntoWhatTheServerHoldsShowsTheServersEntry)
{
    struct onto_case {
        const char* what;
        op request;
        bool rename;
    };
    const onto_case cases[] = {{"a new folder", op::op_make_folder, false}, {"a renamed folder", op::op_rename, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        layer_.erase("/x/in.txt");
        layer_.erase("/x");
        layer_.put_folder("/c");
        rebuild(8);
        EXPECT_EQ(list_names(geo_->root()).size(), 3u);
        layer_.put_folder("/x");
        layer_.put_file("/x/in.txt", "the server's");
        hold_an_upload(); // what follows waits behind it
        layer_.refuse_next(c.request, 1, "412 Precondition Failed");
        entry* own = c.rename ? open(u"\\c") : open(u"\\x", 1, 0x02);
        ASSERT_NE(own, nullptr);
        // A look inside: the tree holds the folder's (empty) listing.
        EXPECT_EQ(open(c.rename ? u"\\c\\in.txt" : u"\\x\\in.txt"), nullptr);
        uint8_t exists = 0, replaced = 0;
        if (c.rename) {
            ASSERT_TRUE(geo_->rename(own, u"x", nullptr, &exists, false, &replaced));
        }
        close_handle(own);
        layer_.open_upload_gate();
        drain();
        std::vector<std::string> root = list_names(geo_->root());
        EXPECT_EQ(std::set<std::string>(root.begin(), root.end()), (std::set<std::string>{"a", "b.txt", "c", "x"}));
        entry* x = open(u"\\x");
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(list_names(x->as_folder()), std::vector<std::string>{"in.txt"});
        close_handle(x);
    }
}

// A failure that may pass is tried again, whatever the request.
TEST_F(modifier, TransientFailuresAreRetriedUntilTheyPass)
{
    layer_.fail_next(op::op_remove, 2);
    layer_.fail_next(op::op_make_folder, 2);
    file* f = open_file(u"\\b.txt");
    ASSERT_TRUE(f != nullptr && geo_->del(f));
    close_handle(f);
    entry* d = open(u"\\made", 1, 0x02);
    ASSERT_NE(d, nullptr);
    close_handle(d);
    drain();
    EXPECT_EQ(layer_.count(op::op_remove), 3u);
    EXPECT_EQ(layer_.count(op::op_make_folder), 3u);
    EXPECT_FALSE(layer_.exists("/b.txt"));
    EXPECT_TRUE(layer_.is_folder("/made"));
}

// The end of a drive: what the tree holds for the server goes there first, or the caller hears
// that it did not.
class finishing : public modifier {
protected:
    bool logged(const std::string& text) const
    {
        auto lines = logs();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
};

TEST_F(finishing, FileWhoseCleanupNeverCameIsUploadedOnceAndTheTreeStops)
{
    file* cleaned = open_file(u"\\cleaned.txt", 3, 0x10);
    file* open_still = open_file(u"\\open.txt", 3, 0x10);
    ASSERT_NE(cleaned, nullptr);
    ASSERT_NE(open_still, nullptr);
    ASSERT_TRUE(write(cleaned, 0, "closed as usual"));
    ASSERT_TRUE(write(open_still, 0, "its cleanup was lost"));
    layer_.close_upload_gate();
    close_handle(cleaned, true);
    layer_.wait_upload_held();
    std::thread opener([&] {
        std::this_thread::sleep_for(100ms);
        layer_.open_upload_gate();
    });
    EXPECT_TRUE(geo_->finish_changes());
    opener.join();
    EXPECT_EQ(layer_.content("/cleaned.txt"), "closed as usual");
    EXPECT_EQ(layer_.content("/open.txt"), "its cleanup was lost");
    EXPECT_TRUE(logged("Upload queued at unmount for a file no cleanup queued: /open.txt"));
    const unsigned uploads = layer_.count(op::op_upload);
    EXPECT_TRUE(geo_->finish_changes()) << "a second call acts no more";
    EXPECT_EQ(layer_.count(op::op_upload), uploads);
    close_handle(open_still, true);
}

TEST_F(finishing, ChangesThatDoNotReachTheServerMakeItFalse)
{
    struct failure {
        const char* what;
        unsigned attempts;
        std::chrono::milliseconds drain_limit;
        const char* log;
    };
    const failure cases[] = {
        {"given up after its retries", 2, 5000ms, "Change could not be replayed to the server: upload /late.txt"},
        {"still retrying at the drain limit", 1000, 300ms,
         "Change did not reach the server before the drive went: upload /late.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        layer_.set_down(false);
        rebuild(1);
        std::filesystem::remove_all(recovery_root());
        config_.replay_retries.attempts = c.attempts;
        config_.replay_retries.drain_limit = c.drain_limit;
        geo_.reset();
        geo_ = std::make_unique<geometry>(&conn_, &conn_, &layer_, config_);
        geo_->set_owner(::geteuid(), "/mnt/late");
        file* f = open_file(u"\\late.txt", 3, 0x10);
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(write(f, 0, "never there"));
        layer_.set_down(true);
        close_handle(f, true);
        EXPECT_FALSE(geo_->finish_changes());
        EXPECT_FALSE(geo_->finish_changes());
        EXPECT_TRUE(logged(c.log));
        EXPECT_FALSE(layer_.exists("/late.txt"));
        const auto kept = recovered();
        ASSERT_EQ(kept.size(), 1u) << "kept once";
        EXPECT_TRUE(kept.begin()->first.starts_with("mnt_late/late.txt.")) << kept.begin()->first;
        EXPECT_EQ(kept.begin()->second, "never there");
        EXPECT_TRUE(logged("Data that did not reach the server kept in " + recovery_root()));
    }
    layer_.set_down(false);
}

// The end of a drive waits a bounded time for an upload to a slow server: one that ends within it
// counts as arrived; one still running then is cut short, its data kept for the owner, and the
// end answers at once rather than after the whole upload.
TEST_F(finishing, AnUploadStillRunningWhenTheWaitEndsIsCutShortAndKept)
{
    struct slow_case {
        const char* what;
        std::size_t size;
        std::chrono::milliseconds wait;
        bool arrives;
    };
    const slow_case cases[] = {
        {"ends within the wait", 40u << 10, 20000ms, true},
        {"outlasts the wait", 4u << 20, 300ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rebuild(1);
        std::filesystem::remove_all(recovery_root());
        config_.replay_retries.drain_limit = c.wait;
        geo_.reset();
        geo_ = std::make_unique<geometry>(&conn_, &conn_, &layer_, config_);
        geo_->set_owner(::geteuid(), "/mnt/slow");
        // 4 KiB each 10 ms: 400 KiB a second.
        layer_.upload_chunk_pause_us = 10000;
        const std::string data = std::string(c.size, 's');
        file* f = open_file(u"\\slow.bin", 3, 0x10);
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(write(f, 0, data));
        close_handle(f, true);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(geo_->finish_changes(), c.arrives);
        const auto took = std::chrono::steady_clock::now() - start;
        layer_.upload_chunk_pause_us = 0;
        if (c.arrives) {
            EXPECT_EQ(layer_.content("/slow.bin"), data);
            EXPECT_TRUE(recovered().empty());
            continue;
        }
        // The whole upload would take ten seconds.
        EXPECT_LT(took, 5s) << "the end waited for the whole upload";
        EXPECT_NE(layer_.content("/slow.bin"), data);
        const auto kept = recovered();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(kept.begin()->first.starts_with("mnt_slow/slow.bin.")) << kept.begin()->first;
        EXPECT_TRUE(kept.begin()->second == data) << "the kept copy differs";
        EXPECT_TRUE(logged("Change did not reach the server before the drive went: upload /slow.bin"));
    }
}

// The drive ends while the one upload it had is being given up: the end must still find the change
// (counted after its file dropped its queued mark, or queued again), never call it replayed.
TEST_F(finishing, AnUploadGivenUpJustAsTheDriveEndsStillMakesItFalse)
{
    auto giving_up = std::make_shared<std::atomic<bool>>(false);
    config_.replay_retries.attempts = 1;
    // Holds the replay thread inside its giving up (bounded) while the drive ends.
    config_.log = [giving_up, keep = config_.log](const std::string& line) {
        keep(line);
        if (line.find("Change could not be replayed to the server: upload /edge.txt") != std::string::npos) {
            *giving_up = true;
            std::this_thread::sleep_for(200ms);
        }
    };
    geo_.reset();
    geo_ = std::make_unique<geometry>(&conn_, &conn_, &layer_, config_);
    file* f = open_file(u"\\edge.txt", 3, 0x10);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(write(f, 0, "never there"));
    layer_.set_down(true);
    close_handle(f, true);
    for (int i = 0; i < 500 && !*giving_up; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(*giving_up);
    EXPECT_FALSE(geo_->finish_changes());
    EXPECT_FALSE(layer_.exists("/edge.txt"));
    layer_.set_down(false);
}

// A listing that travels while an upload of a file in the folder is running, and is answered after
// the upload ended: the server's answer predates the upload, so the file stays as the tree has it
// (neither gone nor back at the server's old size and data).
struct upload_during_listing_case {
    const char* what;
    const char16_t* path;
    std::string name;
};

void PrintTo(const upload_during_listing_case& c, std::ostream* os)
{
    *os << c.what;
}

class upload_during_listing : public modifier, public ::testing::WithParamInterface<upload_during_listing_case> {};

TEST_P(upload_during_listing, FileKeepsTheTreesDataWhenTheListingPredatesTheUpload)
{
    const auto& c = GetParam();
    const std::string data = "written while the folder was listed";
    entry* a = open(u"\\a");
    ASSERT_NE(a, nullptr);
    layer_.close_upload_gate();
    file* f = open_file(c.path, 3, 0x10);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(write(f, 0, data));
    close_handle(f, true);
    layer_.wait_upload_held();

    tick_.advance(20000); // the folder's listing is outdated: the next list asks the server
    bool upload_ended = false;
    layer_.on_next_listing([&] {
        layer_.open_upload_gate();
        for (int i = 0; i < 5000 && !upload_ended; ++i) {
            {
                std::lock_guard sl(f->state->lock);
                upload_ended = !(f->state->flags & (dirty | uploading));
            }
            if (!upload_ended)
                std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::string> names = list_names(a->as_folder());
    ASSERT_TRUE(upload_ended);
    EXPECT_TRUE(has(names, c.name)) << c.what;

    file* again = open_file(c.path);
    ASSERT_NE(again, nullptr) << c.what;
    EXPECT_EQ(again->size.load(), data.size()) << c.what;
    EXPECT_EQ(read_all(again), data) << c.what;
    close_handle(again);
    close_handle(a);
    drain();
    EXPECT_EQ(layer_.content("/a/" + c.name), data) << c.what;
}

INSTANTIATE_TEST_SUITE_P(files, upload_during_listing,
                         ::testing::Values(upload_during_listing_case{"a new file the server lacks", u"\\a\\new.txt", "new.txt"},
                                           upload_during_listing_case{"a file the server has shorter", u"\\a\\f.txt", "f.txt"}),
                         [](const ::testing::TestParamInfo<upload_during_listing_case>& info) {
                             return std::string(info.param.name == "new.txt" ? "new_file" : "rewritten_file");
                         });

} // namespace
} // namespace filesys::testing

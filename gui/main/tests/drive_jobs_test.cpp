// The mount and unmount threads: the library calls run off the calling thread, results come back
// only through the posted call, and the drives of other sites' texts are not taken for sites.

#include "gui/main/drive_jobs.hpp"
#include "gui/main/tests/fake_drive_api.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace main_window {
namespace {

// The GUI thread's queue: posted calls wait here until the test runs them.
class PostQueue {
public:
    // This is the post function given to DriveJobs: job threads call it, so it only queues the
    // call under the lock and wakes RunOne.
    DriveJobs::Post Poster()
    {
        return [this](std::function<void()> f) {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(f));
            posted_.notify_all();
        };
    }
    // Waits for one posted call and runs it here.
    bool RunOne()
    {
        std::unique_lock lock(mutex_);
        // Returns false after a minute with nothing posted, which the tests turn into a failed
        // assertion.
        if (!posted_.wait_for(lock, std::chrono::minutes(1), [&] { return !calls_.empty(); })) return false;
        auto f = std::move(calls_.front());
        calls_.pop_front();
        // The lock is released before the call runs, so a call that posts again does not wait on
        // the same mutex.
        lock.unlock();
        f();
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> calls_;
};

SiteInfo DavSite()
{
    SiteInfo s;
    s.IsFolder = 0;
    s.Name = u"Work";
    s.Addr = u"127.0.0.1";
    s.Port = 8080;
    s.Type = 1;
    s.Drive = u"Q:";
    return s;
}

// The context is the vector passed to MountBlock::ForSite, and each reported percent is appended
// to it.
int Progress(int percent, void* context)
{
    static_cast<std::vector<int>*>(context)->push_back(percent);
    return 0;
}

TEST(DriveJobs, MountRunsOnItsOwnThreadAndLabelsOnlyAGoodMount)
{
    FakeApi api;
    PostQueue gui;
    DriveJobs jobs(api, gui.Poster());
    std::vector<int> progress;
    for (int result : { 0, -3 }) {
        api.mountResult = result;
        api.labels.clear();
        std::optional<int> seen;
        // The result reaches seen only when the posted call runs on this thread in RunOne.
        ASSERT_TRUE(jobs.StartMount(MountBlock::ForSite(DavSite(), Progress, &progress), [&](int r) { seen = r; }));
        ASSERT_TRUE(gui.RunOne());
        ASSERT_EQ(seen, result);
        EXPECT_NE(api.mountThread, std::this_thread::get_id());
        EXPECT_EQ(api.mountedDrive, "Q:");
        EXPECT_EQ(api.mountedUrl, "http://127.0.0.1:8080");
        // The label is set only after a mount returning 0; a result of -3 leaves labels empty.
        if (result == 0)
            EXPECT_EQ(api.labels, (decltype(api.labels) { { "Q:", u"Quillmap" } }));
        else
            EXPECT_TRUE(api.labels.empty());
    }
    // The fake reports 60 once per mount, and the loop mounts twice.
    EXPECT_EQ(progress, (std::vector<int> { 60, 60 })) << "the callback runs with the block's context";
}

TEST(DriveJobs, OneMountAtATimeAndTheResultWaitsForTheGuiThread)
{
    FakeApi api;
    // The first mount is held inside MountDrive until Release, so the second StartMount meets a
    // mount in flight and is refused.
    api.release_ = false;
    PostQueue gui;
    DriveJobs jobs(api, gui.Poster());
    bool done = false;
    ASSERT_TRUE(jobs.StartMount(MountBlock::ForSite(DavSite(), nullptr, nullptr), [&](int) { done = true; }));
    EXPECT_TRUE(jobs.Mounting());
    EXPECT_FALSE(jobs.StartMount(MountBlock::ForSite(DavSite(), nullptr, nullptr), [](int) { ADD_FAILURE(); }));
    api.Release();
    ASSERT_TRUE(gui.RunOne());
    EXPECT_TRUE(done);
    EXPECT_FALSE(jobs.Mounting());
    // Once the first result has been handled, a new mount is accepted again.
    ASSERT_TRUE(jobs.StartMount(MountBlock::ForSite(DavSite(), nullptr, nullptr), [](int) { }));
    ASSERT_TRUE(gui.RunOne());
}

TEST(DriveJobs, UnmountHandsBackItsResult)
{
    FakeApi api;
    PostQueue gui;
    DriveJobs jobs(api, gui.Poster());
    for (int result : { 0, -1 }) {
        api.unmountResult = result;
        std::optional<int> seen;
        ASSERT_TRUE(jobs.StartUnmount("Q:", [&](int r) { seen = r; }));
        ASSERT_TRUE(gui.RunOne());
        EXPECT_EQ(seen, result);
        EXPECT_EQ(api.unmounted, "Q:");
        EXPECT_NE(api.unmountThread, std::this_thread::get_id());
    }
}

TEST(MountedSites, DrivesOfTheSiteFormAreTakenEachLetterOnce)
{
    FakeApi api;
    // 'Q' appears twice and the other characters have no text, so paramCalls shows each letter is
    // asked for once. R's text lacks the "PE;" start and S's names nothing, so only Q and X count.
    api.drives = u"QRS/mnt/QX";
    api.params = { { u'Q', u"PE;Work" }, { u'R', u"XY;Home" }, { u'S', u"PE;" }, { u'X', u"PE;Other;x" } };
    auto sites = MountedSites(api);
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0].letter, u'Q');
    EXPECT_EQ(sites[0].name, u"Work");
    EXPECT_EQ(sites[1].letter, u'X');
    EXPECT_EQ(sites[1].name, u"Other");
    EXPECT_EQ(api.paramCalls[u'Q'], 1);

    // With drives reset to no value, DrivesList reports a failed list.
    api.drives.reset();
    EXPECT_TRUE(MountedSites(api).empty()) << "a failed list gives nothing";
}

TEST(GrowingBuffer, DoublesWhileTooSmallAndStopsOnOtherFailures)
{
    std::vector<unsigned> sizes;
    // Sizes below 1000 answer too small, so 256 and 512 fail and 1024 fits; copying 8 units
    // includes the terminator.
    auto text = GrowingBuffer(256, [&](unsigned cch, QMWCHAR* b) {
        sizes.push_back(cch);
        if (cch < 1000) return int(ResultBufferTooSmall);
        std::char_traits<char16_t>::copy(b, u"PE;Work", 8);
        return int(ResultOk);
    });
    EXPECT_EQ(text, u"PE;Work");
    EXPECT_EQ(sizes, (std::vector<unsigned> { 256, 512, 1024 }));

    sizes.clear();
    // Any failure other than too small ends the loop after the first call.
    EXPECT_FALSE(GrowingBuffer(52, [&](unsigned cch, QMWCHAR*) {
        sizes.push_back(cch);
        return int(ResultFailed);
    }));
    EXPECT_EQ(sizes.size(), 1u);
    EXPECT_FALSE(GrowingBuffer(52, [](unsigned, QMWCHAR*) { return int(ResultBufferTooSmall); }))
        << "a library that never fits ends the growth";
}

} // namespace
} // namespace main_window

// The mount and unmount threads: the library calls run off the calling thread, results come back
// only through the posted call, and the drives of other sites' texts are not taken for sites.

#include "gui/main/drive_jobs.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace main_window {
namespace {

// A client library stand-in that records each call's thread and can hold a mount until released.
class FakeApi : public DriveApi {
public:
    int MountDrive(const MountDriveParams* params) override
    {
        std::unique_lock lock(mutex_);
        mountThread = std::this_thread::get_id();
        mountedDrive = params->DriveLetter;
        mountedUrl = params->URL;
        if (params->ProgressCallback) params->ProgressCallback(60, params->ProgressContext);
        released_.wait(lock, [&] { return release_; });
        return mountResult;
    }
    int UnmountDrive(const std::string& drive) override
    {
        std::lock_guard lock(mutex_);
        unmountThread = std::this_thread::get_id();
        unmounted = drive;
        return unmountResult;
    }
    int SetDriveLabel(const std::string& drive, const std::u16string& label) override
    {
        std::lock_guard lock(mutex_);
        labels.emplace_back(drive, label);
        return 0;
    }
    std::optional<std::u16string> DrivesList() override { return drives; }
    std::optional<std::u16string> DriveParam(char16_t letter) override
    {
        ++paramCalls[letter];
        auto it = params.find(letter);
        if (it == params.end()) return std::nullopt;
        return it->second;
    }
    int Shutdown() override { return 0; }

    void Release()
    {
        std::lock_guard lock(mutex_);
        release_ = true;
        released_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = true;
    int mountResult = 0, unmountResult = 0;
    std::thread::id mountThread, unmountThread;
    std::string mountedDrive, mountedUrl, unmounted;
    std::vector<std::pair<std::string, std::u16string>> labels;
    std::optional<std::u16string> drives;
    std::map<char16_t, std::u16string> params;
    std::map<char16_t, int> paramCalls;
};

// The GUI thread's queue: posted calls wait here until the test runs them.
class PostQueue {
public:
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
        if (!posted_.wait_for(lock, std::chrono::seconds(10), [&] { return !calls_.empty(); })) return false;
        auto f = std::move(calls_.front());
        calls_.pop_front();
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
        ASSERT_TRUE(jobs.StartMount(MountBlock::ForSite(DavSite(), Progress, &progress), [&](int r) { seen = r; }));
        ASSERT_TRUE(gui.RunOne());
        ASSERT_EQ(seen, result);
        EXPECT_NE(api.mountThread, std::this_thread::get_id());
        EXPECT_EQ(api.mountedDrive, "Q:");
        EXPECT_EQ(api.mountedUrl, "http://127.0.0.1:8080");
        if (result == 0)
            EXPECT_EQ(api.labels, (decltype(api.labels) { { "Q:", u"Quillmap" } }));
        else
            EXPECT_TRUE(api.labels.empty());
    }
    EXPECT_EQ(progress, (std::vector<int> { 60, 60 })) << "the callback runs with the block's context";
}

TEST(DriveJobs, OneMountAtATimeAndTheResultWaitsForTheGuiThread)
{
    FakeApi api;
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
    api.drives = u"QRS/mnt/QX";
    api.params = { { u'Q', u"PE;Work" }, { u'R', u"XY;Home" }, { u'S', u"PE;" }, { u'X', u"PE;Other;x" } };
    auto sites = MountedSites(api);
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0].letter, u'Q');
    EXPECT_EQ(sites[0].name, u"Work");
    EXPECT_EQ(sites[1].letter, u'X');
    EXPECT_EQ(sites[1].name, u"Other");
    EXPECT_EQ(api.paramCalls[u'Q'], 1);

    api.drives.reset();
    EXPECT_TRUE(MountedSites(api).empty()) << "a failed list gives nothing";
}

TEST(GrowingBuffer, DoublesWhileTooSmallAndStopsOnOtherFailures)
{
    std::vector<unsigned> sizes;
    auto text = GrowingBuffer(256, [&](unsigned cch, QMWCHAR* b) {
        sizes.push_back(cch);
        if (cch < 1000) return int(ResultBufferTooSmall);
        std::char_traits<char16_t>::copy(b, u"PE;Work", 8);
        return int(ResultOk);
    });
    EXPECT_EQ(text, u"PE;Work");
    EXPECT_EQ(sizes, (std::vector<unsigned> { 256, 512, 1024 }));

    sizes.clear();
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

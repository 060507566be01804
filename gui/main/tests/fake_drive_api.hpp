/*
 * Implements DriveApi by recording each call's arguments and thread in public fields, which tests
 * set before a call and read after it. MountDrive counts mounts and those in flight and reports
 * every percent of progressToReport through the caller's callback. It then blocks on released_
 * until release_ is true, so a test can hold a mount open and end it with Release from another
 * thread. DrivesList and DriveParam answer from drives and params.
 */
#pragma once
// A client library stand-in for the window's threads: it records each call (and its thread), can
// hold a mount until released, and answers the drive list and drive texts it is given.

#include "gui/main/drive_api.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace main_window {

class FakeApi : public DriveApi {
public:
    int MountDrive(const MountDriveParams* params) override
    {
        std::unique_lock lock(mutex_);
        mountThread = std::this_thread::get_id();
        mountedDrive = params->DriveLetter;
        mountedUrl = params->URL;
        mountedUser = params->User;
        mountedParam = params->Param;
        ++mounts;
        // maxInFlight keeps the largest number of mounts seen inside this call at once; 1 means
        // they ran one after another.
        maxInFlight = std::max(maxInFlight, ++inFlight);
        for (int percent : progressToReport)
            if (params->ProgressCallback) params->ProgressCallback(percent, params->ProgressContext);
        // While release_ is false this waits for Release; the wait drops the lock, so Release can
        // take it.
        released_.wait(lock, [&] { return release_; });
        --inFlight;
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
        // The call is counted even when the letter has no text, which lets tests see that a letter
        // was asked for only once.
        ++paramCalls[letter];
        auto it = params.find(letter);
        if (it == params.end()) return std::nullopt;
        return it->second;
    }
    int Shutdown() override { return ++shutdowns, 0; }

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
    std::string mountedDrive, mountedUrl, mountedUser, unmounted;
    std::u16string mountedParam;
    std::vector<int> progressToReport { 60 };
    int mounts = 0, inFlight = 0, maxInFlight = 0, shutdowns = 0;
    std::vector<std::pair<std::string, std::u16string>> labels;
    std::optional<std::u16string> drives;
    std::map<char16_t, std::u16string> params;
    std::map<char16_t, int> paramCalls;
};

} // namespace main_window

// The exported functions: each holds the library lock from entry to return. A call made from inside
// a mount's progress callback on the mount's own thread is refused: it would send a request in the
// middle of the mount's reply stream and read the mount's next reply as its own.

#include "api/drive_api.hpp"
#include "api/module_path.hpp"
#include "api/qmapi.h"

#include <mutex>

namespace {

std::mutex library_lock;
// Set while this thread runs an export and checked before locking. A nested call from the same
// thread, as from a progress callback, answers ResultFailed instead of locking library_lock a
// second time, which std::mutex does not allow.
thread_local bool inside_export = false;

qmapi::CDriveApi& drive_api()
{
    // Built on first use; C++ runs that first construction once even when threads race to it.
    static qmapi::CDriveApi api;
    return api;
}

// Runs `call` under the library lock; `needs_start` answers -7 while the library is not started.
template<typename Call>
int locked(bool needs_start, Call call)
{
    // Tested before the lock is taken, because this thread may already hold it.
    if (inside_export) return ResultFailed;
    std::lock_guard hold(library_lock);
    inside_export = true;
    // Declared after hold, so it is destroyed first: the flag clears on every return while the
    // lock is still held.
    struct leave {
        ~leave() { inside_export = false; }
    } on_return;
    // Startup and Shutdown pass false and do their own checks: a repeated Startup answers 0, and a
    // Shutdown without Startup answers -7.
    if (needs_start && !drive_api().started()) return ResultNotStarted;
    return call(drive_api());
}

} // namespace

extern "C" {

int QuillmapStartup(void)
{
    return locked(false, [](auto& api) { return api.Startup(); });
}

int QuillmapShutdown(void)
{
    return locked(false, [](auto& api) { return api.Shutdown(); });
}

int MountDrive(const MountDriveParams* params)
{
    // The lambdas capture arguments by reference; they run before the export returns, so the
    // references stay valid.
    return locked(true, [&](auto& api) { return api.MountDrive(params); });
}

int UnmountDrive(const char* mountPoint)
{
    return locked(true, [&](auto& api) { return api.UnmountDrive(mountPoint); });
}

int RemoveAllDrives(void)
{
    return locked(true, [](auto& api) { return api.RemoveAllDrives(); });
}

int SetSizes(const char* letter, uint64_t total, uint64_t free)
{
    return locked(true, [&](auto& api) { return api.SetSizes(letter, total, free); });
}

int ShowNetworkActivityWindow(void)
{
    return locked(true, [](auto& api) { return api.ShowNetworkActivityWindow(); });
}

int SetServiceAutostart(int autostart)
{
    return locked(true, [&](auto& api) { return api.SetServiceAutostart(autostart); });
}

int GetServiceAutostart(int* autostart)
{
    return locked(true, [&](auto& api) { return api.GetServiceAutostart(autostart); });
}

int SetDriveAutoMount(const char* letter, int enable)
{
    return locked(true, [&](auto& api) { return api.SetDriveAutoMount(letter, enable); });
}

int SetDriveWriteProtected(const char* mountPoint, int protect)
{
    return locked(true, [&](auto& api) { return api.SetDriveWriteProtected(mountPoint, protect); });
}

int SetDriveLabel(const char* mountPoint, const QMWCHAR* label)
{
    return locked(true, [&](auto& api) { return api.SetDriveLabel(mountPoint, label); });
}

int SetStatisticsToGather(const char* letters, int flags)
{
    return locked(true, [&](auto& api) { return api.SetStatisticsToGather(letters, flags); });
}

int SetStatisticsUpdateInterval(const char* letters, int interval, int flag, int extra)
{
    return locked(true, [&](auto& api) { return api.SetStatisticsUpdateInterval(letters, interval, flag, extra); });
}

int ObtainStatistics(const char* letters, void** out)
{
    return locked(true, [&](auto& api) { return api.ObtainStatistics(letters, out); });
}

int FreeStatistics(void* block)
{
    return locked(true, [&](auto& api) { return api.FreeStatistics(block); });
}

int GetDrivesList(unsigned cch, QMWCHAR* buffer)
{
    return locked(true, [&](auto& api) { return api.GetDrivesList(cch, buffer); });
}

int GetDriveProperties(const char* letter, unsigned cch, QMWCHAR* param, int* automount)
{
    return locked(true, [&](auto& api) { return api.GetDriveProperties(letter, cch, param, automount); });
}

int GetAutomountedDrivesList(unsigned cchLetters, QMWCHAR* letters, unsigned cchParams, QMWCHAR* params)
{
    return locked(true, [&](auto& api) { return api.GetAutomountedDrivesList(cchLetters, letters, cchParams, params); });
}

} // extern "C"

void set_hinstance(HINSTANCE module)
{
    // Takes only module_lock, not the library lock. A handle that lies in no loaded object stores
    // an empty path.
    qmapi::set_module_file(qmapi::module_file_of(module));
}

/*
 * Implements the client library's exports by recording each call's name and arguments in one
 * shared state and answering with results a test has set there. Every export takes the same
 * recursive lock for its whole body, so calls from several threads are applied one at a time. The
 * start-up and shut-down exports move the started flag. Every other export first logs its name
 * through enter() and answers ResultNotStarted while the flag is false. The list exports copy
 * UTF-16 text into the caller's buffer only when it is large enough, and otherwise answer
 * ResultBufferTooSmall.
 */
#include "com/tests/fake_qmapi.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace fake_qmapi {

// A function-local static, built on first use; every export and every test reads and writes this
// same instance.
state& api()
{
    static state s;
    return s;
}

// Assigns a default-built state, so started is false again and the call log, counters, recorded
// arguments and set results are all cleared.
void reset() { api() = state {}; }

} // namespace fake_qmapi

namespace {

using fake_qmapi::api;

// Like the real library, one export runs at a time.
std::recursive_mutex library_lock;
// The mutex is recursive, so a thread that already holds it can take it again instead of blocking;
// the guard releases it when the export returns.
#define FAKE_EXPORT_LOCK std::lock_guard hold(library_lock)

// Building a std::string from a null pointer is undefined, so null is recorded as "<null>", which
// keeps it apart from an empty string.
std::string text(const char* s) { return s ? s : "<null>"; }

// Logs the call; -7 when the export needs the library started and it is not.
bool enter(const char* name)
{
    // The name is logged before the started check, so calls refused as not started still show up
    // in calls.
    api().calls.emplace_back(name);
    return api().started;
}

// Needs room for the terminator: a text of 3 units needs cch of at least 4, and with cch 3 the
// buffer is left untouched.
int copy_out(const std::u16string& s, unsigned cch, QMWCHAR* buffer)
{
    if (cch < s.size() + 1) return ResultBufferTooSmall;
    std::copy(s.begin(), s.end(), buffer);
    buffer[s.size()] = u'\0';
    return ResultOk;
}

} // namespace

extern "C" {

// startups counts every call, repeats included; while started, the answer is 0 without looking at
// startup_result; a nonzero startup_result leaves started false, so a later call can try again.
int QuillmapStartup(void)
{
    FAKE_EXPORT_LOCK;
    api().calls.emplace_back("QuillmapStartup");
    ++api().startups;
    if (api().started) return 0;
    if (api().startup_result == 0) api().started = true;
    return api().startup_result;
}

// A shutdown while not started answers ResultNotStarted and leaves shutdowns unchanged, so
// shutdowns only counts shutdowns that ended a start.
int QuillmapShutdown(void)
{
    FAKE_EXPORT_LOCK;
    api().calls.emplace_back("QuillmapShutdown");
    if (!api().started) return ResultNotStarted;
    api().started = false;
    ++api().shutdowns;
    return 0;
}

int MountDrive(const MountDriveParams* p)
{
    FAKE_EXPORT_LOCK;
    if (!enter("MountDrive")) return ResultNotStarted;
    // Each field is copied into owned strings, so the record outlives the caller's buffers.
    fake_qmapi::mount_seen m;
    m.cbSize = p->cbSize;
    m.letter = text(p->DriveLetter);
    m.url = text(p->URL);
    m.user = text(p->User);
    m.pass = text(p->Pass);
    m.proxy_user = text(p->ProxyUser);
    m.proxy_pass = text(p->ProxyPass);
    m.proxy_host = text(p->ProxyHost);
    m.proxy_port = p->ProxyPort;
    m.param_pointer = p->Param;
    // The pointer is kept as given, and the text it points to is copied up to its terminator only
    // when it is non-null.
    if (p->Param) m.param = p->Param;
    m.auto_remove = p->AutoRemove;
    m.schedule_only = p->ScheduleAutoMountOnly;
    m.ics = p->IsICSorTL;
    // Only whether a callback and a context were passed is kept, not the pointers.
    m.has_callback = p->ProgressCallback != nullptr;
    m.has_context = p->ProgressContext != nullptr;
    // This replaces any earlier record, so only the latest mount can be inspected.
    api().mount = m;
    return api().result;
}

int UnmountDrive(const char* mountPoint)
{
    FAKE_EXPORT_LOCK;
    if (!enter("UnmountDrive")) return ResultNotStarted;
    // letter is shared by several exports; each one overwrites what the previous one stored.
    api().letter = text(mountPoint);
    return api().result;
}

int RemoveAllDrives(void)
{
    FAKE_EXPORT_LOCK;
    if (!enter("RemoveAllDrives")) return ResultNotStarted;
    return api().result;
}

int SetSizes(const char* letter, uint64_t total, uint64_t free)
{
    FAKE_EXPORT_LOCK;
    if (!enter("SetSizes")) return ResultNotStarted;
    api().letter = text(letter);
    api().total = total;
    api().free = free;
    return api().result;
}

int ShowNetworkActivityWindow(void)
{
    FAKE_EXPORT_LOCK;
    if (!enter("ShowNetworkActivityWindow")) return ResultNotStarted;
    return api().result;
}

int SetServiceAutostart(int autostart)
{
    FAKE_EXPORT_LOCK;
    if (!enter("SetServiceAutostart")) return ResultNotStarted;
    // flag records the argument even when the call fails; the stored start type changes only on
    // success, so after a failed set the get still reports the old value.
    api().flag = autostart;
    if (api().autostart_result == 0) api().autostart = autostart;
    return api().autostart_result;
}

int GetServiceAutostart(int* autostart)
{
    FAKE_EXPORT_LOCK;
    if (!enter("GetServiceAutostart")) return ResultNotStarted;
    // A failure is answered before *autostart is written; a null out pointer is skipped.
    if (api().autostart_result != 0) return api().autostart_result;
    if (autostart) *autostart = api().autostart;
    return 0;
}

int SetDriveAutoMount(const char* letter, int enable)
{
    FAKE_EXPORT_LOCK;
    if (!enter("SetDriveAutoMount")) return ResultNotStarted;
    api().letter = text(letter);
    api().flag = enable;
    return api().result;
}

int SetDriveWriteProtected(const char* mountPoint, int protect)
{
    FAKE_EXPORT_LOCK;
    if (!enter("SetDriveWriteProtected")) return ResultNotStarted;
    api().letter = text(mountPoint);
    api().flag = protect;
    return api().result;
}

int GetDrivesList(unsigned cch, QMWCHAR* buffer)
{
    FAKE_EXPORT_LOCK;
    if (!enter("GetDrivesList")) return ResultNotStarted;
    // Every requested size is logged before any check, so a test can see the sequence of sizes a
    // caller retries with.
    api().drives_cch.push_back(cch);
    // always_too_small takes precedence over result.
    if (api().always_too_small) return ResultBufferTooSmall;
    if (api().result != 0) return api().result;
    return copy_out(api().drives, cch, buffer);
}

int GetDriveProperties(const char* letter, unsigned cch, QMWCHAR* param, int* automount)
{
    FAKE_EXPORT_LOCK;
    if (!enter("GetDriveProperties")) return ResultNotStarted;
    api().letter = text(letter);
    if (api().always_too_small) return ResultBufferTooSmall;
    if (api().result != 0) return api().result;
    // A null param skips the text; if the copy fails, the call returns before *automount is
    // written.
    if (param)
        if (int r = copy_out(api().property, cch, param); r != 0) return r;
    if (automount) *automount = api().property_automount;
    return 0;
}

int GetAutomountedDrivesList(unsigned cchLetters, QMWCHAR* letters, unsigned cchParams, QMWCHAR* params)
{
    FAKE_EXPORT_LOCK;
    if (!enter("GetAutomountedDrivesList")) return ResultNotStarted;
    api().automounted_cch.emplace_back(cchLetters, cchParams);
    if (api().always_too_small) return ResultBufferTooSmall;
    if (api().result != 0) return api().result;
    std::u16string all;
    // Each site text is followed by its own NUL: {u"a", u"bc"} becomes "a\0bc\0", 5 units, with no
    // extra terminator after the last one.
    for (const auto& p : api().automounted_params) all += p + u'\0';
    // Both sizes are checked before anything is written, so neither buffer changes when either one
    // is too small, and the copy_out below cannot fail.
    if (cchLetters < api().automounted_letters.size() + 1 || cchParams < all.size()) return ResultBufferTooSmall;
    copy_out(api().automounted_letters, cchLetters, letters);
    std::copy(all.begin(), all.end(), params);
    return 0;
}

// The exports the object does not call.
int SetDriveLabel(const char*, const QMWCHAR*) { return ResultFailed; }

} // extern "C"

// Records only that it was called; the handle itself is ignored.
void set_hinstance(HINSTANCE)
{
    FAKE_EXPORT_LOCK;
    api().hinstance_set = true;
}

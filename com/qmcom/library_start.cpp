/*
 * Counts, under one mutex, the successful client library starts that the objects hold, and shuts
 * the library down when that count drops to zero.
 */
#include "com/qmcom/library_start.hpp"

#include "api/qmapi.h"

#include <mutex>

namespace qmcom {
namespace {

std::mutex starts_lock;
unsigned starts = 0;

} // namespace

int hold_library_start()
{
    std::lock_guard hold(starts_lock);
    const int result = QuillmapStartup();
    if (result == ResultOk) ++starts;
    return result;
}

void release_library_start()
{
    std::lock_guard hold(starts_lock);
    // A release without a held start does nothing.
    if (starts == 0) return;
    if (--starts == 0) QuillmapShutdown();
}

} // namespace qmcom

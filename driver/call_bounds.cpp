#include "driver/call_bounds.hpp"

#include <cerrno>

namespace qmfs {

namespace {

thread_local call_bounds* current_bounds = nullptr;

} // namespace

call_bounds::call_bounds(clock::time_point deadline) : deadline_(deadline), outer_(current_bounds)
{
    current_bounds = this;
}

call_bounds::~call_bounds() { current_bounds = outer_; }

call_bounds* call_bounds::current() { return current_bounds; }

int unanswered_errno()
{
    const call_bounds* b = call_bounds::current();
    return b != nullptr && b->interrupted() ? EINTR : EIO;
}

} // namespace qmfs

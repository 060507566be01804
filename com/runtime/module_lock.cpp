/*
 * Keeps one process-wide atomic count: module_lock adds one, module_unlock subtracts one, and
 * module_lock_count reads the current value.
 */
#include "com/runtime/module_lock.hpp"

#include <atomic>

namespace com {
namespace {

std::atomic<long> locks { 0 };

} // namespace

void module_lock() { locks.fetch_add(1, std::memory_order_relaxed); }
void module_unlock() { locks.fetch_sub(1, std::memory_order_acq_rel); }
long module_lock_count() { return locks.load(std::memory_order_acquire); }

} // namespace com

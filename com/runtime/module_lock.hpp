#pragma once
// The lock count of the module this code is linked into: live objects, class factories and
// LockServer calls each hold one; the module may be unloaded only at zero.

namespace com {

void module_lock();
void module_unlock();
long module_lock_count();

} // namespace com

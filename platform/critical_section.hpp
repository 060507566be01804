#pragma once
// A lock the owning thread may take again (Windows critical sections are recursive, and code
// such as a timer callback stopping its own timer relies on it).

#include <mutex>

namespace platform {

using critical_section = std::recursive_mutex;

} // namespace platform

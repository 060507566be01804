#pragma once
// Clean-up attached to the calling thread: hooks run first-added first when the thread ends.
// As with Windows thread-detach, they do not run for the main thread ending the process.

#include <functional>

namespace platform {

void add_thread_exit_hook(std::function<void()> hook);

} // namespace platform

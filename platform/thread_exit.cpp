#include "platform/thread_exit.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace platform {

namespace {

struct hook_list {
    std::vector<std::function<void()>> hooks;
    ~hook_list()
    {
        // The main thread's thread-locals die inside exit(), among static destructors.
        if (::syscall(SYS_gettid) == ::getpid())
            return;
        // A hook may add another; run until the list stays empty.
        for (std::size_t i = 0; i < hooks.size(); ++i) {
            auto hook = std::move(hooks[i]);
            hook();
        }
    }
};

thread_local std::unique_ptr<hook_list> this_thread_hooks;

} // namespace

void add_thread_exit_hook(std::function<void()> hook)
{
    if (!this_thread_hooks)
        this_thread_hooks = std::make_unique<hook_list>();
    this_thread_hooks->hooks.push_back(std::move(hook));
}

} // namespace platform

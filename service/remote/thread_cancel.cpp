/*
 * Keeps one heap event per thread in a registry so that a stop can set them all. Registration,
 * reset and stop read or write the stopping flag under the registry lock, so once a stop has run
 * no event is registered unset and none can be reset. A thread-exit hook removes and deletes the
 * event, and an exempt scope swaps the thread's pointer for its own event and restores it.
 */
#include "service/remote/thread_cancel.hpp"

#include "platform/thread_exit.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {

std::mutex registry_lock;
std::vector<platform::event*> registry;  // guarded by registry_lock
std::atomic<bool> stopping{false};

thread_local platform::event* thread_event = nullptr;

void unregister(platform::event* ev) {
    {
        std::lock_guard lock(registry_lock);
        registry.erase(std::remove(registry.begin(), registry.end(), ev), registry.end());
    }
    delete ev;
}

}  // namespace

platform::event& get_thread_cancel_event() {
    if (!thread_event) {
        auto ev = std::make_unique<platform::event>(true, false);
        {
            // Registered under the lock, so a stop running now either sees this event or is seen by it.
            std::lock_guard lock(registry_lock);
            if (stopping.load()) ev->set();
            registry.push_back(ev.get());
        }
        thread_event = ev.release();
        // The hook captures the registered event itself, so it deletes that event whatever
        // thread_event points to when the thread ends.
        platform::add_thread_exit_hook([ev = thread_event] { unregister(ev); });
    }
    return *thread_event;
}

void cancel_all_thread_events() {
    std::lock_guard lock(registry_lock);
    stopping.store(true);
    for (platform::event* ev : registry) ev->set();
}

void reset_cancel_event(platform::event& ev) {
    std::lock_guard lock(registry_lock);
    if (!stopping.load()) ev.reset();
}

bool service_stopping() { return stopping.load(); }

// Calls get_thread_cancel_event before the swap, so the saved pointer is the registered event,
// created here if the thread had none yet.
cancel_exempt_scope::cancel_exempt_scope() : saved_(&get_thread_cancel_event()) { thread_event = &own_; }

cancel_exempt_scope::~cancel_exempt_scope() { thread_event = saved_; }

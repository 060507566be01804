// Per-thread cancel events. Each thread gets a manual-reset event on first use; setting it ends
// that thread's cancellable network waits. Stopping the service sets every event, and from then on
// an event stays set: a later reset (a new transfer record) cannot undo the stop.
#pragma once

#include "platform/event.hpp"

// The calling thread's cancel event, created on first use; removed from the registry when the
// thread ends. Never reset here.
platform::event& get_thread_cancel_event();

// Sets every registered cancel event and marks the service as stopping.
void cancel_all_thread_events();

// Resets ev unless the service is stopping.
void reset_cancel_event(platform::event& ev);

// True once cancel_all_thread_events ran.
bool service_stopping();

// Within its scope the calling thread's network waits answer to an event of their own, never set,
// instead of its cancel event: a short clean-up after a cut (removing what the cut left on the
// server) runs to its end, bounded by its own time limits. Scopes do not nest.
class cancel_exempt_scope {
public:
    cancel_exempt_scope();
    ~cancel_exempt_scope();
    cancel_exempt_scope(const cancel_exempt_scope&) = delete;
    cancel_exempt_scope& operator=(const cancel_exempt_scope&) = delete;

private:
    platform::event own_{true, false};
    platform::event* saved_;
};

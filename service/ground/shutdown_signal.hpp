#pragma once
// The service's shutdown signal: subscribers run, in subscription order, when the service stops.

#include <cstdint>
#include <functional>

using shutdown_subscription = std::uint64_t;

shutdown_subscription subscribe_shutdown(std::function<void()> subscriber);
void unsubscribe_shutdown(shutdown_subscription id);
// Runs every subscriber under the shutdown lock.
void fire_shutdown();

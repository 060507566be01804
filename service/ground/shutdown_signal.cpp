/*
 * Keeps shutdown subscribers in a map keyed by ids that start at 1 and only grow, so
 * fire_shutdown, walking the map in key order, runs them in subscription order; all three calls
 * take the same recursive lock.
 */
#include "service/ground/shutdown_signal.hpp"

#include <map>
#include <mutex>

namespace {

std::recursive_mutex shutdown_lock;
std::map<shutdown_subscription, std::function<void()>> subscribers;
shutdown_subscription next_id = 1;

} // namespace

shutdown_subscription subscribe_shutdown(std::function<void()> subscriber)
{
    std::lock_guard hold(shutdown_lock);
    subscribers.emplace(next_id, std::move(subscriber));
    return next_id++;
}

void unsubscribe_shutdown(shutdown_subscription id)
{
    std::lock_guard hold(shutdown_lock);
    subscribers.erase(id);
}

void fire_shutdown()
{
    std::lock_guard hold(shutdown_lock);
    for (auto& [id, subscriber] : subscribers)
        subscriber();
}

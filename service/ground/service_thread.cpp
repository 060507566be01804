/*
 * Keeps the service thread's APC target in a function-local static, set and copied out under one
 * mutex.
 */
#include "service/ground/service_thread.hpp"

#include <mutex>

namespace {

std::mutex mu;
platform::apc_target& stored()
{
    static platform::apc_target thread;
    return thread;
}

} // namespace

void set_service_thread(platform::apc_target thread)
{
    std::lock_guard lk(mu);
    stored() = std::move(thread);
}

platform::apc_target service_thread()
{
    std::lock_guard lk(mu);
    return stored();
}

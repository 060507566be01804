#include "driver/running_calls.hpp"

namespace qmfs {

running_calls::scope::scope(running_calls& calls, fuse_req_t req)
    : calls_(calls), req_(req), bounds_(call_bounds::clock::now() + calls.channel_.answer_bound(), fuse_req_ctx(req)->pid)
{
    {
        std::lock_guard lock(calls_.mu_);
        // A request answered a moment ago may have left its entry under the same address.
        calls_.calls_[req_] = &bounds_;
    }
    // Runs on_interrupt at once when the interrupt came first; so not under the lock.
    fuse_req_interrupt_func(req_, on_interrupt, &calls_);
}

running_calls::scope::~scope()
{
    std::lock_guard lock(calls_.mu_);
    auto it = calls_.calls_.find(req_);
    if (it != calls_.calls_.end() && it->second == &bounds_)
        calls_.calls_.erase(it);
}

void running_calls::on_interrupt(fuse_req_t req, void* self)
{
    auto& calls = *static_cast<running_calls*>(self);
    std::lock_guard lock(calls.mu_);
    auto it = calls.calls_.find(req);
    if (it == calls.calls_.end())
        return;
    it->second->interrupt();
    calls.channel_.wake(*it->second);
}

} // namespace qmfs

/*
 * Keeps one entry per handle under one mutex: its inode, the contiguous run it gathered, a
 * deferred errno, a write count, and an order mutex handed out to callers. total_ is the sum of
 * every run's bytes, which lets add keep the overall bound. end feeds each handle's write count
 * into a ring that worth_gathering reads. A handle must be started before anything about it
 * counts.
 */
#include "driver/gathered_writes.hpp"

#include <algorithm>
#include <utility>

namespace qmfs {

bool gathered_writes::worth_gathering() const
{
    std::lock_guard lock(mu_);
    // Nothing gathers until files_looked_at files have ended. After that, 9 of the last 16 must
    // have taken more than one write.
    if (looked_at_ < files_looked_at)
        return false;
    std::size_t pieces = 0;
    for (const bool p : in_pieces_)
        pieces += p ? 1 : 0;
    return pieces >= files_written_in_pieces;
}

void gathered_writes::start(std::uint64_t handle, fuse_ino_t ino, bool gather)
{
    std::lock_guard lock(mu_);
    entry& e = handles_[handle];
    e.ino = ino;
    e.stopped = !gather;
}

void gathered_writes::end(std::uint64_t handle)
{
    std::lock_guard lock(mu_);
    auto it = handles_.find(handle);
    if (it == handles_.end())
        return;
    // Bytes still held leave total_ with the entry. The file's verdict overwrites the oldest ring
    // slot: with next_ at 15 it goes into slot 15 and next_ wraps to 0.
    total_ -= it->second.gathered.bytes.size();
    in_pieces_[next_] = it->second.writes > 1;
    next_ = (next_ + 1) % files_looked_at;
    looked_at_ = std::min(looked_at_ + 1, files_looked_at);
    handles_.erase(it);
}

bool gathered_writes::gathers(std::uint64_t handle) const
{
    std::lock_guard lock(mu_);
    return handles_.contains(handle);
}

std::shared_ptr<std::mutex> gathered_writes::order_of(std::uint64_t handle) const
{
    std::lock_guard lock(mu_);
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : it->second.order;
}

void gathered_writes::count_write(std::uint64_t handle)
{
    std::lock_guard lock(mu_);
    if (auto it = handles_.find(handle); it != handles_.end())
        ++it->second.writes;
}

bool gathered_writes::add(std::uint64_t handle, std::uint64_t offset, drv::byte_span data)
{
    std::lock_guard lock(mu_);
    auto it = handles_.find(handle);
    if (it == handles_.end() || it->second.stopped)
        return false;
    run& r = it->second.gathered;
    // Only a write starting exactly at the run's end extends it: a run at 4096 holding 10240 bytes
    // accepts only offset 14336.
    if (!r.bytes.empty() && offset != r.offset + r.bytes.size())
        return false;
    // A write that brings the run to exactly max_handle_bytes still fits; one byte more refuses it
    // and leaves the run as it was.
    if (r.bytes.size() + data.size() > max_handle_bytes || total_ + data.size() > max_total_bytes)
        return false;
    if (r.bytes.empty())
        r.offset = offset;
    r.bytes.insert(r.bytes.end(), data.begin(), data.end());
    total_ += data.size();
    return true;
}

void gathered_writes::stop(fuse_ino_t ino)
{
    std::lock_guard lock(mu_);
    for (auto& [handle, e] : handles_)
        if (e.ino == ino)
            e.stopped = true;
}

std::optional<gathered_writes::run> gathered_writes::take(std::uint64_t handle)
{
    std::lock_guard lock(mu_);
    auto it = handles_.find(handle);
    if (it == handles_.end() || it->second.gathered.bytes.empty())
        return std::nullopt;
    run r = std::exchange(it->second.gathered, {});
    total_ -= r.bytes.size();
    return r;
}

void gathered_writes::put_back(std::uint64_t handle, run r)
{
    std::lock_guard lock(mu_);
    auto it = handles_.find(handle);
    // A run goes back only into an empty slot; if the handle ended or gathered again, the run is
    // not stored.
    if (it == handles_.end() || !it->second.gathered.bytes.empty())
        return;
    total_ += r.bytes.size();
    it->second.gathered = std::move(r);
}

std::vector<std::uint64_t> gathered_writes::holding(std::optional<fuse_ino_t> ino) const
{
    std::lock_guard lock(mu_);
    std::vector<std::uint64_t> out;
    // With nothing held anywhere, the map is not scanned.
    if (total_ == 0)
        return out;
    for (const auto& [handle, e] : handles_)
        if (!e.gathered.bytes.empty() && (!ino || e.ino == *ino))
            out.push_back(handle);
    return out;
}

void gathered_writes::set_failed(std::uint64_t handle, int err)
{
    std::lock_guard lock(mu_);
    // The first failure sticks until take_failure returns it; later ones are not kept.
    if (auto it = handles_.find(handle); it != handles_.end() && it->second.failure == 0)
        it->second.failure = err;
}

int gathered_writes::take_failure(std::uint64_t handle)
{
    std::lock_guard lock(mu_);
    auto it = handles_.find(handle);
    return it == handles_.end() ? 0 : std::exchange(it->second.failure, 0);
}

} // namespace qmfs

/*
 * Counts the driver's opens of each tree entry by handle and defers closes that arrive while a
 * request is using the entry. acquire returns a use that raises busy. A close meanwhile only
 * lowers opens and raises deferred. When the use ends, release runs those geometry closes once
 * busy reaches zero. handles_of keeps one table per drive connection.
 */
#include "service/core/requests/driver_handles.hpp"

#include "service/cache/geometry.hpp"

#include <map>
#include <utility>

namespace requests {

// The moved-from use gets a null owner, so only one destructor releases.
driver_handles::use::use(use&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), geo_(other.geo_), handle_(other.handle_),
      entry_(std::exchange(other.entry_, nullptr))
{
}

driver_handles::use::~use()
{
    if (owner_ != nullptr)
        owner_->release(handle_, *geo_);
}

void driver_handles::opened(std::uint32_t handle, filesys::entry* e)
{
    std::lock_guard guard(lock_);
    record& rec = records_[handle];
    rec.e = e;
    // Repeated opens of one handle stack, each needing its own close.
    ++rec.opens;
}

driver_handles::use driver_handles::acquire(std::uint32_t handle, filesys::geometry& geo)
{
    std::lock_guard guard(lock_);
    auto it = records_.find(handle);
    if (it == records_.end() || it->second.opens == 0)
        return {};
    // The tree keeps an entry while it is open, so its handle still resolves to it.
    if (geo.from_handle(handle) != it->second.e)
        return {};
    // busy counts live uses; while it is above zero, close leaves geo.close to release.
    ++it->second.busy;
    return use(this, &geo, handle, it->second.e);
}

bool driver_handles::close(std::uint32_t handle, filesys::geometry& geo)
{
    filesys::entry* e = nullptr;
    {
        std::lock_guard guard(lock_);
        auto it = records_.find(handle);
        if (it == records_.end() || it->second.opens == 0)
            return false;
        record& rec = it->second;
        --rec.opens;
        // Example: opens 1, busy 1. Close makes opens 0 and deferred 1 and returns; release brings
        // busy to 0, erases the record and calls geo.close once.
        if (rec.busy > 0) {
            ++rec.deferred;
            return true;
        }
        e = rec.e;
        if (rec.opens == 0)
            records_.erase(it);
    }
    // Called after the lock is dropped, as release does too.
    geo.close(e);
    return true;
}

void driver_handles::release(std::uint32_t handle, filesys::geometry& geo)
{
    filesys::entry* e = nullptr;
    std::uint32_t closes = 0;
    {
        std::lock_guard guard(lock_);
        auto it = records_.find(handle);
        if (it == records_.end())
            return;
        record& rec = it->second;
        --rec.busy;
        if (rec.busy == 0) {
            closes = std::exchange(rec.deferred, 0);
            e = rec.e;
            if (rec.opens == 0)
                records_.erase(it);
        }
    }
    // Deferred closes are replayed one by one on the entry the record held when busy reached zero.
    for (std::uint32_t i = 0; i < closes; ++i)
        geo.close(e);
}

std::size_t driver_handles::held() const
{
    std::lock_guard guard(lock_);
    std::size_t n = 0;
    for (const auto& [handle, rec] : records_)
        n += rec.opens;
    return n;
}

std::shared_ptr<driver_handles> handles_of(const std::shared_ptr<iconnection>& drive)
{
    struct slot {
        std::weak_ptr<iconnection> owner;
        std::shared_ptr<driver_handles> handles;
    };
    static std::mutex lock;
    static std::map<const iconnection*, slot> tables;

    std::lock_guard guard(lock);
    // Tables of drives that went are dropped here; a new drive at a reused address gets a new one.
    std::erase_if(tables, [](const auto& item) { return item.second.owner.expired(); });
    // Keyed by address; the weak_ptr tells whether the slot still belongs to a live drive.
    slot& s = tables[drive.get()];
    if (!s.handles) {
        s.owner = drive;
        s.handles = std::make_shared<driver_handles>();
    }
    return s.handles;
}

} // namespace requests

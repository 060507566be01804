// Data a program was told it wrote, that never reached the server: kept in the owner's recovery
// folder, never dropped unseen.

#include "service/cache/geometry.hpp"

#include "service/cache/cache_fs.hpp"
#include "service/remote/transfer_observer.hpp"

#include <ctime>
#include <limits>

namespace filesys {

void geometry::set_owner(uid_t uid, std::string drive)
{
    std::lock_guard guard(owner_lock_);
    owner_.uid = uid;
    owner_.drive = std::move(drive);
}

std::optional<uid_t> geometry::owner_uid() const
{
    std::lock_guard guard(owner_lock_);
    if (owner_.drive.empty())
        return std::nullopt;
    return owner_.uid;
}

geometry::unsent geometry::keep_unsent(file& f, const std::string& path)
{
    file_state* st;
    std::unique_lock<std::mutex> sl;
    {
        parent_lock pg = lock_parent(f);
        st = f.state;
        if (st == nullptr)
            return unsent::none;
        sl = std::unique_lock(st->lock);
    }
    // A running upload's data are kept when it has ended, not while it may still arrive.
    if (!(st->flags & bound) || !(st->flags & dirty) || (st->flags & uploading))
        return unsent::none;
    recovery_owner owner;
    {
        std::lock_guard guard(owner_lock_);
        owner = owner_;
    }
    const uint64_t limit = config_.max_cache_size == std::numeric_limits<uint32_t>::max()
                               ? std::numeric_limits<uint64_t>::max()
                               : uint64_t{config_.max_cache_size} * cache_block_size;
    recovery_folder folder(config_.recovery_root, limit);
    recovery_folder::outcome out;
    // Held under the file's state lock: no write changes the data while they are copied.
    if (std::unique_ptr<::cache_stream> stream = cache_->open_stream(st->cached)) {
        out = folder.keep(owner, path, f.size.load(),
                          [&](char* buffer, std::size_t n) {
                              return cache_->read_stream(*stream, buffer, static_cast<uint32_t>(n)) == n;
                          },
                          std::time(nullptr));
        cache_->close_stream(std::move(stream), false);
    } else {
        out.why = "the cache does not hold the whole file";
    }
    sl.unlock();

    std::string notice;
    if (out.kept) {
        log("Data that did not reach the server kept in " + out.where + ": upload " + path + "\r\n");
        notice = "Not on the server; kept in " + out.where;
    } else {
        log("Data that did not reach the server could not be kept (" + out.why + "): upload " + path + "\r\n");
        notice = "Not on the server and not kept: " + out.why;
    }
    tell_not_done(path, op_write, notice);
    return out.kept ? unsent::kept : unsent::lost;
}

void geometry::tell_not_done(const std::string& path, uint32_t kind, const std::string& notice)
{
    // The window learns of it as of a failure of the path's transfer.
    transfer_op op = frame(path, kind);
    current_gui_man().ask_error_retry(notice);
}

} // namespace filesys

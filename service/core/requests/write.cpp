/*
 * Writes a request's bytes into a file the driver holds open and always replies with the count
 * written, or 0.
 */
#include "service/core/requests/request.hpp"

#include "service/cache/geometry.hpp"

#include <limits>

namespace requests {

// Kind 1: the length written, or 0. A write of no bytes changes nothing and answers 0.
void handle_write(const request& r)
{
    drv::result_reply reply{r.reply_head(), 0};
    auto q = drv::decode_write_request(r.message);
    // The offset must fit the tree's signed 64-bit offset; a larger one answers 0 without touching
    // the drive.
    if (q && !q->data.empty() && q->offset <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        if (drive_ref d = find_drive(r.drives, r.header.drive_index); d.geo != nullptr) {
            // The hold lasts to the end of this block, so a close arriving meanwhile waits until
            // the write ends.
            driver_handles::use use = d.handles->acquire(q->h.handle, *d.geo);
            if (filesys::file* f = use.entry() != nullptr ? use.entry()->as_file() : nullptr)
                reply.result = d.geo->write(f, static_cast<std::int64_t>(q->offset),
                                            static_cast<std::uint32_t>(q->data.size()), q->data.data());
        }
    r.reply(drv::encode(reply));
}

} // namespace requests

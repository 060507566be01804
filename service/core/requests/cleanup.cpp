#include "service/core/requests/request.hpp"

#include "service/cache/geometry.hpp"

namespace requests {

// Kind 10: the tree's cleanup with the two side flags (a changed file is queued for upload), and
// the handle's close after it when the driver lets go of the handle in the same request; the result
// is always 1.
void handle_cleanup(const request& r)
{
    if (auto q = drv::decode_cleanup_request(r.message))
        if (drive_ref d = find_drive(r.drives, r.header.drive_index); d.geo != nullptr) {
            {
                driver_handles::use use = d.handles->acquire(q->h.handle, *d.geo);
                if (use.entry() != nullptr)
                    d.geo->cleanup(use.entry(), q->write_side != 0, q->read_side != 0);
            }
            if (q->close != 0)
                d.handles->close(q->h.handle, *d.geo);
        }
    r.reply(drv::encode(drv::result_reply{r.reply_head(), 1}));
}

} // namespace requests

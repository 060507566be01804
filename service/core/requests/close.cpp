#include "service/core/requests/request.hpp"

namespace requests {

// Kind 8: gives one open of the entry back to the tree. A handle the driver does not hold changes
// nothing; the reply is the same.
void handle_close(const request& r)
{
    if (drive_ref d = find_drive(r.drives, r.header.drive_index); d.geo != nullptr)
        d.handles->close(r.header.handle, *d.geo);
    r.reply(drv::encode_reply_header_only(r.reply_head()));
}

} // namespace requests

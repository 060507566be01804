#include "service/core/requests/request.hpp"

#include "service/remote/connection.hpp"

namespace requests {

// Kind 3: stores the label; 1 when the drive exists.
void handle_set_label(const request& r)
{
    drv::result_reply reply{r.reply_head(), 0};
    if (auto q = drv::decode_set_label_request(r.message))
        if (drive_ref d = find_drive(r.drives, r.header.drive_index)) {
            d.connection->set_volume_label(q->label);
            reply.result = 1;
        }
    r.reply(drv::encode(reply));
}

} // namespace requests

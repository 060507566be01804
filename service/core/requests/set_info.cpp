#include "service/core/requests/request.hpp"

#include "service/cache/geometry.hpp"

namespace requests {

// Kind 6: delete (class 1), set size (class 4), rename (class 7) or make durable (fsync, class 64)
// the entry of the handle; every
// other class has nothing to do and succeeds. A missing drive or a handle the driver does not hold
// gives result 0.
void handle_set_info(const request& r)
{
    drv::set_info_reply reply{r.reply_head()};
    auto q = drv::decode_set_info_request(r.message);
    if (q)
        if (drive_ref d = find_drive(r.drives, r.header.drive_index); d.geo != nullptr) {
            driver_handles::use use = d.handles->acquire(q->h.handle, *d.geo);
            if (filesys::entry* e = use.entry()) {
                switch (q->info_class) {
                case drv::set_info_delete:
                    reply.result = q->delete_flag == 0 || d.geo->del(e) ? 1 : 0;
                    break;
                case drv::set_info_size:
                    if (filesys::file* f = e->as_file())
                        reply.result = d.geo->set_size(f, q->new_size) ? 1 : 0;
                    break;
                case drv::set_info_rename:
                    reply = rename_entry(r, d, *q, e);
                    break;
                case drv::set_info_flush:
                    reply.result = d.geo->sync(e->as_file()) ? 1 : 0;
                    break;
                default:
                    reply.result = 1;
                    break;
                }
            }
        }
    r.reply(drv::encode(reply));
}

} // namespace requests

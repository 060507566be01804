#include "service/core/requests/request.hpp"

#include "service/remote/connection.hpp"

namespace requests {

namespace {

// The request carries the drive index twice: in the byte at 20 (8 bits) and in the kind word
// (12 bits). The kind word's index is taken when its low byte agrees, so drives past index 255 are
// found too; otherwise the byte decides.
std::uint32_t drive_index_of(const drv::volume_info_request& q)
{
    return (q.h.drive_index & 0xFF) == q.drive_index ? q.h.drive_index : q.drive_index;
}

} // namespace

// Kind 2: the connection's size figures (classes 3 and 4) or its label (class 5), status 1; a
// missing drive, another class or a short request: the 56-byte reply with status 0.
void handle_volume_info(const request& r)
{
    drv::volume_info_reply reply{r.reply_head()};
    auto q = drv::decode_volume_info_request(r.message);
    const std::uint32_t info_class = q ? q->info_class : 0;
    if (q && info_class >= drv::volume_full_size && info_class <= drv::volume_label)
        if (drive_ref d = find_drive(r.drives, drive_index_of(*q))) {
            const space_info space = d.connection->get_space_info();
            if (info_class == drv::volume_full_size) {
                reply.total_units = space.full_size.total_units;
                reply.available_units = space.full_size.caller_available_units;
                reply.actual_available_units = space.full_size.actual_available_units;
                reply.sectors_per_unit = space.full_size.sectors_per_unit;
                reply.bytes_per_sector = space.full_size.bytes_per_sector;
            } else if (info_class == drv::volume_short_size) {
                reply.total_units = space.size.total_units;
                reply.available_units = space.size.available_units;
                reply.sectors_per_unit = space.size.sectors_per_unit;
                reply.bytes_per_sector = space.size.bytes_per_sector;
            } else {
                reply.label = space.volume_label;
            }
            reply.status = 1;
        }
    r.reply(drv::encode(reply, info_class));
}

} // namespace requests

#include "service/core/requests/request.hpp"

#include "service/cache/geometry.hpp"

namespace requests {

// Kind 0: the bytes the tree places from the offset; n = 0 for a missing drive or file and for a
// read the tree could not serve whole (a failed fetch is never answered with part of the data).
void handle_read(const request& r)
{
    drv::read_reply reply{r.reply_head(), {}};
    auto q = drv::decode_read_request(r.message);
    if (q && q->length <= max_read_length)
        if (drive_ref d = find_drive(r.drives, r.header.drive_index); d.geo != nullptr) {
            driver_handles::use use = d.handles->acquire(q->h.handle, *d.geo);
            if (filesys::file* f = use.entry() != nullptr ? use.entry()->as_file() : nullptr) {
                r.buffer.resize(q->length);
                const std::uint32_t n = d.geo->read(f, q->offset, q->length, r.buffer.data());
                reply.data = std::span<const std::uint8_t>(r.buffer.data(), std::min(n, q->length));
            }
        }
    // The data go out from the buffer they were read into.
    static constexpr std::uint8_t slack[drv::read_reply_slack] = {};
    const auto head = drv::encode_head(reply);
    const std::span<const std::uint8_t> parts[] = {head, reply.data, slack};
    r.sender.send(std::span<const std::span<const std::uint8_t>>(parts));
}

} // namespace requests

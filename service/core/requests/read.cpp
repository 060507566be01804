#include "service/core/requests/request.hpp"

#include "service/cache/geometry.hpp"

#include <vector>

namespace requests {

// Kind 0: the bytes the tree places from the offset; n = 0 for a missing drive or file and for a
// read the tree could not serve whole (a failed fetch is never answered with part of the data).
void handle_read(const request& r)
{
    static constexpr std::uint8_t slack[drv::read_reply_slack] = {};
    drv::read_reply reply{r.reply_head(), {}};
    auto q = drv::decode_read_request(r.message);
    if (q && q->length <= max_read_length)
        if (drive_ref d = find_drive(r.drives, r.header.drive_index); d.geo != nullptr) {
            driver_handles::use use = d.handles->acquire(q->h.handle, *d.geo);
            if (filesys::file* f = use.entry() != nullptr ? use.entry()->as_file() : nullptr) {
                r.buffer.resize(q->length);
                // The data go out straight from the cache when the driver has room for the reply
                // now; a reply that would wait is not sent while the cache holds the blocks.
                bool sent = false;
                const cache_view_sink in_place = [&](std::span<const std::span<const std::byte>> views) {
                    std::size_t n = 0;
                    for (const auto& v : views)
                        n += v.size();
                    // The head states the length only; the buffer is not read.
                    const auto head = drv::encode_head(drv::read_reply{reply.h, std::span(r.buffer.data(), n)});
                    std::vector<std::span<const std::uint8_t>> parts{head};
                    for (const auto& v : views)
                        parts.emplace_back(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
                    parts.emplace_back(slack);
                    sent = r.sender.send_now(parts);
                    return sent;
                };
                const std::uint32_t n = d.geo->read(f, q->offset, q->length, r.buffer.data(), &in_place);
                if (sent)
                    return;
                reply.data = std::span<const std::uint8_t>(r.buffer.data(), std::min(n, q->length));
            }
        }
    // Otherwise the data go out from the buffer they were read into.
    const auto head = drv::encode_head(reply);
    const std::span<const std::uint8_t> parts[] = {head, reply.data, slack};
    r.sender.send(std::span<const std::span<const std::uint8_t>>(parts));
}

} // namespace requests

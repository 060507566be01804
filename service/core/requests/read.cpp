#include "service/core/requests/request.hpp"

#include "service/cache/cache_fs.hpp"
#include "service/cache/geometry.hpp"

#include "platform/unique_fd.hpp"

#include <vector>

namespace requests {

namespace {

// A pinned read goes out as its places in the cache file, with the file's descriptor when the
// driver does not hold this store's yet. False when it could not go; the pin is then released.
bool send_mapped(const request& r, const drv::read_request& q, ::cache_fs& store, const cache_pinned_read& pinned,
                 std::uint32_t length)
{
    drv::mapped_read_reply reply{r.reply_head(), store.store_id(), pinned.pin, length, {}};
    reply.extents.reserve(pinned.extents.size());
    for (const auto& e : pinned.extents)
        reply.extents.push_back({e.offset, e.length});
    bool sent = false;
    if (reply.store != 0 && reply.extents.size() <= drv::max_reply_extents) {
        const auto bytes = drv::encode(reply);
        const std::span<const std::uint8_t> parts[] = {bytes};
        if (q.store == reply.store) {
            r.sender.send(std::span<const std::span<const std::uint8_t>>(parts));
            sent = true;
        } else if (platform::unique_fd fd(store.open_reader()); fd) {
            sent = r.sender.send_with_fd(std::span<const std::span<const std::uint8_t>>(parts), fd.get());
        }
    }
    if (!sent)
        store.unpin(std::span(&pinned.pin, 1));
    return sent;
}

} // namespace

// Kind 0: the bytes the tree places from the offset; n = 0 for a missing drive or file and for a
// read the tree could not serve whole (a failed fetch is never answered with part of the data).
// A driver that asks for it gets a large read as places in the drive's cache file instead.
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
                cache_pinned_read pinned;
                std::uint32_t n =
                    d.geo->read(f, q->offset, q->length, r.buffer.data(), &in_place, q->mapped ? &pinned : nullptr);
                if (sent)
                    return;
                if (pinned.pin != 0) {
                    if (send_mapped(r, *q, d.geo->cache_store(), pinned, n))
                        return;
                    // The bytes were never copied: read them again, into the buffer.
                    n = d.geo->read(f, q->offset, q->length, r.buffer.data());
                }
                reply.data = std::span<const std::uint8_t>(r.buffer.data(), std::min(n, q->length));
            }
        }
    // Otherwise the data go out from the buffer they were read into.
    const auto head = drv::encode_head(reply);
    const std::span<const std::uint8_t> parts[] = {head, reply.data, slack};
    r.sender.send(std::span<const std::span<const std::uint8_t>>(parts));
}

// Kind 15, one-way: mapped reads the driver has answered; their blocks are free again.
void handle_release(const request& r)
{
    const auto q = drv::decode_release_request(r.message);
    if (!q || q->pins.empty())
        return;
    if (drive_ref d = find_drive(r.drives, r.header.drive_index); d.geo != nullptr)
        d.geo->cache_store().unpin(q->pins);
}

} // namespace requests

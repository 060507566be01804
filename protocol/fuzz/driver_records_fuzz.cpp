// Feeds arbitrary bytes to every decoder of the driver records. A record that decodes must encode
// and decode again to the same fields; nothing may read outside the input.

#include "protocol/driver_records.hpp"

#include <cstdlib>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

template <typename Decode>
void round_trip(drv::byte_span in, Decode decode)
{
    if (auto r = decode(in)) {
        // Decoded records may point into their bytes: keep them alive.
        const drv::byte_vector first = drv::encode(*r);
        auto again = decode(first);
        check(again.has_value());
        check(drv::encode(*again) == first);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const drv::byte_span in(data, size);
    drv::decode_request_header(in);
    drv::decode_reply_header(in);
    round_trip(in, drv::decode_read_request);
    round_trip(in, drv::decode_write_request);
    round_trip(in, drv::decode_volume_info_request);
    round_trip(in, drv::decode_set_label_request);
    round_trip(in, drv::decode_create_request);
    round_trip(in, drv::decode_query_request);
    round_trip(in, drv::decode_set_info_request);
    round_trip(in, drv::decode_cleanup_request);
    round_trip(in, drv::decode_mount_ack);
    round_trip(in, drv::decode_read_reply);
    round_trip(in, drv::decode_result_reply);
    round_trip(in, drv::decode_create_reply);
    round_trip(in, drv::decode_query_reply);
    round_trip(in, drv::decode_set_info_reply);
    round_trip(in, drv::decode_mount_record);
    round_trip(in, drv::decode_ctl_reply);
    round_trip(in, drv::decode_getnconn_reply);
    round_trip(in, drv::decode_notify_request);
    round_trip(in, drv::decode_write_protect_request);
    round_trip(in, drv::decode_ctl_call);
    round_trip(in, drv::decode_ctl_answer);
    drv::decode_getnconn_request(in);
    for (std::uint32_t cls : {drv::volume_full_size, drv::volume_short_size, drv::volume_label, 9u})
        drv::decode_volume_info_reply(in, cls);
    return 0;
}

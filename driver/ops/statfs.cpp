/*
 * Answers statfs from one call to the service for the volume's size, turned into statvfs with the
 * allocation unit as block size.
 */
#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

#include <sys/statvfs.h>

#include <cerrno>

namespace qmfs::ops {

// The volume's full size figures (volume information, class 3), in allocation units.
void statfs(fuse_req_t req, fuse_ino_t)
{
    volume& v = vol(req);
    drv::volume_info_request q{v.header(drv::request_kind::volume_info), drv::volume_full_size,
        static_cast<std::uint8_t>(v.index())};
    auto bytes = v.call(drv::encode(q));
    if (!bytes) {
        fuse_reply_err(req, unanswered_errno());
        return;
    }
    auto reply = drv::decode_volume_info_reply(*bytes, drv::volume_full_size);
    struct statvfs st {};
    st.f_namemax = max_name_bytes;
    // These 4096-byte blocks, with zero counts, stand when the reply is missing, failed or has an
    // unusable unit; statfs still succeeds.
    st.f_bsize = 4096;
    st.f_frsize = 4096;
    if (reply && reply->status != 0) {
        // For example, 8 sectors per unit of 512 bytes give a 4096-byte unit.
        const std::uint64_t unit = std::uint64_t(reply->sectors_per_unit) * reply->bytes_per_sector;
        // A unit of zero, or larger than 1 GiB, keeps the defaults.
        if (unit != 0 && unit <= (1u << 30)) {
            st.f_bsize = static_cast<unsigned long>(unit);
            st.f_frsize = static_cast<unsigned long>(unit);
            st.f_blocks = reply->total_units;
            st.f_bfree = reply->actual_available_units;
            st.f_bavail = reply->available_units;
        }
    }
    fuse_reply_statfs(req, &st);
}

} // namespace qmfs::ops

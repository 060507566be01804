#include "driver/ops/operations.hpp"

#include "driver/volume.hpp"

namespace qmfs::ops {

void init(void* userdata, fuse_conn_info* conn)
{
    const auto& v = *static_cast<volume*>(userdata);
    conn->max_write = max_io;
    conn->max_read = max_read_io; // must match the max_read mount option
    conn->max_readahead = v.read_ahead() ? read_ahead_reads * max_io : 0;
    // Truncation on open comes as a separate set-size, the only way the service truncates.
    conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
    // A mapped read's bytes go from the cache file into the device by splice, not through a buffer.
    if (conn->capable & FUSE_CAP_SPLICE_WRITE)
        conn->want |= FUSE_CAP_SPLICE_WRITE;
}

} // namespace qmfs::ops

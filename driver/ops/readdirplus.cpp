#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

namespace qmfs::ops {

// A listing with each entry's attributes, which spares "ls -l" a lookup per entry.
void readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi)
{
    fill_dir(req, ino, size, off, fi, true);
}

} // namespace qmfs::ops

/*
 * Removes a folder by name through remove_entry, with its folder flag set.
 */
#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

namespace qmfs::ops {

void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { remove_entry(req, parent, name, true); }

} // namespace qmfs::ops

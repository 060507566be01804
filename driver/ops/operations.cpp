#include "driver/ops/operations.hpp"

#include "driver/volume.hpp"

namespace qmfs {

namespace {

fuse_lowlevel_ops make_table()
{
    fuse_lowlevel_ops t{};
    t.init = ops::init;
    t.lookup = ops::lookup;
    t.forget = ops::forget;
    t.forget_multi = ops::forget_multi;
    t.getattr = ops::getattr;
    t.setattr = ops::setattr;
    t.mkdir = ops::mkdir;
    t.unlink = ops::unlink;
    t.rmdir = ops::rmdir;
    t.rename = ops::rename;
    t.open = ops::open;
    t.create = ops::create;
    t.read = ops::read;
    t.write = ops::write;
    t.flush = ops::flush;
    t.fsync = ops::fsync;
    t.release = ops::release;
    t.opendir = ops::opendir;
    t.readdir = ops::readdir;
    t.readdirplus = ops::readdirplus;
    t.releasedir = ops::releasedir;
    t.statfs = ops::statfs;
    // symlink, link, mknod, xattrs and locks are left unset: the kernel answers ENOSYS.
    return t;
}

} // namespace

const fuse_lowlevel_ops& volume_operations()
{
    static const fuse_lowlevel_ops table = make_table();
    return table;
}

} // namespace qmfs

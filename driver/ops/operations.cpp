#include "driver/ops/operations.hpp"

#include "driver/volume.hpp"

namespace qmfs {

namespace {

// An operation served within the bounds of its kernel request: a deadline for all the requests to
// the service it makes, and the kernel's interrupt.
template <auto Op> struct bounded;
template <class... Args, void (*Op)(fuse_req_t, Args...)> struct bounded<Op> {
    static void serve(fuse_req_t req, Args... args)
    {
        const running_calls::scope scope(static_cast<volume*>(fuse_req_userdata(req))->calls, req);
        Op(req, args...);
    }
};

fuse_lowlevel_ops make_table()
{
    fuse_lowlevel_ops t{};
    t.init = ops::init;
    t.lookup = bounded<ops::lookup>::serve;
    t.forget = ops::forget;
    t.forget_multi = ops::forget_multi;
    t.getattr = bounded<ops::getattr>::serve;
    t.setattr = bounded<ops::setattr>::serve;
    t.mkdir = bounded<ops::mkdir>::serve;
    t.unlink = bounded<ops::unlink>::serve;
    t.rmdir = bounded<ops::rmdir>::serve;
    t.rename = bounded<ops::rename>::serve;
    t.open = bounded<ops::open>::serve;
    t.create = bounded<ops::create>::serve;
    t.read = bounded<ops::read>::serve;
    t.write = bounded<ops::write>::serve;
    t.flush = ops::flush;
    t.fsync = ops::fsync;
    t.release = bounded<ops::release>::serve;
    t.opendir = bounded<ops::opendir>::serve;
    t.readdir = bounded<ops::readdir>::serve;
    t.readdirplus = bounded<ops::readdirplus>::serve;
    t.releasedir = bounded<ops::releasedir>::serve;
    t.statfs = bounded<ops::statfs>::serve;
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

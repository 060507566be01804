#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

#include "driver/names.hpp"

#include <cerrno>
#include <vector>

namespace qmfs::ops {

namespace {

// Listings carry no inode numbers; readdir without one must still not say 0.
constexpr ino_t unknown_ino = 0xffffffff;

// The whole listing (no limit), read once per open folder.
bool list(volume& v, open_dir& d)
{
    auto bytes = v.call(drv::encode(drv::query_request{v.header(drv::request_kind::query, d.handle), -1}));
    auto reply = bytes ? drv::decode_query_reply(*bytes) : std::nullopt;
    if (!reply)
        return false;
    d.entries = std::move(reply->entries);
    d.listed = true;
    return true;
}

} // namespace

// Offsets: 1 after ".", 2 after "..", then 3 + the entry's place in the listing.
void readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi)
{
    volume& v = vol(req);
    open_dir* d = v.dir(fi->fh);
    if (!d || off < 0) {
        fuse_reply_err(req, EBADF);
        return;
    }
    std::lock_guard lock(d->mu);
    if (!d->listed && !list(v, *d)) {
        fuse_reply_err(req, EIO);
        return;
    }
    std::vector<char> buf(size);
    std::size_t used = 0;
    auto add = [&](const std::string& name, bool folder, off_t next) {
        struct stat st {};
        st.st_ino = unknown_ino;
        st.st_mode = folder ? S_IFDIR : S_IFREG;
        const std::size_t need = fuse_add_direntry(req, buf.data() + used, buf.size() - used, name.c_str(), &st, next);
        if (need > buf.size() - used)
            return false;
        used += need;
        return true;
    };
    off_t pos = off;
    if (pos == 0 && add(".", true, 1))
        pos = 1;
    if (pos == 1 && add("..", true, 2))
        pos = 2;
    for (auto i = static_cast<std::size_t>(std::max<off_t>(pos, 2) - 2); pos >= 2 && i < d->entries.size(); ++i) {
        const drv::dir_entry& e = d->entries[i];
        auto name = local_name(e.name);
        if (!name)
            continue; // a name Linux cannot show
        if (!add(*name, e.is_folder, static_cast<off_t>(i + 3)))
            break;
    }
    fuse_reply_buf(req, buf.data(), used);
}

} // namespace qmfs::ops

#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

#include "driver/names.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iterator>
#include <vector>

namespace qmfs::ops {

namespace {

// Listings carry no inode numbers; readdir without one must still not say 0.
constexpr ino_t unknown_ino = 0xffffffff;

// Bytes one listing may bring in all: some 400,000 entries of the longest names.
constexpr std::size_t max_listing_bytes = 256u << 20;

// The whole listing (no limit), read once per open folder; a large one comes as a series of replies.
bool list(volume& v, fuse_ino_t ino, open_dir& d)
{
    // The service may list it again from the server, with entries this driver never saw.
    v.folders.drop(ino);
    const std::function<bool(drv::byte_span)> continues = drv::query_reply_continues;
    auto pages = v.call_series(drv::encode(drv::query_request{v.header(drv::request_kind::query, d.handle), -1}),
                               continues, max_listing_bytes);
    if (pages.empty())
        return false;
    std::vector<drv::dir_entry> entries;
    for (const channel_reply& page : pages) {
        auto reply = drv::decode_query_reply(*page);
        // A listing the service could not make is an error, never an empty folder.
        if (!reply || reply->failed)
            return false;
        entries.insert(entries.end(), std::make_move_iterator(reply->entries.begin()),
                       std::make_move_iterator(reply->entries.end()));
    }
    d.entries = std::move(entries);
    d.listed = true;
    v.inodes.set_subfolders(ino, static_cast<std::uint32_t>(std::count_if(d.entries.begin(), d.entries.end(),
        [](const drv::dir_entry& e) { return e.is_folder != 0; })));
    return true;
}

} // namespace

// Offsets: 1 after ".", 2 after "..", then 3 + the entry's place in the listing. A read from the
// start (a new open or a rewind) lists the folder again.
void fill_dir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi, bool plus)
{
    volume& v = vol(req);
    const std::shared_ptr<open_dir> d = v.dir(fi->fh);
    auto dir_path = ino == FUSE_ROOT_ID ? std::optional<std::string>("") : path_of(v, ino);
    if (!d || off < 0 || !dir_path) {
        fuse_reply_err(req, EBADF);
        return;
    }
    std::lock_guard lock(d->mu);
    if ((!d->listed || off == 0) && !list(v, ino, *d)) {
        fuse_reply_err(req, unanswered_errno());
        return;
    }
    std::vector<char> buf(size);
    std::size_t used = 0;
    auto room = [&] { return buf.size() - used; };
    auto add_dot = [&](const char* name, off_t next) {
        struct stat st {};
        st.st_ino = unknown_ino;
        st.st_mode = S_IFDIR;
        std::size_t need;
        if (plus) {
            // The kernel neither links nor forgets "." and "..".
            fuse_entry_param e{};
            e.attr = st;
            need = fuse_add_direntry_plus(req, buf.data() + used, room(), name, &e, next);
        } else {
            need = fuse_add_direntry(req, buf.data() + used, room(), name, &st, next);
        }
        if (need > room())
            return false;
        used += need;
        return true;
    };
    auto add = [&](const std::string& name, const drv::dir_entry& e, off_t next) {
        std::size_t need;
        if (plus) {
            drv::create_reply attrs;
            attrs.is_folder = e.is_folder;
            attrs.size = e.size;
            attrs.mtime = e.mtime;
            attrs.ctime = e.ctime;
            attrs.atime = e.atime;
            const fuse_ino_t child = v.inodes.lookup(join_path(*dir_path, name), e.is_folder, e.size);
            const fuse_entry_param ep = entry_of(v, child, attrs);
            need = fuse_add_direntry_plus(req, buf.data() + used, room(), name.c_str(), &ep, next);
            if (need > room())
                v.inodes.forget(child, 1); // not handed to the kernel after all
        } else {
            struct stat st {};
            st.st_ino = unknown_ino;
            st.st_mode = e.is_folder ? S_IFDIR : S_IFREG;
            need = fuse_add_direntry(req, buf.data() + used, room(), name.c_str(), &st, next);
        }
        if (need > room())
            return false;
        used += need;
        return true;
    };
    off_t pos = off;
    if (pos == 0 && add_dot(".", 1))
        pos = 1;
    if (pos == 1 && add_dot("..", 2))
        pos = 2;
    for (auto i = static_cast<std::size_t>(std::max<off_t>(pos, 2) - 2); pos >= 2 && i < d->entries.size(); ++i) {
        const drv::dir_entry& e = d->entries[i];
        auto name = local_name(e.name);
        if (!name)
            continue; // a name Linux cannot show
        if (!add(*name, e, static_cast<off_t>(i + 3)))
            break;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi)
{
    fill_dir(req, ino, size, off, fi, false);
}

} // namespace qmfs::ops

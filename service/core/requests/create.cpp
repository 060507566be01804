#include "service/core/requests/request.hpp"

#include "service/cache/geometry.hpp"

#include <algorithm>

namespace requests {

namespace {

// The shell's recycle bin is never looked up on the server.
bool is_recycle_bin(std::u16string_view name)
{
    constexpr std::u16string_view bin = u"\\recycled";
    return name.size() == bin.size() && std::equal(name.begin(), name.end(), bin.begin(), [](char16_t a, char16_t b) {
               return (a >= u'A' && a <= u'Z' ? a + 32 : a) == b;
           });
}

} // namespace

// Kind 4: opens or creates the named entry from the root. The tree writes status, information and
// times; with an entry the reply also carries its handle, folder flag, size and short name, and the
// driver holds one more open of it.
void handle_create(const request& r)
{
    drv::create_reply reply{r.reply_head()};
    reply.status = drv::open_status::bad_path;
    auto q = drv::decode_create_request(r.message);
    drive_ref d = q ? find_drive(r.drives, r.header.drive_index) : drive_ref{};
    if (d.geo != nullptr) {
        if (is_recycle_bin(q->name)) {
            reply.status = drv::open_status::not_found;
        } else if (is_volume_path(q->name)) {
            filesys::open_request req;
            req.options = q->options;
            req.access = q->access;
            req.disposition = static_cast<std::uint32_t>(q->disp);
            filesys::open_reply opened;
            filesys::entry* e = d.geo->open(d.geo->root(), q->name, req, opened);
            reply.status = static_cast<drv::open_status>(opened.status);
            reply.information = opened.information;
            reply.mtime = drv::time64_to_filetime(opened.times[0]);
            reply.ctime = drv::time64_to_filetime(opened.times[1]);
            reply.atime = drv::time64_to_filetime(opened.times[2]);
            if (e != nullptr) {
                d.handles->opened(e->handle, e);
                reply.handle = e->handle;
                filesys::file* f = e->as_file();
                reply.is_folder = f == nullptr ? 1 : 0;
                reply.size = f != nullptr ? f->size.load() : 0;
                const std::string shortname = e->short_name;
                const std::size_t n = std::min(shortname.size(), reply.short_name.size());
                std::copy_n(shortname.begin(), n, reply.short_name.begin());
                reply.short_name_length = static_cast<std::uint32_t>(n);
            }
        }
    }
    r.reply(drv::encode(reply));
}

} // namespace requests

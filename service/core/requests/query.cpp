#include "service/core/requests/request.hpp"

#include "platform/message_pipe.hpp"
#include "service/cache/geometry.hpp"
#include "service/remote/network_layer_callbacks.hpp"

#include <algorithm>

namespace requests {

namespace {

// A reply travels as the input of a CTL_REPLY call.
constexpr std::size_t max_reply_bytes = platform::max_pipe_message - drv::ctl_call_head;

// Collects the children into reply records. A maximum of N gives N + 1 entries (-1: all of them).
class listing_sink final : public ilist_callback {
public:
    listing_sink(std::vector<drv::dir_entry>& out, std::int32_t max, bool root)
        : out_(out), remaining_(max), root_(root)
    {
    }

    void reserve(std::int64_t) override {}
    void set_folder_stamp(std::int64_t) override {}

    bool on_entry(std::u16string_view name, bool is_folder, std::uint64_t size, const char16_t* short_name,
                  std::uint32_t short_length, std::int64_t last_modified, std::int64_t created,
                  std::int64_t last_accessed) override
    {
        if (stopped_)
            return false;
        if (root_ && name == u"Recycled")
            return true;
        drv::dir_entry e;
        const std::uint32_t n = std::min<std::uint32_t>(short_length, static_cast<std::uint32_t>(e.short_name.size()));
        for (std::uint32_t i = 0; i < n && short_name != nullptr; ++i)
            e.short_name[i] = static_cast<std::uint8_t>(short_name[i]);
        e.short_name_length = short_name != nullptr ? n : 0;
        e.is_folder = is_folder ? 1 : 0;
        e.size = size;
        e.mtime = drv::time64_to_filetime(last_modified);
        e.ctime = drv::time64_to_filetime(created);
        e.atime = drv::time64_to_filetime(last_accessed);
        e.name = name;
        out_.push_back(std::move(e));
        if (remaining_ != -1 && remaining_-- == 0)
            stopped_ = true;
        return !stopped_;
    }

private:
    std::vector<drv::dir_entry>& out_;
    std::int64_t remaining_;
    bool root_;
    bool stopped_ = false;
};

} // namespace

// Kind 5: the children of a folder handle; count 0 when the handle is not a folder or the drive is
// missing, and marked failed when the tree could not list the folder.
void handle_query(const request& r)
{
    drv::query_reply reply{r.reply_head(), {}};
    auto q = drv::decode_query_request(r.message);
    if (q)
        if (drive_ref d = find_drive(r.drives, r.header.drive_index); d.geo != nullptr) {
            driver_handles::use use = d.handles->acquire(q->h.handle, *d.geo);
            if (filesys::folder* f = use.entry() != nullptr ? use.entry()->as_folder() : nullptr) {
                listing_sink sink(reply.entries, q->max, f == d.geo->root());
                reply.failed = !d.geo->list(f, &sink);
            }
        }
    // A large folder goes as a series of replies the drive pipe carries one by one.
    for (const auto& page : drv::encode_series(reply, max_reply_bytes))
        r.reply(page);
}

} // namespace requests

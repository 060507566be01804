#include "service/core/requests/request.hpp"

#include "service/cache/geometry.hpp"

#include <optional>

namespace requests {

namespace {

struct nt_target {
    char16_t letter = 0;
    std::u16string_view parent; // "\" separated from the root; empty for the root
    std::u16string_view name;
};

// "\??\X:\dir\name" (the prefix may be missing): the drive letter, the parent folder and the name.
std::optional<nt_target> parse_nt_path(std::u16string_view path)
{
    constexpr std::u16string_view prefix = u"\\??\\";
    if (path.starts_with(prefix))
        path.remove_prefix(prefix.size());
    if (path.size() < 3 || path[1] != u':' || path[2] != u'\\')
        return std::nullopt;
    nt_target t;
    t.letter = path[0] >= u'a' && path[0] <= u'z' ? static_cast<char16_t>(path[0] - 32) : path[0];
    path.remove_prefix(2);
    const std::size_t last = path.rfind(u'\\');
    t.parent = path.substr(0, last);
    t.name = path.substr(last + 1);
    return t;
}

// Whether the folder is the entry itself or lies below it: a rename there would cut the entry
// off the tree.
bool lies_within(const filesys::folder* target, const filesys::entry* e)
{
    for (const filesys::entry* p = target; p != nullptr; p = p->parent)
        if (p == e)
            return true;
    return false;
}

} // namespace

// Class 7: into the folder of the target handle (which must be this drive's), or to a full path on
// this drive. A target that exists blocks the rename unless replacing is allowed and it is a file.
drv::set_info_reply rename_entry(const request& r, const drive_ref& d, const drv::set_info_request& q,
                                 filesys::entry* e)
{
    drv::set_info_reply reply{r.reply_head()};
    filesys::geometry& geo = *d.geo;
    std::optional<driver_handles::use> target_use;
    filesys::entry* opened_parent = nullptr;
    filesys::folder* target = nullptr;
    std::u16string_view name;

    if (q.target_folder != 0) {
        // The target index travels in 8 bits: it names this drive when it is the low byte of ours.
        if (q.target_drive != (r.header.drive_index & 0xFF))
            return reply;
        target_use.emplace(d.handles->acquire(q.target_folder, geo));
        target = target_use->entry() != nullptr ? target_use->entry()->as_folder() : nullptr;
        name = q.new_name;
    } else {
        auto nt = parse_nt_path(q.new_name);
        if (!nt || r.drives.letter_drive(nt->letter) != d.connection)
            return reply;
        name = nt->name;
        if (nt->parent.empty()) {
            target = geo.root();
        } else if (is_volume_path(nt->parent)) {
            filesys::open_request req;
            req.options = drv::open_directory_only;
            req.access = 1;
            req.disposition = static_cast<std::uint32_t>(drv::disposition::open);
            filesys::open_reply opened;
            opened_parent = geo.open(geo.root(), nt->parent, req, opened);
            target = opened_parent != nullptr ? opened_parent->as_folder() : nullptr;
        }
    }

    if (target != nullptr && is_entry_name(name) && !lies_within(target, e)) {
        reply.folder_differs = target != e->parent ? 1 : 0;
        std::uint8_t exists = 0;
        std::uint8_t replaced = 0;
        const bool replace = q.replace != 0;
        bool too_long = false;
        reply.result = geo.rename(e, name, target, &exists, replace, &replaced, &too_long) ? 1 : 0;
        reply.replaced = replaced;
        if (reply.result == 0 && exists != 0)
            reply.refused = replace ? drv::rename_refused_folder : drv::rename_refused_exists;
        else if (reply.result == 0 && too_long)
            reply.refused = drv::rename_refused_too_long;
    }
    if (opened_parent != nullptr)
        geo.close(opened_parent);
    return reply;
}

} // namespace requests

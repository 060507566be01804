#include "service/cache/geometry.hpp"

#include "service/cache/cache_fs.hpp"

#include <ctime>

namespace filesys {

namespace {

constexpr uint32_t opt_file_only = 0x01;
constexpr uint32_t opt_folder_only = 0x02;
constexpr uint32_t opt_open_parent = 0x04;
constexpr uint32_t make_folder_options = 0x02;
constexpr uint32_t access_write = 0x10;

std::vector<std::u16string_view> split_path(std::u16string_view path)
{
    std::vector<std::u16string_view> parts;
    std::size_t start = 0;
    // A leading separator names the root and adds no component.
    if (!path.empty() && path[0] == u'\\')
        start = 1;
    while (true) {
        std::size_t sep = path.find(u'\\', start);
        if (sep == std::u16string_view::npos) {
            parts.push_back(path.substr(start));
            break;
        }
        parts.push_back(path.substr(start, sep - start));
        start = sep + 1;
    }
    return parts;
}

void put_times(const entry& e, open_reply& reply)
{
    for (int i = 0; i < 3; ++i)
        reply.times[i] = e.times[i];
}

} // namespace

entry* geometry::find_child(folder& f, std::u16string_view name) const
{
    // Names compare case-sensitively; short names never resolve a path.
    for (entry* c : f.children)
        if (c->visible() && c->name == name)
            return c;
    return nullptr;
}

void geometry::make_current(folder& f)
{
    if (!config_.use_outdating_only_for_listing) {
        refresh_if_outdated(f);
        return;
    }
    if (f.listed && !f.list_failed)
        return;
    if (f.listed) {
        // A failed listing is asked for again once it outdates, on this road too.
        refresh_if_outdated(f);
        return;
    }
    if (!(f.flags & new_local) && !refresh(f))
        f.stamp = ~0ull;
    f.listed = true;
    f.list_tick = now();
}

entry* geometry::create_child(folder& parent, std::u16string_view name, bool make_folder, bool& too_long)
{
    std::string converted;
    if (!remote_name(name, converted))
        return nullptr;
    // Refused now, not written and then lost when the server cannot read the path.
    if (!layer_->takes_path(parent.remote_path + "/" + converted)) {
        too_long = true;
        return nullptr;
    }
    entry* e;
    if (make_folder) {
        folder* f = folders_.take();
        f->open_count = 2; // the caller's handle and the queued create
        // Made here, so the tree knows all it holds: no listing is asked for it, whether its create
        // reached the server before the first open inside it or not.
        f->listed = true;
        f->shown = true;
        f->list_tick = now();
        e = f;
    } else {
        file* f = files_.take();
        f->open_count = 1;
        e = f;
    }
    e->name = std::u16string(name);
    set_path(*e, parent.remote_path + "/" + converted);
    e->parent = &parent;
    e->flags = new_local;
    int64_t t = static_cast<int64_t>(std::time(nullptr));
    e->times[0] = e->times[1] = e->times[2] = t;
    e->handle = handles_.add(e);
    assign_short_name(*e, parent);
    touch(parent);
    if (file* f = e->as_file()) {
        file_state& st = state_of(*f);
        std::lock_guard sg(st.lock);
        // A new file reaches the server as the upload queued at its cleanup.
        if (bind(*f, st))
            st.flags |= dirty;
    }
    parent.children.push_back(e);
    return e;
}

entry* geometry::open(folder* start, std::u16string_view path, const open_request& req, open_reply& reply)
{
    reply = open_reply{};
    if (path.empty() || path == u"\\") {
        if (req.options & opt_open_parent)
            return nullptr;
        if (req.disposition == 1) {
            reply.status = open_status::exists;
            reply.information = 1;
            return nullptr;
        }
        if ((req.options & opt_file_only) || req.disposition == 0 || req.disposition == 4 ||
            req.disposition == 5) {
            reply.status = open_status::is_folder;
            return nullptr;
        }
        std::lock_guard guard(root_lock_);
        ++root_->open_count;
        root_->flags |= opened;
        reply.status = open_status::ok;
        reply.information = open_info::opened;
        put_times(*root_, reply);
        return root_;
    }

    folder* cur = start != nullptr ? start : root_;
    // The walk holds what it will open below every folder it passes: the start folder and all
    // above it first, then each folder under its parent's lock before the walk enters it, so a
    // folder moved meanwhile takes the pin along. A failure gives the hold back along the chain
    // the deepest folder is on by then.
    pin_chain(cur, 1);
    folder* deepest = cur;
    auto fail = [&](uint32_t status) -> entry* {
        reply.status = status;
        pin_chain(deepest, -1);
        return nullptr;
    };

    std::vector<std::u16string_view> parts = split_path(path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        bool last = i + 1 == parts.size();
        if (parts[i].empty()) {
            if (last)
                return fail(open_status::bad_path);
            continue;
        }
        std::unique_lock guard(cur->lock);
        make_current(*cur);
        entry* t = find_child(*cur, parts[i]);
        // Whether the name is there is not known: never "not found", nor a new entry over one
        // the server may hold.
        if (t == nullptr && contents_unknown(*cur)) {
            guard.unlock();
            return fail(open_status::unavailable);
        }
        if (!last) {
            folder* sub = t != nullptr ? t->as_folder() : nullptr;
            if (sub == nullptr) {
                guard.unlock();
                return fail(open_status::not_found);
            }
            sub->pins.fetch_add(1);
            deepest = sub;
            cur = sub;
            continue;
        }

        entry* result = nullptr;
        uint32_t info = 0;
        bool created_folder = false;
        if (req.options & opt_open_parent) {
            info = t != nullptr ? open_info::parent_exists : open_info::parent_missing;
            guard.unlock();
            {
                // The parent is the result: its own walk pin becomes the handle's hold above it,
                // in one step for a move of the folder.
                parent_lock pg = lock_parent(*cur);
                cur->pins.fetch_sub(1);
                ++cur->open_count;
                ++cur->handles;
                cur->flags |= opened;
                reply.status = open_status::ok;
                reply.information = info;
                put_times(*cur, reply);
            }
            return cur;
        }
        if (t == nullptr) {
            if (req.disposition != 1 && req.disposition != 3 && req.disposition != 5) {
                guard.unlock();
                return fail(open_status::not_found);
            }
            created_folder = req.options == make_folder_options;
            bool too_long = false;
            result = create_child(*cur, parts[i], created_folder, too_long);
            if (result == nullptr) {
                reply.information = 1;
                guard.unlock();
                return fail(too_long ? open_status::name_too_long : open_status::exists);
            }
            info = open_info::created;
        } else if (req.disposition == 1) {
            reply.information = 1;
            guard.unlock();
            return fail(open_status::exists);
        } else if (file* f = t->as_file()) {
            if (req.options & opt_folder_only) {
                guard.unlock();
                return fail(open_status::is_file);
            }
            info = req.disposition == 0 ? open_info::superseded
                   : (req.disposition == 4 || req.disposition == 5) ? open_info::overwritten
                                                                     : open_info::opened;
            if ((req.access & access_write) && f->state != nullptr) {
                std::lock_guard sg(f->state->lock);
                f->state->flags &= static_cast<uint8_t>(~upload_queued);
            }
            ++f->open_count;
            result = f;
        } else {
            if ((req.options & opt_file_only) || req.disposition == 0 || req.disposition == 4 ||
                req.disposition == 5) {
                guard.unlock();
                return fail(open_status::is_folder);
            }
            info = open_info::opened;
            ++t->open_count;
            result = t;
        }
        result->flags |= opened;
        ++result->handles;
        reply.status = open_status::ok;
        reply.information = info;
        put_times(*result, reply);
        std::string created_path = created_folder ? result->remote_path : std::string();
        guard.unlock();
        // The walk's pins stay for the handle.
        if (created_folder) {
            pin_chain(cur, 1);
            modifier_->enqueue(std::make_unique<delayed_modifier::action>(
                                   delayed_modifier::action::kind_t::mknew, result, created_path),
                               false);
        }
        return result;
    }
    return fail(open_status::bad_path);
}

} // namespace filesys

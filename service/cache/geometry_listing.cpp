#include "service/cache/geometry.hpp"

#include "service/cache/cache_fs.hpp"
#include "service/cache/short_name.hpp"
#include "service/remote/listing_limits.hpp"
#include "service/remote/remote_failure.hpp"
#include "service/remote/transfer_op.hpp"

#include <algorithm>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

namespace filesys {

namespace {

// Names a server may send that must never become entries: they would address other paths once
// joined into remote paths, or could not be reached through the '\' separated local paths.
bool acceptable_listing_name(std::u16string_view name)
{
    if (name.empty() || name == u"." || name == u"..")
        return false;
    for (char16_t c : name)
        if (c < 0x20 || c == 0x7f || c == u'/' || c == u'\\')
            return false;
    return true;
}

std::string printable(std::u16string_view name)
{
    std::string out;
    for (char16_t c : name)
        out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    return out;
}

std::string layer_path(const folder& f)
{
    return f.remote_path.empty() ? std::string("/") : f.remote_path;
}

} // namespace

class fill_entries_cb_t final : public ilist_callback {
public:
    fill_entries_cb_t(std::vector<entry*>& out, entry_pool<file>& files, entry_pool<folder>& folders,
                      std::function<void(const std::string&)> log)
        : out_(out), files_(files), folders_(folders), log_(std::move(log))
    {
    }

    void reserve(int64_t count) override
    {
        if (count > 0)
            out_.reserve(static_cast<std::size_t>(count));
    }

    bool on_entry(std::u16string_view name, bool is_folder, uint64_t size, const char16_t*, uint32_t,
                  int64_t modified, int64_t created, int64_t accessed) override
    {
        if (!acceptable_listing_name(name) || name_too_long(name)) {
            if (log_)
                log_("Listing entry skipped: unusable name \"" + printable(name.substr(0, max_name_bytes)) + "\"\r\n");
            return true;
        }
        entry* e;
        if (is_folder) {
            e = folders_.take();
        } else {
            file* f = files_.take();
            f->size = size;
            e = f;
        }
        e->name = name;
        e->times[0] = modified;
        e->times[1] = created;
        e->times[2] = accessed;
        e->short_name = make_short_name(name, [&](std::string_view c) {
            return short_names_.count(std::string(c)) > 0;
        });
        if (!e->short_name.empty())
            short_names_.insert(e->short_name);
        out_.push_back(e);
        return true;
    }

    void set_folder_stamp(int64_t stamp) override { stamp_ = static_cast<uint64_t>(stamp); }
    void hidden_names_left_out() override { hidden_left_out_ = true; }

    uint64_t stamp() const { return stamp_; }
    bool hidden_left_out() const { return hidden_left_out_; }

private:
    std::vector<entry*>& out_;
    entry_pool<file>& files_;
    entry_pool<folder>& folders_;
    std::function<void(const std::string&)> log_;
    std::unordered_set<std::string> short_names_;
    uint64_t stamp_ = ~0ull;
    bool hidden_left_out_ = false;
};

bool geometry::fill_entries(std::vector<entry*>& out, folder& f, bool* hidden_left_out)
{
    fill_entries_cb_t cb(out, files_, folders_, config_.log);
    // Listed where the server holds the folder now; held until the entries are matched to the
    // tree, so no queued rename is replayed in between.
    std::shared_lock moves(move_lock_);
    std::string listed_at = server_path(f);
    bool ok = layer_->list(listed_at.empty() ? std::string("/") : listed_at, &cb);
    if (ok) {
        std::string converted;
        std::vector<entry*> kept;
        kept.reserve(out.size());
        for (entry* e : out) {
            // A name without a server form is not shown: another name would reach another file.
            if (!remote_name(e->name, converted)) {
                if (config_.log)
                    config_.log("Listing entry skipped: no server form for \"" +
                                printable(std::u16string_view(e->name).substr(0, max_name_bytes)) + "\"\r\n");
                free_subtree(e);
                continue;
            }
            e->remote_path = f.remote_path + "/" + converted;
            e->flags = 0;
            e->parent = &f;
            e->open_count = 0;
            // An entry the tree already moved elsewhere is not shown here a second time.
            if (!moved_away(listed_at + "/" + converted, e->remote_path)) {
                kept.push_back(e);
            } else {
                free_subtree(e);
            }
        }
        out = std::move(kept);
    }
    if (!ok) {
        for (entry* e : out)
            free_subtree(e);
        out.clear();
        return false;
    }
    if (cb.stamp() != ~0ull)
        f.stamp = cb.stamp();
    if (hidden_left_out != nullptr)
        *hidden_left_out = cb.hidden_left_out();
    return true;
}

void geometry::forget_cached(const std::string& path, uint64_t size)
{
    // A closed record of the old contents would otherwise serve them again to the new entry.
    cache_fs::file_ref cf = cache_->open_file(nullptr, std::u16string(path.begin(), path.end()), size);
    if (cf) {
        cache_->drop_blocks(cf);
        cache_->close_file(cf);
    }
}

bool geometry::refresh(folder& f)
{
    // Children the server cannot show yet, as they stand before the listing is fetched. An upload
    // or a queued move may end while the listing travels (neither needs this folder's lock for
    // that); the server's answer may still predate it and must not undo the local entry.
    std::unordered_set<const entry*> ahead_of_server;
    std::unordered_set<const entry*> dot_names;  // visible ones
    for (entry* c : f.children) {
        if (c->visible() && c->name.starts_with(u'.'))
            dot_names.insert(c);
        bool ahead = moving_in(*c);
        if (file* cf = c->as_file(); cf != nullptr && cf->state != nullptr) {
            std::lock_guard sg(cf->state->lock);
            if ((cf->state->flags & bound) && (cf->state->flags & (dirty | uploading)))
                ahead = true;
        }
        if (ahead)
            ahead_of_server.insert(c);
    }

    std::vector<entry*> fresh;
    bool ok;
    bool hidden_left_out = false;
    remote_failure::clear();
    {
        transfer_op op = frame(layer_path(f), op_list);
        ok = fill_entries(fresh, f, &hidden_left_out);
    }
    if (!ok) {
        // A listing that did not come says nothing of what the folder holds: what it last showed
        // stays, and a program never takes the failure for an empty folder.
        note_list_failure(f);
        return false;
    }
    if (f.list_failed && config_.log)
        config_.log("Listing of \"" + layer_path(f) + "\" answered again\r\n");
    f.list_failed = false;
    f.shown = true;

    for (entry* c : f.children)
        c->flags |= stale;

    // Fresh entries by name; a taken entry that goes back into the listing is simply untaken.
    std::unordered_map<std::u16string_view, std::vector<std::size_t>> by_name;
    by_name.reserve(fresh.size());
    for (std::size_t i = 0; i < fresh.size(); ++i)
        by_name[fresh[i]->name].push_back(i);
    std::vector<bool> taken(fresh.size(), false);
    auto take_fresh = [&](const entry& c) -> std::size_t {
        auto it = by_name.find(c.name);
        if (it == by_name.end())
            return fresh.size();
        for (std::size_t i : it->second)
            if (!taken[i]) {
                taken[i] = true;
                return i;
            }
        return fresh.size();
    };

    std::vector<entry*> changed;
    std::vector<entry*> dropped;
    // Visible children take their fresh entries first, so an entry replaced or deleted locally
    // never keeps the server's entry from the one the drive shows.
    std::vector<entry*> order;
    order.reserve(f.children.size());
    for (entry* c : f.children)
        if (c->visible())
            order.push_back(c);
    for (entry* c : f.children)
        if (!c->visible())
            order.push_back(c);

    for (entry* c : order) {
        std::size_t ni = take_fresh(*c);
        entry* n = ni < fresh.size() ? fresh[ni] : nullptr;
        auto drop_fresh = [&] {
            // Freed after the matching: the name index still points into it.
            if (n != nullptr)
                dropped.push_back(n);
        };
        auto put_back = [&] {
            if (n != nullptr)
                taken[ni] = false;
        };
        uint8_t was = c->flags;
        // A dot-name the listing could not show is not gone from the server for that.
        const bool unseen = n == nullptr && hidden_left_out && dot_names.count(c) > 0;
        // An entry moved here whose move is still queued is not on the server here yet.
        if ((was & (new_local | delete_pending)) || moving_in(*c) || ahead_of_server.count(c) > 0 || unseen) {
            c->flags &= static_cast<uint8_t>(~stale);
            drop_fresh();
            continue;
        }
        if (was & deleted) {
            put_back();
            continue;
        }
        file* cf = c->as_file();
        if (cf != nullptr && cf->state != nullptr) {
            std::lock_guard sg(cf->state->lock);
            if ((cf->state->flags & bound) && (cf->state->flags & dirty)) {
                c->flags &= static_cast<uint8_t>(~stale);
                drop_fresh();
                continue;
            }
        }
        bool same = n != nullptr && (n->as_folder() != nullptr) == (c->as_folder() != nullptr);
        if (same && cf != nullptr) {
            file* nf = n->as_file();
            same = nf->size == cf->size;
            // Same size but a new modification time is a new file as well.
            if (same && c->times[0] != -1 && n->times[0] != -1 && c->times[0] != n->times[0])
                same = false;
        }
        if (!same) {
            if (cf != nullptr) {
                bool was_bound = false;
                bool dirty_now = false;
                if (cf->state != nullptr) {
                    std::lock_guard sg(cf->state->lock);
                    // A write that passed the folder before this refresh took it may have made the
                    // file dirty since the check above: checked again where the drop happens.
                    dirty_now = (cf->state->flags & bound) && (cf->state->flags & dirty);
                    if ((cf->state->flags & bound) && !dirty_now) {
                        was_bound = true;
                        cache_->drop_blocks(cf->state->cached);
                        unbind(*cf->state);
                        layer_->on_file_closed(cf->remote_path);
                    }
                }
                if (dirty_now) {
                    c->flags &= static_cast<uint8_t>(~stale);
                    drop_fresh();
                    continue;
                }
                if (!was_bound)
                    forget_cached(cf->remote_path, cf->size);
                changed.push_back(cf);
            }
            put_back();
            continue;
        }
        // A time this drive set by changing the entry stands until the server shows a newer one.
        if (n->times[0] > c->times[0])
            c->times[0] = n->times[0].load();
        for (int i = 1; i < 3; ++i)
            c->times[i] = n->times[i].load();
        c->flags &= static_cast<uint8_t>(~stale);
        drop_fresh();
    }

    for (entry* n : dropped)
        free_subtree(n);

    // Told while the entries still exist, so every handle sent names the entry it meant.
    for (entry* e : changed)
        callback_->on_file_changed(e);

    std::vector<entry*> kept;
    kept.reserve(f.children.size());
    for (entry* c : f.children) {
        if (!(c->flags & stale) || c->open_count > 0) {
            kept.push_back(c);
            continue;
        }
        if (folder* sub = c->as_folder(); sub != nullptr && sub->pins.load() > 0) {
            std::lock_guard sg(sub->lock);
            notify_changed_files(*sub);
            kept.push_back(c);
            continue;
        }
        free_subtree(c);
    }
    f.children = std::move(kept);

    std::unordered_set<std::string> kept_names;
    for (entry* c : f.children)
        if (c->visible() && !c->short_name.empty())
            kept_names.insert(c->short_name);
    std::size_t first_new = f.children.size();
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        entry* n = fresh[i];
        if (n == nullptr || taken[i])
            continue;
        n->handle = handles_.add(n);
        f.children.push_back(n);
    }
    // Fresh names were made unique among themselves; kept local entries may already use one.
    for (std::size_t i = first_new; i < f.children.size(); ++i) {
        entry* n = f.children[i];
        if (kept_names.count(n->short_name) > 0)
            assign_short_name(*n, f);
    }
    return ok;
}

void geometry::note_list_failure(folder& f)
{
    // Once per run of failures of a folder, not at every look while the server stays away.
    const bool first = !f.list_failed;
    f.list_failed = true;
    if (!first || !config_.log)
        return;
    std::string reason = remote_failure::last().text;
    for (char& c : reason)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    if (reason.empty())
        reason = "no answer";
    config_.log("Listing of \"" + layer_path(f) + "\" failed (" + reason + "): " +
                (contents_unknown(f) ? "the folder answers errors until the server lists it"
                                     : "the folder keeps the entries last listed") +
                "\r\n");
}

bool geometry::contents_unknown(const folder& f)
{
    return f.list_failed && !f.shown && !(f.flags & new_local);
}

void geometry::refresh_if_outdated(folder& f)
{
    if (f.flags & new_local)
        return;
    uint32_t t = now();
    if (f.listed) {
        if (t - f.list_tick < config_.folder_contents_outdate_time)
            return;
        f.listed = false;
        if (config_.use_folder_stamps && layer_->supports_folder_stamp()) {
            int64_t stamp = 0;
            std::shared_lock moves(move_lock_);
            std::string at = server_path(f);
            if (f.stamp != ~0ull && layer_->get_folder_stamp(at.empty() ? std::string("/") : at, stamp) &&
                static_cast<uint64_t>(stamp) == f.stamp) {
                f.listed = true;
                f.list_tick = t;
                return;
            }
        }
    }
    if (!refresh(f))
        f.stamp = ~0ull;
    f.listed = true;
    f.list_tick = now();
}

void geometry::outdate_folder(const std::string& path)
{
    // Down from the root, each folder locked before its parent's lock goes, so none is freed
    // under the walk.
    folder* cur = root_;
    std::unique_lock guard(cur->lock);
    while (path_of(*cur) != path) {
        folder* next = nullptr;
        for (entry* c : cur->children) {
            folder* sub = c->as_folder();
            if (sub == nullptr || !sub->visible())
                continue;
            std::string at = path_of(*sub);
            if (path == at || path.starts_with(at + "/")) {
                next = sub;
                break;
            }
        }
        if (next == nullptr)
            return;
        std::unique_lock inner(next->lock);
        guard.swap(inner);
        cur = next;
    }
    cur->listed = false;
}

void geometry::notify_changed_files(folder& f)
{
    for (entry* c : f.children) {
        if (c->as_file() != nullptr) {
            callback_->on_file_changed(c);
        } else if (folder* sub = c->as_folder(); sub->pins.load() > 0) {
            std::lock_guard sg(sub->lock);
            notify_changed_files(*sub);
        }
    }
}

bool geometry::list(folder* f, ilist_callback* cb)
{
    std::lock_guard guard(f->lock);
    refresh_if_outdated(*f);
    if (contents_unknown(*f))
        return false;
    cb->reserve(static_cast<int64_t>(f->children.size()));
    for (entry* c : f->children) {
        if (!c->visible())
            continue;
        file* fl = c->as_file();
        std::u16string short_name(c->short_name.begin(), c->short_name.end());
        cb->on_entry(c->name, fl == nullptr, fl != nullptr ? fl->size.load() : 0, short_name.c_str(),
                     static_cast<uint32_t>(short_name.size()), c->times[0], c->times[1], c->times[2]);
    }
    return true;
}

} // namespace filesys

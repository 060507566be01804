// The journal of changed files not yet on the server, and the delivery of those a service that
// died left behind.

#include "service/cache/geometry.hpp"

#include "service/cache/cache_fs.hpp"
#include "service/remote/ipath_resolver.hpp"

#include <array>
#include <memory>

namespace filesys {

namespace {

// The bits and dispositions used when open() is called from deliver_unsent: a folder found there
// fails with is_folder, writing access clears a found file's upload_queued flag, disposition 2
// gives not_found when the name is missing, and disposition 1 gives exists when it is present.
constexpr uint32_t file_only = 0x01;
constexpr uint32_t for_writing = 0x10;
constexpr uint32_t open_existing = 2;
constexpr uint32_t create_new = 1;

} // namespace

void geometry::set_owner(uid_t uid, std::string drive, std::u16string site)
{
    std::lock_guard guard(owner_lock_);
    owner_.uid = uid;
    // Copied, not moved, because drive is moved into the journal's record below.
    owner_.drive = drive;
    // The journal is made once only, beside the cache file and only when the cache has a path. A
    // failure is only logged, and changes then go unrecorded.
    if (!cache_->path().empty() && !journal_.is_open() &&
        !journal_.create(cache_->path() + ".unsent", unsent_drive{std::move(drive), uid, std::move(site)}))
        log("The journal of changes not yet on the server could not be made beside " + cache_->path() + "\r\n");
}

void geometry::begin_change(file& f, file_state& st)
{
    // The base is the file as it was before its first unsent change. A second write while the file
    // is still dirty must not record its already changed size and time.
    if (st.flags & dirty)
        return;
    st.base.exists = !(f.flags & new_local);
    st.base.size = f.size.load();
    st.base.mtime = f.times[0].load();
}

bool geometry::note_unsent(file& f, file_state& st, uint64_t from, uint64_t to)
{
    // True here means that nothing needs recording: the file is not bound, not dirty, has no
    // cached data, or is being deleted.
    if (!(st.flags & bound) || !(st.flags & dirty) || !st.cached || (f.flags & (delete_pending | deleted)))
        return true;
    const std::optional<unsent_file> before = journal_.recorded(st.cached->id);
    // Pieces past the last record (a write beyond the end leaves holes before it) are looked at too.
    if (!before)
        from = 0, to = UINT64_MAX;
    else
        from = std::min<uint64_t>(from, before->blocks.size());
    unsent_file u;
    u.path = path_of(f);
    u.size = f.size.load();
    u.base = st.base;
    u.blocks = cache_->unsent_blocks(st.cached, from, to);
    // A block the cache cannot account for keeps the earlier record's value. Past the end of that
    // record it counts as absent.
    for (std::size_t p = 0; p < u.blocks.size(); ++p)
        if (u.blocks[p] == ::cache_fs::unsent_unknown)
            u.blocks[p] = before && p < before->blocks.size() ? before->blocks[p] : unsent_file::absent;
    return journal_.put(st.cached->id, u);
}

void geometry::forget_unsent(file_state& st)
{
    if (st.cached)
        journal_.drop(st.cached->id);
}

bool geometry::sync(file* f)
{
    if (f == nullptr || f->state == nullptr)
        return true;
    file_state& st = *f->state;
    std::lock_guard sl(st.lock);
    if (!(st.flags & bound) || !(st.flags & dirty))
        return true;
    // The data first: a record on the disk must never name blocks that are not.
    return cache_->sync_data() && note_unsent(*f, st) && journal_.sync();
}

bool geometry::deliver_unsent(const unsent_file& u, const unsent_reader& read, std::string& why)
{
    std::u16string name;
    // For "/a/b" this gives u"\\a\\b". Each step starts after a '/', so an empty component, as in
    // "//" or a trailing '/', fails.
    for (std::size_t at = 1; at <= u.path.size();) {
        std::size_t end = u.path.find('/', at);
        if (end == std::string::npos)
            end = u.path.size();
        std::u16string part;
        if (end == at || !resolver_->to_local_into(std::string_view(u.path).substr(at, end - at), part)) {
            why = "its path cannot be named on the drive";
            return false;
        }
        name += u'\\';
        name += part;
        at = end + 1;
    }
    if (u.path.empty() || u.path[0] != '/' || name.empty()) {
        why = "its path cannot be named on the drive";
        return false;
    }
    open_request req;
    req.options = file_only;
    req.access = for_writing;
    req.disposition = u.base.exists ? open_existing : create_new;
    open_reply reply;
    entry* e = open(root_, name, req, reply);
    if (e == nullptr) {
        why = u.base.exists ? "the server no longer holds the file it changed" : "the server holds a file there now";
        return false;
    }
    // From here on, every exit closes the handle that open() gave.
    auto done = [&](bool ok) {
        cleanup(e, true, true);
        close(e);
        return ok;
    };
    file* f = e->as_file();
    if (f == nullptr)
        return done(false);
    // The size and time recorded before the first change must still match. Otherwise the server's
    // copy changed, and writing over it would lose that change.
    if (u.base.exists && (f->size.load() != u.base.size || reply.times[0] != u.base.mtime)) {
        why = "the server's copy changed since";
        return done(false);
    }
    if (!set_size(f, u.size)) {
        why = "the drive's cache cannot hold it";
        return done(false);
    }
    auto buffer = std::make_unique<std::array<std::byte, cache_block_size>>();
    for (std::size_t p = 0; p < u.blocks.size(); ++p) {
        const std::int32_t block = u.blocks[p];
        if (block == unsent_file::absent)
            continue;
        // The last block is cut short: for block p the length is u.size minus p times
        // cache_block_size, when that is less than a whole block.
        const uint64_t offset = uint64_t{p} * cache_block_size;
        const auto length = static_cast<uint32_t>(std::min<uint64_t>(cache_block_size, u.size - offset));
        // A hole is written as zeros. An absent block was skipped above and keeps what the opened
        // file already holds.
        if (block == unsent_file::hole)
            buffer->fill(std::byte{0});
        else if (!read(block, length, buffer->data())) {
            why = "its data could not be read from the cache file";
            return done(false);
        }
        if (write(f, static_cast<int64_t>(offset), length, buffer->data()) != length) {
            why = "the drive's cache cannot hold it";
            return done(false);
        }
    }
    return done(true);
}

} // namespace filesys

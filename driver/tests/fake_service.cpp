/*
 * Stands in for the driver's service in tests. qmfs_process spawns the driver binary, sends its
 * stderr to qmfs.log under the test root and waits for its device to accept connections;
 * fake_service opens device connections for control calls and for replies, then connects to the
 * drive pipe. serve reads requests on its own thread and turns each into a reply through answer,
 * which works on an in-memory tree keyed by backslash paths, then sends the reply at once or
 * queues it for send_due, which can delay answers or hold one kind until released. mu_ guards the
 * tree, handles, log and acks that tests read back; pending_mu_ guards the queue of answers.
 */
#include "driver/tests/fake_service.hpp"

#include "driver/daemon.hpp"
#include "driver/peer_pipes.hpp"
#include "platform/bytes.hpp"
#include "platform/paths.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

// Declared so the spawned driver inherits this process's environment.
extern char** environ;

namespace qmfs_test {

namespace {

using namespace std::chrono_literals;

// A path lies under a folder when it starts with that folder followed by a backslash, so "\a\b" is
// under "\a" but "\ab" is not; the root "\" holds every path except itself.
bool starts_with_folder(const std::u16string& path, const std::u16string& folder)
{
    if (folder == u"\\")
        return path != u"\\";
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == u'\\';
}

// Avoids a doubled backslash at the root: ("\", "x") gives "\x", while ("\a", "x") gives "\a\x".
std::u16string join(const std::u16string& folder, const std::u16string& name)
{
    return folder == u"\\" ? u"\\" + name : folder + u"\\" + name;
}

} // namespace

// ---- the qmfs process ------------------------------------------------------------------------------

qmfs_process::qmfs_process(const std::filesystem::path& root) : root_(root)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log_path = (root_ / "qmfs.log").string();
    // Descriptor 2 of the child is opened on qmfs.log and truncated, so log() returns only this
    // run's stderr.
    posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {const_cast<char*>(QMFS_BINARY), nullptr};
    posix_spawn(&pid_, QMFS_BINARY, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Ready once the device answers.
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        if (platform::message_pipe::connect(platform::paths::device_path(), ec).valid())
            break;
        std::this_thread::sleep_for(10ms);
    }
}

qmfs_process::~qmfs_process()
{
    // A driver that has not exited five seconds after SIGTERM is killed and reaped, so no child
    // outlives the test.
    if (pid_ > 0 && !terminate(5000)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool qmfs_process::terminate(int timeout_ms)
{
    if (pid_ <= 0)
        return true;
    ::kill(pid_, SIGTERM);
    // SIGTERM is sent once, then the child is polled with WNOHANG every 10 ms; a reaped child
    // clears pid_, so the destructor and kill() skip it later.
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool qmfs_process::exits_within(int timeout_ms)
{
    // Sends no signal, only waits for an exit the test caused some other way; the <= bound allows
    // one last poll at the timeout itself, and a pid already cleared counts as exited.
    for (int waited = 0; pid_ > 0 && waited <= timeout_ms; waited += 10) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return pid_ <= 0;
}

void qmfs_process::kill()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string qmfs_process::log() const
{
    std::ifstream in(root_ / "qmfs.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- device calls -----------------------------------------------------------------------------------

namespace {
// The store id for this fake's cache file; a mapped read naming any other store gets the file's
// descriptor along with its answer.
constexpr std::uint64_t fake_store = 0x5157;
} // namespace

void fake_service::map_reads()
{
    std::lock_guard lock(mu_);
    // mkstemp fills in the XXXXXX and opens the file; unlinking it at once leaves it reachable
    // only through cache_file_. Mapped reads are answered only after this has run.
    char name[] = "/tmp/qm-fake-cache-XXXXXX";
    cache_file_.reset(::mkstemp(name));
    ::unlink(name);
}

std::size_t fake_service::descriptors_sent()
{
    std::lock_guard lock(mu_);
    return fds_sent_;
}

fake_service::fake_service()
{
    std::error_code ec;
    // Two connections: control_ carries control calls and their answers, while replies_ carries
    // the answers that serve and send_due write.
    control_ = platform::message_pipe::connect(platform::paths::device_path(), ec);
    replies_ = platform::message_pipe::connect(platform::paths::device_path(), ec);
    // The root exists from the start, so top-level paths have a folder parent to be created in.
    tree_[u"\\"] = node{true, {}};
}

fake_service::~fake_service()
{
    // The pipe is shut and serve joined first, so nothing queues new answers; stopping_ and the
    // notify then make send_due return, dropping whatever answers are still queued.
    close_pipe();
    {
        std::lock_guard lock(pending_mu_);
        stopping_ = true;
    }
    pending_cv_.notify_all();
    if (sender_.joinable())
        sender_.join();
}

std::optional<drv::byte_vector> fake_service::ctl(std::uint32_t code, const drv::byte_vector& input, std::uint32_t out_cap)
{
    // Keeps each control write together with the read of its answer when tests call from several
    // threads.
    std::lock_guard lock(control_mu_);
    if (control_.write(drv::encode(drv::ctl_call{code, out_cap, input})).status != platform::pipe_status::ok)
        return std::nullopt;
    auto msg = qmfs::read_message(control_);
    if (!msg)
        return std::nullopt;
    auto a = drv::decode_ctl_answer(*msg);
    // A failed write, a missing or undecodable answer and a non-success error all collapse to
    // nullopt.
    if (!a || a->error != drv::error_success)
        return std::nullopt;
    return drv::byte_vector(a->output.begin(), a->output.end());
}

std::optional<drv::getnconn_reply> fake_service::getnconn()
{
    auto out = ctl(drv::CTL_GETNCONN, drv::encode_getnconn_request(), drv::getnconn_reply_size);
    return out ? drv::decode_getnconn_reply(*out) : std::nullopt;
}

std::uint8_t fake_service::mount(std::uint32_t index, std::uint32_t sequence, std::uint32_t owner_uid, bool mount)
{
    drv::mount_record m{sequence, owner_uid, index, static_cast<std::uint8_t>(mount), u'X', 1, 0, u"QMFS"};
    auto out = ctl(drv::CTL_MOUNT_DRIVE, drv::encode(m), drv::ctl_reply_size);
    auto r = out ? drv::decode_ctl_reply(*out) : std::nullopt;
    // Any failure along the way reads as result 0.
    return r ? r->result : 0;
}

std::uint8_t fake_service::write_protect(std::uint32_t index, bool on)
{
    auto out = ctl(drv::CTL_SET_WRITE_PROTECT, drv::encode(drv::write_protect_request{index, on}), drv::ctl_reply_size);
    auto r = out ? drv::decode_ctl_reply(*out) : std::nullopt;
    return r ? r->result : 0;
}

bool fake_service::connect_pipe()
{
    std::error_code ec;
    pipe_ = platform::message_pipe::connect(*platform::paths::pipe_path(qmfs::drive_pipe_name), ec);
    // Neither serving thread starts unless the drive pipe connects.
    if (!pipe_.valid())
        return false;
    thread_ = std::thread([this] { serve(); });
    sender_ = std::thread([this] { send_due(); });
    return true;
}

void fake_service::close_pipe()
{
    // shutdown wakes serve from its blocking read so the join can finish; the descriptor is closed
    // only after that, while serve can no longer use it.
    if (pipe_.valid())
        ::shutdown(pipe_.fd(), SHUT_RDWR);
    if (thread_.joinable())
        thread_.join();
    pipe_.close();
}

std::optional<std::uint8_t> fake_service::wait_ack(std::uint32_t sequence, int timeout_ms)
{
    std::unique_lock lock(mu_);
    // answer files each mount ack's result under the handle field of its header, which is the key
    // waited on here; cv_ is notified after every request answer handles.
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return acks_.contains(sequence); }))
        return std::nullopt;
    return acks_[sequence];
}

bool fake_service::wait_gone(std::uint32_t index, int timeout_ms)
{
    std::unique_lock lock(mu_);
    // gone_ gains a drive index for each dismount request the driver sends.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
        [&] { return std::find(gone_.begin(), gone_.end(), index) != gone_.end(); });
}

// ---- the tree -------------------------------------------------------------------------------------

void fake_service::put_file(const std::u16string& path, const std::string& data)
{
    std::lock_guard lock(mu_);
    // Replaces whatever node sits at the path, folder or file, without checking that a parent
    // exists.
    tree_[path] = node{false, data};
}

void fake_service::set_made_time(std::int64_t unix_seconds)
{
    std::lock_guard lock(mu_);
    made_time_ = unix_seconds;
}

void fake_service::set_mtime(const std::u16string& path, std::int64_t unix_seconds)
{
    std::lock_guard lock(mu_);
    // A path not yet in the tree gets a default node here.
    tree_[path].mtime = unix_seconds;
}

void fake_service::put_folder(const std::u16string& path)
{
    std::lock_guard lock(mu_);
    tree_[path] = node{true, {}};
}

std::optional<std::string> fake_service::file(const std::u16string& path)
{
    std::lock_guard lock(mu_);
    auto it = tree_.find(path);
    if (it == tree_.end() || it->second.folder)
        return std::nullopt;
    return it->second.data;
}

void fake_service::remove(const std::u16string& path)
{
    std::lock_guard lock(mu_);
    tree_.erase(path);
}

bool fake_service::exists(const std::u16string& path)
{
    std::lock_guard lock(mu_);
    return tree_.contains(path);
}

void fake_service::short_reads(const std::u16string& path, std::uint32_t bytes)
{
    std::lock_guard lock(mu_);
    // Each later read of the path comes back that many bytes shorter than the file would give.
    short_reads_[path] = bytes;
}

void fake_service::refuse_writes(const std::u16string& path)
{
    std::lock_guard lock(mu_);
    refused_writes_.insert(path);
}

void fake_service::refuse_syncs(const std::u16string& path)
{
    std::lock_guard lock(mu_);
    refused_syncs_.insert(path);
}

void fake_service::stall_reads(const std::u16string& path)
{
    std::lock_guard lock(mu_);
    // One path at a time: reads of it are logged but never answered.
    stalled_ = path;
}

std::size_t fake_service::open_handles()
{
    std::lock_guard lock(mu_);
    return handles_.size();
}

std::uint32_t fake_service::handle_of(const std::u16string& path)
{
    std::lock_guard lock(mu_);
    for (const auto& [h, p] : handles_)
        if (p == path)
            return h;
    // 0 when no open handle names the path.
    return 0;
}

std::uint8_t fake_service::notify(std::uint32_t index, std::uint32_t handle)
{
    auto out = ctl(drv::CTL_NOTIFY, drv::encode(drv::notify_request{index, handle}), drv::ctl_reply_size);
    auto r = out ? drv::decode_ctl_reply(*out) : std::nullopt;
    return r ? r->result : 0;
}

std::vector<logged_request> fake_service::requests()
{
    std::lock_guard lock(mu_);
    return log_;
}

void fake_service::clear_requests()
{
    std::lock_guard lock(mu_);
    log_.clear();
}

std::u16string fake_service::parent_of(const std::u16string& path)
{
    const auto cut = path.rfind(u'\\');
    // A top-level path such as "\a" cuts at 0 and gets the root; "\a\b" gets "\a".
    return cut == 0 ? u"\\" : path.substr(0, cut);
}

bool fake_service::has_children(const std::u16string& path)
{
    // Takes no lock of its own; set_info reaches it with mu_ already held by answer.
    for (const auto& [p, n] : tree_)
        if (starts_with_folder(p, path))
            return true;
    return false;
}

// ---- requests -------------------------------------------------------------------------------------

void fake_service::delay_answers(std::chrono::milliseconds delay)
{
    std::lock_guard lock(pending_mu_);
    // A nonzero delay sends every later answer through the queue.
    delay_ = delay;
}

void fake_service::hold_answers(drv::request_kind kind)
{
    std::lock_guard lock(pending_mu_);
    // Only one kind is held at a time; its answers queued from now on wait for release_answers.
    held_kind_ = kind;
}

void fake_service::release_answers()
{
    {
        std::lock_guard lock(pending_mu_);
        held_kind_.reset();
        // Every queued entry is released, not only those of the last held kind, and they then go
        // out in due order.
        for (auto& p : pending_)
            p.held = false;
    }
    pending_cv_.notify_all();
}

std::size_t fake_service::pending_answers()
{
    std::lock_guard lock(pending_mu_);
    return pending_.size();
}

void fake_service::serve()
{
    for (;;) {
        auto msg = qmfs::read_message(pipe_);
        if (!msg)
            return;
        // Messages shorter than a header are dropped unanswered.
        if (msg->size() < drv::request_header_size)
            continue;
        const auto kind = drv::decode_request_header(*msg)->kind;
        drv::byte_vector reply = answer(*msg);
        // An empty reply means nothing is sent: stalled reads, releases, undecodable requests,
        // failed cache writes and kinds answer does not handle.
        if (reply.empty())
            continue;
        // A reply carrying the cache file goes back on the drive pipe itself, wrapped as a
        // CTL_REPLY call with the descriptor attached, bypassing the delay queue; mu_ guards
        // cache_file_ and the count.
        if (send_fd_) {
            // Only the drive pipe carries descriptors.
            send_fd_ = false;
            const auto call = drv::encode(drv::ctl_call{drv::CTL_REPLY, 0, reply});
            const std::span<const std::uint8_t> parts[] = {call};
            std::lock_guard lock(mu_);
            if (pipe_.write_with_fd(parts, cache_file_.get(), true).status == platform::pipe_status::ok)
                ++fds_sent_;
            continue;
        }
        {
            std::lock_guard lock(pending_mu_);
            const bool held = held_kind_ == kind;
            // Once anything is queued every later answer queues too, so answers already waiting
            // are not overtaken on the direct path.
            if (held || delay_.count() > 0 || !pending_.empty()) {
                pending_.push_back({std::chrono::steady_clock::now() + delay_, held, std::move(reply)});
                pending_cv_.notify_all();
                continue;
            }
        }
        send_reply(reply);
    }
}

// Sends each answer once it is due and not held, earliest first.
void fake_service::send_due()
{
    std::unique_lock lock(pending_mu_);
    for (;;) {
        // Picks the unheld entry due first; the strict comparison keeps the earlier queue position
        // on a tie.
        auto next = pending_.end();
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
            if (!it->held && (next == pending_.end() || it->due < next->due))
                next = it;
        // Checked after the scan but before any send, so nothing more goes out once destruction
        // begins.
        if (stopping_)
            return;
        if (next == pending_.end()) {
            pending_cv_.wait(lock);
            continue;
        }
        if (next->due > std::chrono::steady_clock::now()) {
            // Wakes at the due time, or earlier on any notify, and rescans, since an earlier entry
            // or a release may have arrived meanwhile.
            pending_cv_.wait_until(lock, next->due);
            continue;
        }
        drv::byte_vector reply = std::move(next->reply);
        pending_.erase(next);
        // The lock is dropped during the write so serve can queue and tests can hold or release
        // answers meanwhile; the erased entry is not touched again.
        lock.unlock();
        send_reply(reply);
        lock.lock();
    }
}

void fake_service::send_reply(const drv::byte_vector& reply)
{
    // Every answer not carrying a descriptor reaches the driver as a CTL_REPLY call on replies_.
    replies_.write(drv::encode(drv::ctl_call{drv::CTL_REPLY, 0, reply}));
}

drv::byte_vector fake_service::answer(drv::byte_span msg)
{
    const auto h = drv::decode_request_header(msg);
    const drv::reply_header rh{h->kind, 0, h->request_id};
    // mu_ is held for the whole request, so tests see the tree, the handles and the log change
    // together.
    std::lock_guard lock(mu_);
    logged_request entry{h->kind, h->drive_index, h->handle};
    auto path_of = [&](std::uint32_t handle) -> const std::u16string* {
        auto it = handles_.find(handle);
        return it == handles_.end() ? nullptr : &it->second;
    };
    drv::byte_vector out;
    switch (h->kind) {
    case drv::request_kind::create: {
        auto q = drv::decode_create_request(msg);
        if (!q)
            return {};
        entry.options = q->options;
        entry.access = q->access;
        entry.disp = q->disp;
        entry.name = q->name;
        out = open(*q);
        break;
    }
    case drv::request_kind::read: {
        auto q = drv::decode_read_request(msg);
        if (!q)
            return {};
        entry.offset = q->offset;
        entry.length = q->length;
        std::string data;
        // An unknown handle or a path removed since open leaves data empty, as does an offset at
        // or past the end.
        if (const auto* p = path_of(q->h.handle); p && tree_.contains(*p)) {
            if (*p == stalled_) {
                log_.push_back(entry);
                return {};
            }
            const std::string& all = tree_[*p].data;
            if (q->offset < all.size())
                data = all.substr(q->offset, q->length);
            if (auto s = short_reads_.find(*p); s != short_reads_.end())
                data.resize(data.size() > s->second ? data.size() - s->second : 0);
        }
        entry.mapped = q->mapped;
        entry.store = q->store;
        // Mapped answers need the cache file and at least two bytes; anything else falls through
        // to an inline read reply.
        if (q->mapped && cache_file_ && data.size() >= 2) {
            // The second half first, a gap, then the first half.
            const std::size_t half = data.size() / 2;
            const std::uint64_t second = cache_end_;
            const std::uint64_t first = second + (data.size() - half) + 4096;
            cache_end_ = first + half + 4096;
            if (::pwrite(cache_file_.get(), data.data() + half, data.size() - half, static_cast<off_t>(second)) !=
                    static_cast<ssize_t>(data.size() - half) ||
                ::pwrite(cache_file_.get(), data.data(), half, static_cast<off_t>(first)) != static_cast<ssize_t>(half))
                return {};
            drv::mapped_read_reply m{rh, fake_store, ++next_pin_, static_cast<std::uint32_t>(data.size()), {}};
            // Extents are listed in data order, first half then second, the reverse of their order
            // in the file.
            m.extents = {{first, static_cast<std::uint32_t>(half)}, {second, static_cast<std::uint32_t>(data.size() - half)}};
            entry.pin = m.pin;
            // The descriptor travels only when the read names a store other than fake_store.
            send_fd_ = q->store != fake_store;
            out = drv::encode(m);
            break;
        }
        entry.data_bytes = data.size();
        out = drv::encode(drv::read_reply{rh, platform::as_bytes(data)});
        break;
    }
    case drv::request_kind::write: {
        auto q = drv::decode_write_request(msg);
        if (!q)
            return {};
        entry.offset = q->offset;
        entry.length = static_cast<std::uint32_t>(q->data.size());
        std::uint32_t result = 0;
        // An unknown handle, an empty write or a refused path answers 0 and changes nothing.
        if (const auto* p = path_of(q->h.handle); p && !q->data.empty() && !refused_writes_.contains(*p)) {
            std::string& all = tree_[*p].data;
            if (all.size() < q->offset + q->data.size())
                all.resize(q->offset + q->data.size());
            std::copy(q->data.begin(), q->data.end(), all.begin() + static_cast<std::ptrdiff_t>(q->offset));
            result = entry.length;
        }
        out = drv::encode(drv::result_reply{rh, result});
        break;
    }
    case drv::request_kind::query: {
        auto q = drv::decode_query_request(msg);
        if (!q)
            return {};
        out = list(*q);
        break;
    }
    case drv::request_kind::set_info: {
        auto q = drv::decode_set_info_request(msg);
        if (!q)
            return {};
        entry.info_class = q->info_class;
        entry.offset = q->new_size;
        entry.name = q->new_name;
        out = set_info(*q);
        break;
    }
    case drv::request_kind::volume_info: {
        auto q = drv::decode_volume_info_request(msg);
        entry.info_class = q ? q->info_class : 0;
        drv::volume_info_reply v{rh};
        // Only the full-size class gets figures; any other class gets an empty reply, encoded for
        // the class asked.
        if (q && q->info_class == drv::volume_full_size)
            v = drv::volume_info_reply{rh, 1000, 400, 300, 8, 512, 1, {}};
        out = drv::encode(v, entry.info_class);
        break;
    }
    case drv::request_kind::close:
        handles_.erase(h->handle);
        out = drv::encode_reply_header_only(rh);
        break;
    case drv::request_kind::cleanup: {
        auto q = drv::decode_cleanup_request(msg);
        entry.write_side = q ? q->write_side : 0;
        entry.close = q ? q->close : 0;
        // Cleanup drops the handle only when its close flag is set, and answers 1 either way.
        if (entry.close != 0)
            handles_.erase(h->handle);
        out = drv::encode(drv::result_reply{rh, 1});
        break;
    }
    case drv::request_kind::mount_ack: {
        auto q = drv::decode_mount_ack(msg);
        entry.result = q ? q->result : 0;
        // The ack's result is kept under its header handle for wait_ack.
        acks_[h->handle] = entry.result;
        out = drv::encode_reply_header_only({h->kind, h->drive_index, h->request_id});
        break;
    }
    case drv::request_kind::release:
        // Releases are logged with their pins, and out stays empty so serve sends nothing back.
        if (auto q = drv::decode_release_request(msg))
            entry.pins = q->pins;
        break;
    case drv::request_kind::dismount:
        gone_.push_back(h->drive_index);
        out = drv::encode_reply_header_only({h->kind, h->drive_index, h->request_id});
        break;
    default:
        break;
    }
    log_.push_back(entry);
    cv_.notify_all();
    return out;
}

// The open rules of the cached tree, reduced to what a flat map can show.
drv::byte_vector fake_service::open(const drv::create_request& q)
{
    drv::create_reply r{{drv::request_kind::create, 0, q.h.request_id}};
    // An empty name opens the root.
    std::u16string path = q.name.empty() ? u"\\" : q.name;
    if (path.size() > 1 && path.back() == u'\\')
        return drv::encode(r); // bad path
    auto it = tree_.find(path);
    const auto parent = tree_.find(parent_of(path));
    using drv::disposition;
    if (it == tree_.end()) {
        // Creating needs an existing folder parent and a disposition other than open or overwrite;
        // otherwise the answer is not_found.
        if (parent == tree_.end() || !parent->second.folder || q.disp == disposition::open
            || q.disp == disposition::overwrite) {
            r.status = drv::open_status::not_found;
            return drv::encode(r);
        }
        // The new node is a folder only when options equal open_directory_only exactly; it and its
        // parent take made_time_ as their time.
        it = tree_.emplace(path, node{q.options == drv::open_directory_only, {}, made_time_}).first;
        parent->second.mtime = made_time_;
        r.information = static_cast<std::uint32_t>(drv::open_information::created);
    } else if (q.disp == disposition::create_new) {
        r.status = drv::open_status::exists;
        r.information = 1;
        return drv::encode(r);
    } else if (it->second.folder && (q.options & drv::open_file_only)) {
        r.status = drv::open_status::is_folder;
        return drv::encode(r);
    } else if (!it->second.folder && (q.options & drv::open_directory_only)) {
        r.status = drv::open_status::is_file;
        return drv::encode(r);
    } else {
        r.information = static_cast<std::uint32_t>(drv::open_information::opened);
    }
    r.status = drv::open_status::done;
    r.is_folder = it->second.folder;
    r.size = it->second.folder ? 0 : it->second.data.size();
    // Every successful open gets a new handle mapped to its path; close, or cleanup with its close
    // flag, drops it.
    r.handle = next_handle_++;
    r.mtime = drv::time64_to_filetime(it->second.mtime);
    r.ctime = r.mtime;
    r.atime = -1;
    handles_[r.handle] = path;
    return drv::encode(r);
}

drv::byte_vector fake_service::set_info(const drv::set_info_request& q)
{
    drv::set_info_reply r{{drv::request_kind::set_info, 0, q.h.request_id}};
    auto h = handles_.find(q.h.handle);
    // An unknown handle or a removed path answers with the reply left at its defaults.
    if (h == handles_.end() || !tree_.contains(h->second))
        return drv::encode(r);
    const std::u16string path = h->second;
    switch (q.info_class) {
    case drv::set_info_delete:
        // Clearing the flag succeeds, as does deleting a file or an empty folder; a folder with
        // children is kept and the result stays unset.
        if (q.delete_flag == 0 || !tree_[path].folder || !has_children(path)) {
            if (q.delete_flag)
                tree_.erase(path);
            r.result = 1;
        }
        break;
    case drv::set_info_size:
        // Size changes on folders are left unanswered in result.
        if (!tree_[path].folder) {
            tree_[path].data.resize(q.new_size);
            r.result = 1;
        }
        break;
    case drv::set_info_rename: {
        auto folder = handles_.find(q.target_folder);
        // Renames need the target folder open by handle and the same drive on both sides.
        if (folder == handles_.end() || q.target_drive != q.h.drive_index)
            break;
        const std::u16string target = join(folder->second, q.new_name);
        // An existing target other than the path itself refuses the rename unless replace is set,
        // and a folder target is never replaced.
        if (auto t = tree_.find(target); t != tree_.end() && target != path) {
            if (!q.replace) {
                r.refused = drv::rename_refused_exists;
                break;
            }
            if (t->second.folder) {
                r.refused = drv::rename_refused_folder;
                break;
            }
            tree_.erase(t);
            r.replaced = 1;
        }
        std::map<std::u16string, node> moved;
        // The path and everything under it move to the target prefix, so renaming "\a" to "\b"
        // turns "\a\x" into "\b\x"; the new keys are gathered apart and merged after, so the loop
        // never meets a key it has already moved.
        for (auto it = tree_.begin(); it != tree_.end();) {
            if (it->first == path || starts_with_folder(it->first, path)) {
                moved[target + it->first.substr(path.size())] = it->second;
                it = tree_.erase(it);
            } else {
                ++it;
            }
        }
        tree_.merge(moved);
        // Open handles under the old path follow it, so later requests on them find their nodes.
        for (auto& [id, p] : handles_)
            if (p == path || starts_with_folder(p, path))
                p = target + p.substr(path.size());
        // Tells the driver whether the node left its parent folder.
        r.folder_differs = parent_of(path) != folder->second;
        r.result = 1;
        break;
    }
    case drv::set_info_flush:
        // Flushes fail only for paths in refused_syncs_.
        r.result = refused_syncs_.contains(path) ? 0 : 1;
        break;
    default:
        // Any other class succeeds without changing the tree.
        r.result = 1;
        break;
    }
    return drv::encode(r);
}

drv::byte_vector fake_service::list(const drv::query_request& q)
{
    drv::query_reply r{{drv::request_kind::query, 0, q.h.request_id}};
    auto h = handles_.find(q.h.handle);
    // Only a handle on a folder that still exists lists anything; any other gets an empty listing.
    if (h != handles_.end() && tree_.contains(h->second) && tree_[h->second].folder) {
        for (const auto& [p, n] : tree_) {
            // The parent check keeps direct children only: "\a\b\c" lies under "\a" but is skipped
            // when listing "\a".
            if (!starts_with_folder(p, h->second) || parent_of(p) != h->second)
                continue;
            drv::dir_entry e;
            e.is_folder = n.folder;
            e.size = n.data.size();
            e.name = p.substr(p.rfind(u'\\') + 1);
            e.mtime = drv::time64_to_filetime(n.mtime); // as the open replies say
            e.ctime = e.mtime;
            r.entries.push_back(e);
        }
    }
    return drv::encode(r);
}

} // namespace qmfs_test

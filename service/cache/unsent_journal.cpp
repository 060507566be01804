/*
 * Keeps an append-only journal of the files a drive still owes the server: a drive record opens
 * it, then each put record gives one key's whole file state and each drop record ends one. Records
 * are built by the encode functions and framed with their length and CRC-32. The writer mirrors
 * the standing state in files_ and each key's put-record size in sizes_, so live_ tracks what a
 * rewrite would hold and compact_if_due rewrites once written_ reaches 1 MiB and four times live_.
 * Public methods take lock_, and append and compact_if_due rely on it being held; read replays a
 * file up to its first bad frame.
 */
#include "service/cache/unsent_journal.hpp"

#include "platform/bytes.hpp"
#include "service/cache/cache_types.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>

namespace filesys {

namespace {

constexpr std::uint32_t magic = 0x4A554D51; // "QMUJ"
constexpr std::uint32_t version = 1;
constexpr std::uint8_t kind_drive = 1;
constexpr std::uint8_t kind_put = 2;
constexpr std::uint8_t kind_drop = 3;
constexpr std::size_t frame_head = 8;
// A journal is written anew once it is this long and four times what still stands.
constexpr std::uint64_t compact_from = 1u << 20;

std::uint32_t checksum(const std::uint8_t* data, std::size_t n)
{
    // Uses zlib's CRC-32 with its standard initial value; the frame stores the result beside the
    // payload length.
    return static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), data, static_cast<uInt>(n)));
}

void put_text(platform::byte_writer& w, const std::string& s)
{
    // Text is a u32 byte count followed by the raw bytes, with no terminator.
    w.u32(static_cast<std::uint32_t>(s.size()));
    w.bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

std::string get_text(platform::byte_reader& r)
{
    const std::uint32_t n = r.u32();
    // A length above max_text_bytes marks the reader failed and returns empty, so the record is
    // rejected rather than read as a huge string.
    if (n > unsent_journal::max_text_bytes) {
        r.fail();
        return {};
    }
    auto b = r.bytes(n);
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void put_wide(platform::byte_writer& w, const std::u16string& s)
{
    w.u32(static_cast<std::uint32_t>(s.size()));
    w.utf16(s);
}

std::u16string get_wide(platform::byte_reader& r)
{
    const std::uint32_t n = r.u32();
    // The count is in UTF-16 units of two bytes each, so halving the bound keeps the text within
    // max_text_bytes.
    if (n > unsent_journal::max_text_bytes / 2) {
        r.fail();
        return {};
    }
    return r.utf16(n);
}

bool write_all(int fd, const std::uint8_t* data, std::size_t n)
{
    // Loops over short writes and retries when interrupted; a write of zero bytes counts as
    // failure so the loop cannot spin forever.
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool sync_folder_of(const std::string& path)
{
    // A bare file name has an empty parent, which is taken as the current folder; syncing the
    // folder makes the file's name entry durable, not just its data.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    platform::unique_fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && ::fsync(dir.get()) == 0;
}

platform::unique_fd make_new(const std::string& path)
{
    ::unlink(path.c_str());
    // Any old file is removed first so that O_EXCL creates a fresh one; O_NOFOLLOW refuses a
    // symbolic link at the path, and mode 0600 keeps the file to its owner.
    return platform::unique_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
}

std::optional<unsent_drive> decode_drive(platform::byte_reader& r)
{
    unsent_drive d;
    // The magic and version sit just after the kind byte, and the whole payload must be used up
    // for the record to count.
    if (r.u32() != magic || r.u32() != version)
        return std::nullopt;
    d.drive = get_text(r);
    d.owner = r.u32();
    d.site = get_wide(r);
    if (!r.ok() || r.remaining() != 0)
        return std::nullopt;
    return d;
}

bool decode_put(platform::byte_reader& r, std::uint64_t& key, unsent_file& f)
{
    key = r.u64();
    f.path = get_text(r);
    f.size = r.u64();
    f.base.exists = r.u8() != 0;
    f.base.size = r.u64();
    f.base.mtime = r.i64();
    const std::uint32_t runs = r.u32();
    // Each run takes eight bytes, so a run count above remaining/8 cannot be real and is rejected
    // before any looping.
    if (!r.ok() || f.size > cache_max_file_size || runs > r.remaining() / 8)
        return false;
    // One entry per piece, rounded up: a size of 2.5 blocks gives 3 pieces, and a size of 0 gives
    // none.
    const std::uint64_t pieces = (f.size + cache_block_size - 1) / cache_block_size;
    f.blocks.reserve(static_cast<std::size_t>(pieces));
    for (std::uint32_t i = 0; i < runs; ++i) {
        const std::uint32_t count = r.u32();
        const std::int32_t first = r.i32();
        // A run may not add more entries than pieces remain, and a first value below hole is no
        // known marker.
        if (!r.ok() || count > pieces - f.blocks.size() || first < unsent_file::hole)
            return false;
        for (std::uint32_t k = 0; k < count; ++k)
            f.blocks.push_back(first >= 0 ? static_cast<std::int32_t>(first + static_cast<std::int64_t>(k)) : first);
        if (first >= 0 && static_cast<std::int64_t>(first) + count > INT32_MAX)
            return false;
    }
    // The record is whole only when nothing trails the runs and they cover every piece exactly.
    return r.remaining() == 0 && f.blocks.size() == pieces;
}

} // namespace

unsent_journal::~unsent_journal() = default;

std::vector<std::uint8_t> unsent_journal::frame(const std::vector<std::uint8_t>& payload)
{
    platform::byte_writer w;
    w.u32(static_cast<std::uint32_t>(payload.size()));
    w.u32(checksum(payload.data(), payload.size()));
    w.bytes(payload);
    return w.take();
}

std::vector<std::uint8_t> unsent_journal::encode_drive(const unsent_drive& drive)
{
    platform::byte_writer w;
    w.u8(kind_drive);
    w.u32(magic);
    w.u32(version);
    put_text(w, drive.drive);
    w.u32(drive.owner);
    put_wide(w, drive.site);
    return frame(w.take());
}

std::vector<std::uint8_t> unsent_journal::encode_put(std::uint64_t key, const unsent_file& file)
{
    platform::byte_writer w;
    w.u8(kind_put);
    w.u64(key);
    put_text(w, file.path);
    w.u64(file.size);
    w.u8(file.base.exists ? 1 : 0);
    w.u64(file.base.size);
    w.i64(file.base.mtime);
    // Runs of pieces: consecutive blocks of the cache file, or holes, or absent pieces.
    const std::size_t runs_at = w.size();
    // The run count is not known until the blocks are walked, so a zero is written here and
    // patched afterwards.
    w.u32(0);
    std::uint32_t runs = 0;
    for (std::size_t p = 0; p < file.blocks.size();) {
        const std::int32_t first = file.blocks[p];
        std::size_t q = p + 1;
        // Extends the run while blocks keep counting up from first or a negative marker repeats:
        // {7, 8, 9, -1, -1, 4} becomes (3, 7), (2, -1), (1, 4).
        while (q < file.blocks.size() &&
               file.blocks[q] == (first >= 0 ? first + static_cast<std::int32_t>(q - p) : first))
            ++q;
        w.u32(static_cast<std::uint32_t>(q - p));
        w.i32(first);
        ++runs;
        p = q;
    }
    w.patch_u32(runs_at, runs);
    return frame(w.take());
}

std::vector<std::uint8_t> unsent_journal::encode_drop(std::uint64_t key)
{
    platform::byte_writer w;
    w.u8(kind_drop);
    w.u64(key);
    return frame(w.take());
}

bool unsent_journal::create(const std::string& path, const unsent_drive& drive)
{
    // State is reset before the file is opened, so after a failure is_open is false and put and
    // drop do nothing.
    std::lock_guard guard(lock_);
    fd_ = make_new(path);
    path_ = path;
    drive_ = drive;
    files_.clear();
    sizes_.clear();
    synced_name_ = false;
    written_ = live_ = 0;
    if (!fd_)
        return false;
    const auto head = encode_drive(drive);
    if (!write_all(fd_.get(), head.data(), head.size())) {
        // A file without its drive record would be rejected by read, so the partial file is closed
        // and deleted.
        fd_.reset();
        ::unlink(path.c_str());
        return false;
    }
    // The drive record always stands, so its size starts both counts.
    written_ = live_ = head.size();
    return true;
}

bool unsent_journal::is_open() const
{
    std::lock_guard guard(lock_);
    return static_cast<bool>(fd_);
}

bool unsent_journal::append(const std::vector<std::uint8_t>& record)
{
    // Caller holds lock_; written_ grows only by records wholly written, so it stays the offset a
    // truncation returns to.
    if (!fd_)
        return false;
    if (!write_all(fd_.get(), record.data(), record.size())) {
        // A part written would end the reading there: the records after it must not count on it.
        if (::ftruncate(fd_.get(), static_cast<off_t>(written_)) != 0)
            fd_.reset();
        return false;
    }
    written_ += record.size();
    return true;
}

bool unsent_journal::put(std::uint64_t key, const unsent_file& file)
{
    std::lock_guard guard(lock_);
    if (!fd_)
        return false;
    auto it = files_.find(key);
    // An unchanged state writes nothing, so repeated puts of the same state do not grow the
    // journal.
    if (it != files_.end() && it->second == file)
        return true;
    const auto record = encode_put(key, file);
    if (!append(record))
        return false;
    auto& sized = sizes_[key];
    // A new key's size entry starts at 0, so live_ grows by the whole record; a replacement swaps
    // old size for new, 100 to 120 adding 20, and when the new record is shorter the unsigned wrap
    // still gives the right sum.
    live_ += record.size() - sized;
    sized = record.size();
    // Memory changes only after the record is written, so files_ matches what read would return.
    files_[key] = file;
    compact_if_due();
    return true;
}

std::optional<unsent_file> unsent_journal::recorded(std::uint64_t key) const
{
    std::lock_guard guard(lock_);
    auto it = files_.find(key);
    if (it == files_.end())
        return std::nullopt;
    return it->second;
}

void unsent_journal::drop(std::uint64_t key)
{
    std::lock_guard guard(lock_);
    // A closed journal or a key with nothing recorded writes nothing.
    if (!fd_ || files_.erase(key) == 0)
        return;
    // The key's put record stops counting as live; the drop record is not counted either, since a
    // rewrite leaves out both.
    live_ -= sizes_[key];
    sizes_.erase(key);
    append(encode_drop(key));
    compact_if_due();
}

void unsent_journal::compact_if_due()
{
    // Example: 1.2 MiB written with 0.25 MiB live gives 1.2 ≥ 4 × 0.25, so the journal is
    // rewritten; below 1 MiB written it never is.
    if (written_ < compact_from || written_ < 4 * live_)
        return;
    const std::string fresh = path_ + ".new";
    platform::unique_fd fd = make_new(fresh);
    // The rewrite holds the drive record and one put per standing file, with no drop records.
    std::vector<std::uint8_t> all = encode_drive(drive_);
    for (const auto& [key, file] : files_) {
        const auto record = encode_put(key, file);
        all.insert(all.end(), record.begin(), record.end());
    }
    // The old journal stands until the new one is whole on the disk.
    if (!fd || !write_all(fd.get(), all.data(), all.size()) || ::fsync(fd.get()) != 0 ||
        ::rename(fresh.c_str(), path_.c_str()) != 0) {
        ::unlink(fresh.c_str());
        // The counters stay as they were, so the next put or drop tries the rewrite again.
        return;
    }
    // The folder is synced so the new name survives a crash, and the new descriptor then takes
    // over from the old one, whose file the rename took out of the folder.
    sync_folder_of(path_);
    fd_ = std::move(fd);
    written_ = live_ = all.size();
}

bool unsent_journal::sync()
{
    std::lock_guard guard(lock_);
    if (!fd_)
        return false;
    // fdatasync makes the records durable; the folder entry needs syncing only once, which
    // synced_name_ remembers, retrying on later calls until it succeeds.
    if (::fdatasync(fd_.get()) != 0)
        return false;
    if (!synced_name_)
        synced_name_ = sync_folder_of(path_);
    return synced_name_;
}

void unsent_journal::remove()
{
    std::lock_guard guard(lock_);
    if (!fd_)
        return;
    fd_.reset();
    ::unlink(path_.c_str());
    files_.clear();
    sizes_.clear();
}

std::optional<unsent_journal::contents> unsent_journal::read(const std::string& path)
{
    // O_NOFOLLOW and the regular-file check refuse links and special files at the path.
    platform::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::optional<contents> out;
    std::vector<std::uint8_t> head(frame_head);
    std::vector<std::uint8_t> payload;
    for (;;) {
        // A short frame head, a clean end of file included, ends the reading.
        if (::read(fd.get(), head.data(), frame_head) != static_cast<ssize_t>(frame_head))
            break;
        platform::byte_reader h(head);
        const std::uint32_t length = h.u32();
        const std::uint32_t sum = h.u32();
        // A zero length could not hold the kind byte, and the upper bound caps the buffer
        // allocated for one record.
        if (length == 0 || length > max_record_bytes)
            break;
        payload.resize(length);
        std::size_t got = 0;
        while (got < length) {
            const ssize_t n = ::read(fd.get(), payload.data() + got, length - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        // A record cut short or with a wrong CRC ends the reading, and what came before it stands.
        if (got != length || checksum(payload.data(), length) != sum)
            break;
        platform::byte_reader r(std::span<const std::uint8_t>(payload.data() + 1, length - 1));
        const std::uint8_t kind = payload[0];
        if (!out) {
            // The first record names the drive; without it the file is no journal.
            auto drive = kind == kind_drive ? decode_drive(r) : std::nullopt;
            if (!drive)
                return std::nullopt;
            out.emplace();
            out->drive = std::move(*drive);
            continue;
        }
        if (kind == kind_put) {
            std::uint64_t key = 0;
            unsent_file f;
            if (!decode_put(r, key, f))
                break;
            // A put for a key already held still replaces it, but a new key beyond max_files ends
            // the reading.
            if (out->files.size() >= max_files && !out->files.contains(key))
                break;
            out->files[key] = std::move(f);
        } else if (kind == kind_drop) {
            const std::uint64_t key = r.u64();
            if (!r.ok() || r.remaining() != 0)
                break;
            // Dropping a key that is not present changes nothing.
            out->files.erase(key);
        } else {
            // An unknown kind ends the reading like a damaged record.
            break;
        }
    }
    // out is still empty when no drive record was read, as for an empty file, which gives nullopt.
    return out;
}

} // namespace filesys

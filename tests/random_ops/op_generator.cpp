#include "tests/random_ops/op_generator.hpp"

#include <algorithm>
#include <array>

namespace random_ops {

namespace {

// Few names, so that creates, renames and deletes keep meeting each other; one with a space, a
// percent sign and a non-ASCII letter, which must survive every escaping on the way to the server,
// and dot names, which listings hide unless asked (as the temporary files of rsync and editors).
constexpr std::array file_names { "f0", "f1", "f2", "f3", "f4", "n 5%\xc3\xbc.txt", ".f6" };
constexpr std::array folder_names { "d0", "d1", "d2", ".d3" };
// Permission bits a chmod step sets (the checker runs as root, whom none of them keeps out).
constexpr std::array modes { 0600u, 0644u, 0640u, 0700u, 0755u, 0750u, 0444u, 0711u };
// Times a set-times step sets: long past, so a time that stood after a later change would show.
constexpr std::int64_t earliest_time = 978307200;  // 2001-01-01
constexpr std::int64_t latest_time = 1735689600;   // 2025-01-01
constexpr int max_depth = 3;
// Past this size writes stay inside the file, so a run's volume stays bounded.
constexpr std::uint64_t grow_limit = 3u << 20;
constexpr std::uint64_t block = 64u << 10;

}  // namespace

op_generator::op_generator(std::uint64_t seed, std::filesystem::path reference, bool replace_folders, bool dot_names)
    : gen_(seed), reference_(std::move(reference)), replace_folders_(replace_folders)
{
    for (const char* n : file_names)
        if (dot_names || n[0] != '.') file_names_.emplace_back(n);
    for (const char* n : folder_names)
        if (dot_names || n[0] != '.') folder_names_.emplace_back(n);
}

bool op_generator::chance(int percent) { return between(0, 99) < static_cast<std::uint64_t>(percent); }

std::uint64_t op_generator::between(std::uint64_t lo, std::uint64_t hi)
{
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(gen_);
}

void op_generator::scan()
{
    entries_.clear();
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(reference_); it != fs::recursive_directory_iterator(); ++it) {
        bool folder = it->is_directory();
        entries_.push_back({ fs::relative(it->path(), reference_).string(), folder,
                             folder ? 0 : static_cast<std::uint64_t>(it->file_size()), it.depth() + 1 });
    }
    // The iterator's order is the file system's; the stream must not depend on it.
    std::sort(entries_.begin(), entries_.end(), [](const entry& a, const entry& b) { return a.path < b.path; });
}

const op_generator::entry* op_generator::pick_kind(bool folder)
{
    std::vector<const entry*> of_kind;
    for (const auto& e : entries_)
        if (e.folder == folder) of_kind.push_back(&e);
    return of_kind.empty() ? nullptr : pick(of_kind);
}

// Any path at all: an existing entry, or a name that may not exist under a parent that may not
// exist or may be a file.
std::string op_generator::any_path()
{
    if (!entries_.empty() && chance(60)) return pick(entries_).path;
    std::string parent = entries_.empty() ? "" : pick(entries_).path;
    std::string name = chance(50) ? pick(file_names_) : pick(folder_names_);
    return chance(50) || parent.empty() ? name : parent + "/" + name;
}

// A name from the pool under the root or an existing folder not too deep; it may be taken.
std::string op_generator::new_name(bool folder)
{
    std::vector<std::string> parents { "" };
    for (const auto& e : entries_)
        if (e.folder && e.depth < max_depth) parents.push_back(e.path);
    const std::string& parent = pick(parents);
    std::string name = folder ? pick(folder_names_) : pick(file_names_);
    return parent.empty() ? name : parent + "/" + name;
}

std::uint64_t op_generator::write_offset(std::uint64_t size)
{
    if (size >= grow_limit) return between(0, size - 1);
    auto roll = between(0, 99);
    if (roll < 20) return 0;
    if (roll < 50) return between(0, size);
    if (roll < 70) return size;                           // append
    if (roll < 85) return size + between(1, 128u << 10);  // leaves a hole
    return between(1, size / block + 1) * block - between(1, 300);  // across a block edge
}

std::uint64_t op_generator::write_length()
{
    auto roll = between(0, 99);
    if (roll < 4) return 0;
    if (roll < 64) return between(1, 4096);
    if (roll < 97) return between(4097, 128u << 10);
    return between((128u << 10) + 1, 1200u << 10);
}

operation op_generator::file_op(op_kind kind)
{
    operation op { kind };
    const entry* file = chance(90) ? pick_kind(false) : nullptr;
    op.path = file ? file->path : any_path();
    return op;
}

const op_generator::entry* op_generator::find(const std::string& path) const
{
    for (const auto& e : entries_)
        if (e.path == path) return &e;
    return nullptr;
}

std::uint64_t op_generator::size_of(const std::string& path) const
{
    const entry* e = find(path);
    return e ? e->size : 0;
}

operation op_generator::rename_op()
{
    operation op { op_kind::rename, chance(90) && !entries_.empty() ? pick(entries_).path : any_path() };
    const entry* from = find(op.path);
    const bool folder = from && from->folder;
    for (int tries = 0; tries < 20; ++tries) {
        op.to = chance(85) ? new_name(folder) : any_path();
        const entry* onto = find(op.to);
        if (replace_folders_ || !folder || !onto || !onto->folder || op.to == op.path) return op;
    }
    return { op_kind::stat, op.path };
}

operation op_generator::write_op(op_kind kind)
{
    operation op = file_op(kind);
    const std::uint64_t size = size_of(op.path);
    op.offset = write_offset(size);
    op.length = write_length();
    if (size >= grow_limit) op.length = std::min(op.length, size - op.offset);
    op.fill = gen_();
    return op;
}

// Onto an existing file (what the step is about; a folder held open is another matter), mostly
// from another file, sometimes from a missing path or a folder.
operation op_generator::rename_over_open_op()
{
    const entry* onto = pick_kind(false);
    if (!onto) return { op_kind::stat, any_path() };
    const entry* from = chance(90) ? pick_kind(false) : nullptr;
    operation op { op_kind::rename_over_open, from ? from->path : any_path() };
    op.to = onto->path;
    return op;
}

operation op_generator::truncate_op()
{
    operation op = file_op(op_kind::truncate);
    const std::uint64_t size = size_of(op.path);
    auto roll = between(0, 99);
    op.length = roll < 25 ? 0 : roll < 70 ? between(0, size) : size + between(1, 256u << 10);
    return op;
}

operation op_generator::read_op()
{
    operation op = file_op(op_kind::read);
    const std::uint64_t size = size_of(op.path);
    if (chance(15)) {
        op.length = size + 16;  // the whole file
    } else {
        op.offset = between(0, size + 64);
        op.length = between(1, chance(70) ? 8192 : 256u << 10);
    }
    return op;
}

// Mostly an existing file or folder, sometimes any path.
operation op_generator::attribute_op(op_kind kind)
{
    operation op { kind, chance(90) && !entries_.empty() ? pick(entries_).path : any_path() };
    if (kind == op_kind::set_times) {
        op.seconds = static_cast<std::int64_t>(between(earliest_time, latest_time));
        op.nanos = static_cast<std::uint32_t>(between(0, 999999999));
    } else {
        op.mode = modes[between(0, modes.size() - 1)];
    }
    return op;
}

operation op_generator::next()
{
    scan();
    // Weights: write 18, read 16, create 10, stat 8, rename 9, list 7, truncate 7, unlink 6, mkdir 5, rmdir 4,
    // set-times 4, chmod 2, open-unlink 2, rename-over-open 2.
    auto roll = between(0, 99);
    if (roll < 2) return write_op(op_kind::open_unlink);
    if (roll < 4) return rename_over_open_op();
    if (roll < 22) return write_op();
    if (roll < 38) return read_op();
    if (roll < 48) return { op_kind::create, chance(95) ? new_name(false) : any_path() };
    if (roll < 56) return { op_kind::stat, any_path() };
    if (roll < 65) return rename_op();
    if (roll < 72) {
        const entry* folder = chance(85) ? pick_kind(true) : nullptr;
        return { op_kind::list, folder ? folder->path : chance(50) ? std::string() : any_path() };
    }
    if (roll < 79) return truncate_op();
    if (roll < 85) return file_op(op_kind::unlink);
    if (roll < 90) return { op_kind::mkdir, chance(95) ? new_name(true) : any_path() };
    if (roll < 94) {
        const entry* folder = chance(85) ? pick_kind(true) : nullptr;
        return { op_kind::rmdir, folder ? folder->path : any_path() };
    }
    if (roll < 98) return attribute_op(op_kind::set_times);
    return attribute_op(op_kind::chmod);
}

}  // namespace random_ops

/*
 * Keeps a registry on disk: each key is a folder, its values one binary file inside it, its
 * subkeys folders under "keys". A registry_key holds only its folder path; opening walks a
 * backslash path from a hive root, matching each name without regard to case against real
 * directories and, when asked, making missing ones under the parent's lock. Reads take a shared
 * flock on the key folder and parse the whole value file. Changes take an exclusive flock, edit
 * the list in memory and replace the file through a temp file and a rename; registry_file.cpp
 * turns the file's bytes into named values and back.
 */
#include "platform/registry.hpp"

#include "platform/bytes.hpp"
#include "platform/paths.hpp"
#include "platform/registry_file.hpp"
#include "platform/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

namespace fs = std::filesystem;

namespace {

// Only these two names and ".values.*" temp files belong to the registry inside a key folder.
constexpr const char* values_file = "values";
constexpr const char* keys_dir = "keys";
constexpr std::size_t max_name = 16383; // Windows' limit on value names

using named_value = registry_named_value;

// Lengths must match first, so "Key" matches "KEY" but not "Keys".
bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Empty names pass this check; split_path refuses empty path parts on its own.
bool valid_name(std::string_view name)
{
    return name != "." && name != ".." && name.size() <= max_name
        && name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Splits "A\B\C" into its names; nullopt when any is empty or refused.
std::optional<std::vector<std::string>> split_path(std::string_view path)
{
    // An empty path has no parts, so walk returns the starting folder itself.
    std::vector<std::string> parts;
    if (path.empty())
        return parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('\\', start);
        // Example "A\\B": end=1 gives "A" and start=2; then end is npos, substr takes the rest,
        // "B", and {A,B} is returned. A doubled or trailing backslash yields an empty part and
        // nullopt.
        const std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
        // Each key name is also capped at 255 bytes, below max_name.
        if (part.empty() || part.size() > 255 || !valid_name(part))
            return std::nullopt;
        parts.emplace_back(part);
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// Holds flock on a key folder for one operation.
class folder_lock {
public:
    // O_NOFOLLOW and O_DIRECTORY make a link or a plain file fail to lock. flock blocks until
    // granted; on failure fd_ is reset so ok() is false. The lock is released when the fd closes.
    folder_lock(const fs::path& folder, int how)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW))
    {
        if (fd_ && ::flock(fd_.get(), how) != 0)
            fd_.reset();
    }
    bool ok() const noexcept { return static_cast<bool>(fd_); }

private:
    unique_fd fd_;
};

// The real (on-disk) name of a direct subkey, matched without regard to case; real folders
// only, never links.
std::optional<std::string> find_subkey(const fs::path& folder, std::string_view name)
{
    // No "keys" folder means no subkeys yet.
    DIR* d = ::opendir((folder / keys_dir).c_str());
    if (!d)
        return std::nullopt;
    std::optional<std::string> found;
    while (dirent* e = ::readdir(d)) {
        if (!same_name(e->d_name, name))
            continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            // Some file systems leave the type to lstat.
            struct stat st{};
            // AT_SYMLINK_NOFOLLOW keeps a link to a folder from counting as a subkey.
            is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Each step first looks without a lock; only a missing name takes the parent's lock and looks
// again.
std::optional<fs::path> walk(fs::path folder, std::string_view path, bool create)
{
    auto parts = split_path(path);
    if (!parts)
        return std::nullopt;
    for (const auto& part : *parts) {
        if (auto real = find_subkey(folder, part)) {
            folder = folder / keys_dir / *real;
            continue;
        }
        if (!create)
            return std::nullopt;
        // Under the parent's lock, so two processes cannot make "Key" and "KEY" side by side.
        folder_lock lock(folder, LOCK_EX);
        if (!lock.ok())
            return std::nullopt;
        if (auto real = find_subkey(folder, part)) {
            folder = folder / keys_dir / *real;
            continue;
        }
        // The "keys" folder is made with the first subkey; EEXIST means another writer made it.
        if (::mkdir((folder / keys_dir).c_str(), 0755) != 0 && errno != EEXIST)
            return std::nullopt;
        const fs::path next = folder / keys_dir / part;
        // Any failure here, including an exact-name entry that already exists, fails the whole
        // walk.
        if (::mkdir(next.c_str(), 0755) != 0)
            return std::nullopt;
        folder = next;
    }
    return folder;
}

// Errors from create_directories are ignored; the lstat decides, so a root that is a link or a
// file counts as missing.
std::optional<fs::path> open_root(const fs::path& root, bool create)
{
    std::error_code ec;
    if (create)
        fs::create_directories(root, ec);
    struct stat st{};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return root;
}

std::vector<named_value> read_values(const fs::path& folder)
{
    // A missing or unopenable value file reads as no values.
    unique_fd fd(::open((folder / values_file).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return {};
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // EINTR is retried; any other error stops reading, and the parser then gets whatever was
        // read so far.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    return parse_registry_values(bytes);
}

bool write_all(int fd, std::span<const std::uint8_t> bytes)
{
    // Loops over short writes; a zero-byte write or an error returns false.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Replaces the value file in one rename; the caller holds the folder's exclusive lock.
bool write_values(const fs::path& folder, const std::vector<named_value>& values)
{
    const fs::path target = folder / values_file;
    mode_t mode = 0644;
    struct stat st{};
    // An existing file's permission bits are carried over so make_private's 0600 survives later
    // writes; a new file gets 0644.
    if (::lstat(target.c_str(), &st) == 0)
        mode = st.st_mode & 0777;
    // The temp file is in the same folder so the rename stays on one file system; its ".values."
    // prefix is what remove_subkey clears.
    std::string tmp = (folder / ".values.XXXXXX").string();
    unique_fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd)
        return false;
    const auto bytes = format_registry_values(values);
    const bool ok = ::fchmod(fd.get(), mode) == 0 && write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    fd.reset();
    // On any failure the temp file is removed and the old value file stays untouched.
    if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

auto find_value(std::vector<named_value>& values, std::string_view name)
{
    // The first value whose name matches without regard to case.
    return std::find_if(values.begin(), values.end(), [&](const named_value& v) { return same_name(v.name, name); });
}

// Read, change and replace the value file under the key's exclusive lock. change gets the values
// and the named one (or end) and returns false to write nothing.
template <typename Change>
bool change_value(const fs::path& folder, std::string_view name, Change&& change)
{
    // The whole read, edit and replace happen under one exclusive lock, so two writers run one
    // after the other and the second sees the first's change.
    if (!valid_name(name))
        return false;
    folder_lock lock(folder, LOCK_EX);
    if (!lock.ok())
        return false;
    auto values = read_values(folder);
    if (!change(values, find_value(values, name)))
        return false;
    return write_values(folder, values);
}

// Text plus a zero 16-bit terminator: "ab" becomes three units, 6 bytes.
std::vector<std::uint8_t> u16_bytes(std::u16string_view text)
{
    byte_writer w;
    w.utf16(text);
    w.u16(0);
    return w.take();
}

} // namespace

fs::path registry_hive_root(registry_hive hive)
{
    switch (hive) {
    case registry_hive::current_user:
        return paths::user_registry_dir();
    case registry_hive::classes_root:
        // Spelled exactly, unlike in_hive, which reaches the same place by matching names without
        // regard to case.
        return paths::registry_dir() / keys_dir / "SOFTWARE" / keys_dir / "Classes";
    case registry_hive::local_machine:
        break;
    }
    return paths::registry_dir();
}

std::optional<registry_key> registry_key::at(const fs::path& root, std::string_view path, bool create)
{
    auto folder = open_root(root, create);
    if (!folder)
        return std::nullopt;
    auto key = walk(*folder, path, create);
    if (!key)
        return std::nullopt;
    return registry_key(*key);
}

// classes_root is opened by walking local_machine to SOFTWARE\Classes, creating those keys when
// asked, then walking path below it.
std::optional<registry_key> registry_key::in_hive(registry_hive hive, std::string_view path, bool create)
{
    if (hive != registry_hive::classes_root)
        return at(registry_hive_root(hive), path, create);
    auto classes = at(registry_hive_root(registry_hive::local_machine), "SOFTWARE\\Classes", create);
    if (!classes)
        return std::nullopt;
    auto key = walk(classes->folder_, path, create);
    if (!key)
        return std::nullopt;
    return registry_key(*key);
}

std::optional<registry_key> registry_key::create_at(const fs::path& root, std::string_view path)
{
    return at(root, path, true);
}

std::optional<registry_key> registry_key::open_at(const fs::path& root, std::string_view path)
{
    return at(root, path, false);
}

std::optional<registry_key> registry_key::create(registry_hive hive, std::string_view path)
{
    return in_hive(hive, path, true);
}

std::optional<registry_key> registry_key::open(registry_hive hive, std::string_view path)
{
    return in_hive(hive, path, false);
}

std::optional<registry_key> registry_key::create_subkey(std::string_view path) const
{
    auto key = walk(folder_, path, true);
    if (!key)
        return std::nullopt;
    return registry_key(*key);
}

std::optional<registry_key> registry_key::open_subkey(std::string_view path) const
{
    auto key = walk(folder_, path, false);
    if (!key)
        return std::nullopt;
    return registry_key(*key);
}

bool registry_key::remove_subkey(std::string_view name) const
{
    // Only one direct name; a nested path is refused.
    if (name.empty() || name.find('\\') != std::string_view::npos || !valid_name(name))
        return false;
    // With the parent locked, a concurrent walk making the same name waits until removal ends.
    folder_lock parent(folder_, LOCK_EX);
    if (!parent.ok())
        return false;
    auto real = find_subkey(folder_, name);
    if (!real)
        return false;
    const fs::path target = folder_ / keys_dir / *real;
    folder_lock lock(target, LOCK_EX);
    if (!lock.ok())
        return false;
    std::error_code ec;
    // A missing "keys" folder sets ec and passes; a non-empty one refuses the removal.
    if (!fs::is_empty(target / keys_dir, ec) && !ec)
        return false;
    // Only what the registry itself made: the value file, a left-over temp file, "keys".
    for (const auto& entry : fs::directory_iterator(target, ec)) {
        const std::string n = entry.path().filename().string();
        if (n == values_file || n.rfind(".values.", 0) == 0)
            ::unlink(entry.path().c_str());
    }
    ::rmdir((target / keys_dir).c_str());
    return ::rmdir(target.c_str()) == 0;
}

bool registry_key::exists() const
{
    struct stat st{};
    // lstat, so a link where the folder was does not count as the key.
    return ::lstat(folder_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<reg_value> registry_key::query(std::string_view name) const
{
    if (!valid_name(name))
        return std::nullopt;
    // Readers share the lock and run together, but not while a writer holds it.
    folder_lock lock(folder_, LOCK_SH);
    if (!lock.ok())
        return std::nullopt;
    auto values = read_values(folder_);
    auto it = find_value(values, name);
    if (it == values.end())
        return std::nullopt;
    return std::move(it->value);
}

std::optional<std::uint32_t> registry_key::query_dword(std::string_view name) const
{
    auto v = query(name);
    // A type match alone is not enough; the size must be exact.
    if (!v || v->type != reg_type::dword || v->data.size() != 4)
        return std::nullopt;
    return byte_reader(v->data).u32();
}

std::optional<std::uint64_t> registry_key::query_qword(std::string_view name) const
{
    auto v = query(name);
    if (!v || v->type != reg_type::qword || v->data.size() != 8)
        return std::nullopt;
    return byte_reader(v->data).u64();
}

std::optional<std::u16string> registry_key::query_string(std::string_view name) const
{
    auto v = query(name);
    if (!v || (v->type != reg_type::sz && v->type != reg_type::expand_sz))
        return std::nullopt;
    byte_reader r(v->data);
    // Example: "12" is stored as 6 bytes, read as three units "1", "2", NUL, then cut at the NUL.
    // When there is no NUL, find gives npos and min keeps the whole text.
    std::u16string text = r.utf16(v->data.size() / 2);
    text.resize(std::min(text.size(), text.find(u'\0')));
    return text;
}

bool registry_key::set(std::string_view name, reg_type type, std::span<const std::uint8_t> data) const
{
    // The length must fit the value file's 32-bit length field.
    if (data.size() > 0xFFFFFFFFu)
        return false;
    // An existing value keeps its place and its stored spelling; a new one is appended, which
    // gives value_names its order.
    return change_value(folder_, name, [&](std::vector<named_value>& values, auto it) {
        if (it == values.end())
            values.push_back({std::string(name), {type, {data.begin(), data.end()}}});
        else
            it->value = {type, {data.begin(), data.end()}};
        return true;
    });
}

bool registry_key::set_dword(std::string_view name, std::uint32_t v) const
{
    byte_writer w;
    w.u32(v);
    return set(name, reg_type::dword, w.data());
}

bool registry_key::set_qword(std::string_view name, std::uint64_t v) const
{
    byte_writer w;
    w.u64(v);
    return set(name, reg_type::qword, w.data());
}

bool registry_key::set_string(std::string_view name, std::u16string_view text, reg_type type) const
{
    return set(name, type, u16_bytes(text));
}

bool registry_key::set_binary(std::string_view name, std::span<const std::uint8_t> data) const
{
    return set(name, reg_type::binary, data);
}

bool registry_key::remove_value(std::string_view name) const
{
    // A missing value returns false, so the file is not rewritten.
    return change_value(folder_, name, [](std::vector<named_value>& values, auto it) {
        if (it == values.end())
            return false;
        values.erase(it);
        return true;
    });
}

std::vector<std::string> registry_key::value_names() const
{
    folder_lock lock(folder_, LOCK_SH);
    std::vector<std::string> names;
    if (!lock.ok())
        return names;
    for (auto& v : read_values(folder_))
        names.push_back(std::move(v.name));
    return names;
}

std::vector<std::string> registry_key::subkey_names() const
{
    std::vector<std::string> names;
    std::error_code ec;
    // A missing "keys" folder sets ec and gives an empty list; links are skipped, and the sort is
    // bytewise, so it is case-sensitive.
    for (const auto& entry : fs::directory_iterator(folder_ / keys_dir, ec))
        if (entry.is_directory(ec) && !entry.is_symlink(ec))
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool registry_key::make_private() const
{
    folder_lock lock(folder_, LOCK_EX);
    // The folder's lock is held while the folder and then the file are chmodded.
    if (!lock.ok() || ::chmod(folder_.c_str(), 0700) != 0)
        return false;
    const fs::path file = folder_ / values_file;
    if (::chmod(file.c_str(), 0600) == 0)
        return true;
    // No values yet: write an empty file so later replacements keep the mode.
    if (errno != ENOENT)
        return false;
    // An empty file is written so there is something to chmod; later writes copy its 0600 mode.
    if (!write_values(folder_, {}))
        return false;
    return ::chmod(file.c_str(), 0600) == 0;
}

} // namespace platform

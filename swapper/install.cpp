/*
 * Installs an update: each file of the update folder is checked against the signed list by name,
 * version, size and digest and staged beside its target as a hidden .qmnew file; replace_all then
 * renames every staged file over its target. Each old file is kept as a hidden .qmold hard link
 * until all renames succeed, so a failing rename rolls back the ones already done in reverse
 * order. Staged files left behind are unlinked when the set is destroyed, and the update folder is
 * emptied and removed at the end.
 */
#include "swapper/install.hpp"

#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"
#include "swapper/messages.hpp"
#include "update/gui_pipe.hpp"
#include "update/file_version.hpp"
#include "update/unpack.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace swapper {
namespace fs = std::filesystem;

namespace {

struct dir_close {
    void operator()(DIR* d) const { ::closedir(d); }
};

fs::path hidden_beside(const fs::path& target, std::string_view suffix)
{
    // Example: target /opt/x/lib.so with suffix .qmnew gives /opt/x/.lib.so.qmnew; staying in the
    // target's folder keeps the later rename on one filesystem.
    return target.parent_path() / ("." + target.filename().string() + std::string(suffix));
}

bool ends_with(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Copies the open source into the open target, at most `limit` bytes (the source is refused once it
// holds more); the size and digest of what was written.
update::unpacked copy_bytes(int from, int to, const std::string& failure, const fs::path& source, std::uint64_t limit)
{
    update::sha256 hash;
    std::vector<std::uint8_t> buf(update::unpack_step);
    std::uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_last_error(failure);
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // Checked before writing, so at most limit bytes reach the target: with limit 100 and
        // 64-byte reads, the second read brings total to 128 and throws with only 64 bytes
        // written.
        if (total > limit) throw swap_error("File " + quoted(source) + " holds more than the signed update list gives");
        hash.update({ buf.data(), static_cast<std::size_t>(n) });
        // write may take only part of the block; the loop writes the rest and retries on EINTR.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw_last_error(failure);
            done += w;
        }
    }
    return { total, hash.finish() };
}

// Free bytes on the disk that holds `folder`; none when it cannot be asked.
std::optional<std::uint64_t> room_on_disk(const fs::path& folder)
{
    struct statvfs st;
    if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// A signed list of old must not bring back an older program: the listed version is compared with
// the installed file's own. A file without a readable version (a data file) has nothing to compare.
void check_not_older(const fs::path& target, const update::listed_file& listed, const fs::path& source)
{
    const auto text = update::installed_version_text(target, update::UserDefaultLanguage());
    const auto installed = text ? update::parse_version(*text) : std::nullopt;
    if (!installed) return;
    if (!listed.version)
        throw swap_error("File " + quoted(source) + " has no version in the signed update list; the installed "
                         + quoted(target) + " has one");
    // Equal versions pass; only a listed version strictly older than the installed one is refused.
    if (update::VersionLess(*listed.version, *installed))
        throw swap_error("File " + quoted(source) + " is older than the installed " + quoted(target));
}

} // namespace

std::vector<std::string> list_update_folder(const fs::path& update_folder)
{
    std::unique_ptr<DIR, dir_close> dir(::opendir(update_folder.c_str()));
    if (!dir) throw_last_error("Error listing folder " + quoted(update_folder));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir.get())) {
        std::string_view name = e->d_name;
        // The signed list, its signature and the pipe are not files to install, so they are left
        // out.
        if (name == "." || name == ".." || name == update::update_list_name || name == update::update_signature_name
            || name == update::gui_pipe_name)
            continue;
        names.emplace_back(name);
    }
    return names;
}

install_set::~install_set()
{
    // Runs for files not yet moved into place, since replace_all clears files_ on success; a file
    // whose staging failed partway is here too, as it is pushed right after its staged file is
    // created.
    for (const auto& f : files_) ::unlink(f.staged.c_str());
}

void install_set::stage(const std::string& name)
{
    staged_file f;
    f.source = update_folder_ / name;
    const bool compressed = ends_with(name, compressed_suffix);
    std::string installed = name;
    if (compressed) {
        // Drops the text from the last dot on, so the name with its one extra extension gives the
        // installed name.
        installed = name.substr(0, name.rfind('.'));
        if (!update::is_plain_file_name(installed))
            throw swap_error("String operation failed for file " + quoted(install_folder_ / name));
    } else {
        // Compared without case; here copy only changes the wording of the error messages.
        f.copy = ::strcasecmp(name.c_str(), platform::paths::linux_file_name("qmswapper.exe").value_or("").c_str()) == 0;
    }
    f.target = install_folder_ / installed;
    f.staged = hidden_beside(f.target, ".qmnew");
    // Two update files naming one target, such as a plain and a compressed form, would share one
    // staged file, so the second is refused.
    for (const auto& other : files_)
        if (other.target == f.target)
            throw swap_error("Files " + quoted(other.source) + " and " + quoted(f.source) + " both replace "
                             + quoted(f.target));
    const std::string failure = compressed ? std::string()
        : (f.copy ? "Error copying file " : "Error moving file ") + quoted(f.source) + " to " + quoted(f.target);

    const update::listed_file* expected = list_.find(installed);
    if (!expected) throw swap_error("File " + quoted(f.source) + " is not in the signed update list");
    check_not_older(f.target, *expected, f.source);
    // The files staged so far hold their room already.
    const auto room = room_on_disk(install_folder_);
    // The file being replaced is not counted as room freed, and a disk whose room cannot be asked
    // is refused too.
    if (!room || expected->size > *room)
        throw swap_error("There is no room for the " + std::to_string(expected->size) + " bytes of "
                         + quoted(f.target) + " on the install folder's disk");

    // O_NOFOLLOW refuses a symlink in the update folder, and O_NONBLOCK keeps the open from
    // blocking on a FIFO, which the S_ISREG test then refuses.
    platform::unique_fd source(::open(f.source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!source) {
        if (compressed) throw swap_error("Error opening file " + quoted(f.source) + " for reading");
        throw_last_error(failure);
    }
    struct stat src;
    if (::fstat(source.get(), &src) != 0)
        throw_last_error(compressed ? "Error obtaining file times for file " + quoted(f.source) : failure);
    if (!S_ISREG(src.st_mode)) throw swap_error("Refusing " + quoted(f.source) + ": not a regular file");
    // A plain file can be checked by size before copying; a compressed one only after unpacking.
    if (!compressed && static_cast<std::uint64_t>(src.st_size) != expected->size)
        throw swap_error("The contents of " + quoted(f.source) + " do not match the signed update list: it holds "
                         + std::to_string(src.st_size) + " bytes, the list gives " + std::to_string(expected->size));

    ::unlink(f.staged.c_str());
    // The old staged file is removed first so that O_EXCL can create a fresh one and refuses
    // anything put at that path meanwhile.
    platform::unique_fd out(::open(f.staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) throw_last_error(compressed ? "Error opening file " + quoted(f.target) + " for writing" : failure);
    files_.push_back(f);

    // Never more than the listed size is written, whatever the download holds.
    const update::unpacked got = compressed
        ? update::unpack_bz2(source.get(), f.source, out.get(), f.target, expected->size)
        : copy_bytes(source.get(), out.get(), failure, f.source, expected->size);
    // Size and digest both have to match; a short file or one changed byte stops the stage.
    if (got.size != expected->size || got.digest != expected->digest)
        throw swap_error("The contents of " + quoted(f.source) + " do not match the signed update list");

    // The new file keeps the owner and mode of the one it replaces; a new one is readable by all.
    struct stat old;
    // Example: a source with mode 0600 gives 0644, one with 0700 gives 0744.
    mode_t mode = (src.st_mode & 0755) | 0644;
    if (::stat(f.target.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
        // Ownership is copied when it can be; a failing chown is ignored.
        [[maybe_unused]] int ignored = ::fchown(out.get(), old.st_uid, old.st_gid);
    }
    const timespec times[2] = { src.st_atim, src.st_mtim };
    // mode & 0777 drops the setuid, setgid and sticky bits taken from the old file; fsync puts the
    // bytes on disk before the rename can expose them.
    if (::fchmod(out.get(), mode & 0777) != 0 || ::futimens(out.get(), times) != 0 || ::fsync(out.get()) != 0)
        throw_last_error(compressed ? "Error opening file " + quoted(f.target) + " for writing" : failure);
}

void install_set::replace_all()
{
    struct replaced {
        const staged_file* file;
        bool had_old;
    };
    std::vector<replaced> done;
    auto roll_back = [&] {
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            const fs::path backup = hidden_beside(it->file->target, ".qmold");
            if (it->had_old) ::rename(backup.c_str(), it->file->target.c_str());
            else ::unlink(it->file->target.c_str());
        }
    };
    for (const auto& f : files_) {
        const fs::path backup = hidden_beside(f.target, ".qmold");
        ::unlink(backup.c_str());
        // The old file stays reachable under its backup name until the whole update is in.
        bool had_old = ::link(f.target.c_str(), backup.c_str()) == 0;
        int link_error = errno;
        // link fails with ENOENT when there is no old file, and that case goes on; any other error
        // rolls back.
        if (!had_old && link_error != ENOENT) {
            roll_back();
            throw_last_error((f.copy ? "Error copying file " : "Error moving file ") + quoted(f.source) + " to "
                                 + quoted(f.target),
                             link_error);
        }
        if (::rename(f.staged.c_str(), f.target.c_str()) != 0) {
            int error = errno;
            // This file's backup is dropped here because roll_back only sees files already in
            // done.
            if (had_old) ::unlink(backup.c_str());
            roll_back();
            throw_last_error((f.copy ? "Error copying file " : "Error moving file ") + quoted(f.source) + " to "
                                 + quoted(f.target),
                             error);
        }
        done.push_back({ &f, had_old });
    }
    // Backups are removed only once every file is in place.
    for (const auto& r : done)
        if (r.had_old) ::unlink(hidden_beside(r.file->target, ".qmold").c_str());
    files_.clear();
}

void delete_update_folder(const fs::path& update_folder)
{
    platform::unique_fd fd(::open(update_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return;
    // The listing gets its own duplicate descriptor because closedir closes the one fdopendir
    // took, while fd stays open for unlinkat.
    int listing = ::dup(fd.get());
    std::unique_ptr<DIR, dir_close> dir(listing < 0 ? nullptr : ::fdopendir(listing));
    if (!dir) {
        if (listing >= 0) ::close(listing);
        return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir.get()))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
    // Names are gathered first and removed afterwards, so the folder is not changed while it is
    // being read.
    for (const auto& name : names)
        if (::unlinkat(fd.get(), name.c_str(), 0) != 0 && errno == EISDIR)
            ::unlinkat(fd.get(), name.c_str(), AT_REMOVEDIR); // only an empty one goes
    ::rmdir(update_folder.c_str());
}

} // namespace swapper

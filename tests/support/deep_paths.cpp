/*
 * Builds and walks paths too long for one system call by opening each folder with openat relative
 * to the folder above, so no call sees more than one name. deep_names makes the names; the other
 * helpers walk them through open_deep, or the same loop, and then act on the last name.
 */
#include "tests/support/deep_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

std::vector<std::string> deep_names(std::size_t levels, std::size_t bytes)
{
    // The levels - 1 slashes between names count toward bytes: levels 3 and bytes 21 give 19
    // letters, split 7, 6, 6, so the joined path is 19 + 2 = 21 bytes.
    const std::size_t letters = bytes - (levels - 1);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < levels; ++i) {
        // A two-digit index after "l" keeps the first 100 names distinct, and resize pads each
        // name with 'x' up to its share.
        std::string n = "l" + std::to_string(100 + i).substr(1);
        n.resize(letters / levels + (i < letters % levels ? 1 : 0), 'x');
        names.push_back(n);
    }
    return names;
}

platform::unique_fd open_deep(const std::filesystem::path& base, const std::vector<std::string>& names,
                              std::size_t depth)
{
    platform::unique_fd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The loop stops at the first failed openat, so the caller gets an invalid descriptor, with
    // errno from that call.
    for (std::size_t i = 0; fd && i < depth; ++i)
        fd = platform::unique_fd(::openat(fd.get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd;
}

bool make_deep(const std::filesystem::path& base, const std::vector<std::string>& names, std::size_t depth)
{
    platform::unique_fd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; fd && i < depth; ++i) {
        // EEXIST is accepted so folders left by an earlier call are reused; a later openat failure
        // ends the loop and shows up as false.
        if (::mkdirat(fd.get(), names[i].c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        fd = platform::unique_fd(::openat(fd.get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return static_cast<bool>(fd);
}

std::optional<std::string> read_deep(const std::filesystem::path& base, const std::vector<std::string>& names)
{
    platform::unique_fd folder = open_deep(base, names, names.size() - 1);
    if (!folder)
        return std::nullopt;
    platform::unique_fd f(::openat(folder.get(), names.back().c_str(), O_RDONLY | O_CLOEXEC));
    if (!f)
        return std::nullopt;
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(f.get(), buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    return text;
}

bool write_deep(const std::filesystem::path& base, const std::vector<std::string>& names, const std::string& text)
{
    platform::unique_fd folder = open_deep(base, names, names.size() - 1);
    if (!folder)
        return false;
    platform::unique_fd f(::openat(folder.get(), names.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // A single write that writes fewer bytes than asked counts as a failure.
    return f && ::write(f.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool exists_deep(const std::filesystem::path& base, const std::vector<std::string>& names)
{
    platform::unique_fd folder = open_deep(base, names, names.size() - 1);
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a symbolic link count as present even when its target is missing.
    return folder && ::fstatat(folder.get(), names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace testsupport

/*
 * Wraps single POSIX file calls so that each returns 0 or -1 with errno set. errno keeps the value
 * from the call that failed even when a close follows. count_in counts how often a piece of text
 * occurs.
 */
#include "tests/support/file_calls.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

namespace {

// -1 with errno as the failing call left it, once fd is closed.
int fail_closing(int fd)
{
    // close may overwrite errno, so the failing call's value is saved first and restored after.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

}  // namespace

int stat_call(const std::filesystem::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st);
}

int list_call(const std::filesystem::path& folder, bool with_attributes)
{
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return -1;
    // readdir returns null both at the end and on an error; clearing errno first is what tells the
    // two apart.
    errno = 0;
    int result = 0;
    while (dirent* e = ::readdir(d)) {
        struct stat st {};
        if (with_attributes && ::lstat((folder / e->d_name).c_str(), &st) != 0) {
            result = -1;
            break;
        }
    }
    const int error = errno;
    ::closedir(d);
    errno = error;
    // For example, errno still 0 after the loop and no lstat failure gives 0.
    return error != 0 ? -1 : result;
}

int read_call(const std::filesystem::path& path, const std::string& expected)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::string got;
    char buf[4096];
    // Reads until read returns 0, so short reads only add more rounds.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) return fail_closing(fd);
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (got != expected) {
        errno = EILSEQ;
        return -1;
    }
    return 0;
}

int write_call(const std::filesystem::path& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    const ssize_t n = ::write(fd, text.data(), text.size());
    // There is a single write call, so writing fewer bytes than asked counts as failure.
    if (n != static_cast<ssize_t>(text.size())) {
        if (n >= 0) errno = EIO;  // short: errno says nothing
        return fail_closing(fd);
    }
    return ::close(fd);
}

std::size_t count_in(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    // The search restarts one past each match, so matches may overlap: "aa" is counted twice in
    // "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace testsupport

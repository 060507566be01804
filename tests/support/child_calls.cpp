/*
 * Runs single file calls in a forked child so that a hung call can be told apart from a failed
 * one. in_child forks and lets the child's work write into a pipe and exit with a code. Meanwhile
 * a thread drains the pipe, and the parent polls for the exit every 20 ms until the limit, killing
 * the child when time runs out. The listing, reading and writing calls each wrap in_child and
 * return the child's errno-style exit code with what it wrote, or nullopt on time-out.
 */
#include "tests/support/child_calls.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <thread>

namespace testsupport {

namespace {

// Runs work in a child whose output goes through a pipe; the child's exit code and what it wrote,
// or nullopt when it did not end within the limit.
std::optional<std::pair<int, std::string>> in_child(const std::function<int(int out)>& work,
                                                    std::chrono::seconds limit)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::_exit(work(fds[1]));
    }
    ::close(fds[1]);
    std::string text;
    // The pipe is drained while the parent waits, so a child writing more than the pipe holds is
    // not blocked into a false time-out.
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
    });
    int status = 0;
    bool exited = false;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
    // A child past the limit is killed and reaped. This also closes its write end, so the reader
    // thread sees end of file and can be joined.
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    reader.join();
    ::close(fds[0]);
    if (!exited)
        return std::nullopt;
    // A child ended by a signal rather than by exit reports -1.
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::move(text));
}

bool write_all(int fd, const char* data, std::size_t size)
{
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<child_listing> list_in_child(const std::filesystem::path& path, std::chrono::seconds limit)
{
    auto done = in_child(
        [&](int out) {
            DIR* d = ::opendir(path.c_str());
            if (d == nullptr)
                return errno;
            // readdir leaves errno alone at the end of a folder and sets it on failure, so
            // clearing errno first lets the returned value tell the two apart.
            errno = 0;
            while (dirent* e = ::readdir(d)) {
                const std::string line = std::string(e->d_name) + "\n";
                if (!write_all(out, line.data(), line.size()))
                    return EPIPE;
            }
            return errno;
        },
        limit);
    if (!done)
        return std::nullopt;
    child_listing out;
    out.error = done->first;
    const std::string& text = done->second;
    // Each name ends with a newline, and a trailing piece without one is dropped. Names are sorted
    // so that listings compare regardless of readdir order.
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string name = text.substr(at, nl - at);
        if (name != "." && name != "..")
            out.names.push_back(std::move(name));
    }
    std::sort(out.names.begin(), out.names.end());
    return out;
}

std::optional<child_read> read_in_child(const std::filesystem::path& path, std::chrono::seconds limit)
{
    auto done = in_child(
        [&](int out) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return errno;
            char buf[65536];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
                if (n < 0)
                    return errno;
                if (!write_all(out, buf, static_cast<std::size_t>(n)))
                    return EPIPE;
            }
            return 0;
        },
        limit);
    if (!done)
        return std::nullopt;
    return child_read{done->first, std::move(done->second)};
}

std::optional<int> write_as_user_in_child(int fd, uid_t uid, const std::string& bytes, std::chrono::seconds limit)
{
    auto done = in_child(
        [&](int) {
            // Uid 0 skips the switch, and the group id is taken equal to the uid. The group ids
            // are set before the user ids because once the user ids are no longer root the group
            // ids can no longer be changed.
            if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
                return errno != 0 ? errno : EPERM;
            const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), 0);
            if (n < 0)
                return errno;
            // A short write counts as EIO.
            return n == static_cast<ssize_t>(bytes.size()) ? 0 : EIO;
        },
        limit);
    if (!done)
        return std::nullopt;
    return done->first;
}

}  // namespace testsupport

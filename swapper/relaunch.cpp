/*
 * Starts a program detached from the swapper, either as the swapper itself or as another user.
 * spawn builds the environment, argument list and group list in the parent, then forks a middle
 * process that starts a new session and forks again. The grandchild gives up root when asked, then
 * execs; if it fails, it writes its errno into a close-on-exec pipe. The parent reaps the middle
 * process and counts a pipe that closes empty as a successful start. run_as_standard_user looks
 * the user up in the password database and never starts the program as root.
 */
#include "swapper/relaunch.hpp"

#include "platform/unique_fd.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace swapper {
namespace {

// Who the program runs as; session holds NAME=value entries that replace the same names in the
// inherited environment.
struct identity {
    uid_t uid;
    gid_t gid;
    std::string name;
    std::string home;
    std::vector<std::string> session;
};

// Two "NAME=value" entries for the same name.
bool same_name(std::string_view a, std::string_view b)
{
    // Only the part of a before its first '=' is compared, so DISPLAY=:0 and DISPLAY=:1 match,
    // while an entry of a without '=' matches nothing.
    const auto end = a.find('=');
    return end != std::string_view::npos && b.size() > end && b[end] == '=' && a.substr(0, end) == b.substr(0, end);
}

// Runs `program` in a new session, as `as` when given. Everything the child needs is prepared
// before the fork; the child reports a failed exec through a close-on-exec pipe.
bool spawn(const std::filesystem::path& program, const std::optional<identity>& as)
{
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string_view entry = *e;
        bool replaced = false;
        if (as) {
            // For another user, HOME, USER and LOGNAME are always dropped and set again below, as
            // is any variable the session also sets, so each name appears once.
            for (std::string_view name : { "HOME=", "USER=", "LOGNAME=" }) replaced = replaced || entry.starts_with(name);
            for (const auto& s : as->session) replaced = replaced || same_name(entry, s);
        }
        if (!replaced) env_text.emplace_back(entry);
    }
    if (as) {
        env_text.push_back("HOME=" + as->home);
        env_text.push_back("USER=" + as->name);
        env_text.push_back("LOGNAME=" + as->name);
        env_text.insert(env_text.end(), as->session.begin(), as->session.end());
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    char* argv[] = { path.data(), nullptr };
    std::vector<gid_t> groups(64);
    int group_count = static_cast<int>(groups.size());
    if (!as || as->name.empty()) group_count = 0;
    else {
        // With 64 slots, a user in 70 groups makes the call fail and set group_count to 70; the
        // buffer grows to 70 and the call repeats. An empty name gives no supplementary groups.
        if (::getgrouplist(as->name.c_str(), as->gid, groups.data(), &group_count) < 0) {
            groups.resize(static_cast<std::size_t>(group_count));
            if (::getgrouplist(as->name.c_str(), as->gid, groups.data(), &group_count) < 0) group_count = 0;
        }
    }

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;
    platform::unique_fd read_end(report[0]), write_end(report[1]);
    pid_t middle = ::fork();
    if (middle < 0) return false;
    if (middle == 0) {
        // The middle process leaves at once, so the program is nobody's child here.
        ::setsid();
        int failure = 0;
        pid_t program_pid = ::fork();
        if (program_pid > 0) ::_exit(0);
        if (program_pid < 0) failure = errno;
        if (as && failure == 0) {
            // Groups and gid must change before uid, since afterwards they no longer can; a
            // setuid(0) that succeeds would mean root was not really given up.
            if (::setgroups(static_cast<std::size_t>(group_count), groups.data()) != 0 || ::setgid(as->gid) != 0
                || ::setuid(as->uid) != 0 || ::setuid(0) == 0)
                failure = EPERM;
            else if (::chdir(as->home.c_str()) != 0)
                [[maybe_unused]] int ignored = ::chdir("/");
        }
        if (failure == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(path.c_str(), argv, envp.data());
            failure = errno;
        }
        [[maybe_unused]] auto n = ::write(write_end.get(), &failure, sizeof failure);
        ::_exit(127);
    }
    // The parent's own copy of the write end must close, or the read below would never see end of
    // file after a successful exec.
    write_end.reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) { }
    int failure = 0;
    ssize_t n;
    while ((n = ::read(read_end.get(), &failure, sizeof failure)) < 0 && errno == EINTR) { }
    // Zero bytes means every write end closed with nothing written, so the exec succeeded; a
    // written errno or a read error gives false.
    return n == 0;
}

} // namespace

bool launch_program(const std::filesystem::path& program) { return spawn(program, std::nullopt); }

bool run_as_standard_user(const std::filesystem::path& program, std::optional<uid_t> user,
                          const std::vector<std::string>& session)
{
    if (::geteuid() != 0) return launch_program(program);
    if (!user || *user == 0) return false;
    passwd entry;
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    // These values stay when the user has no password entry: a group id equal to the user id, no
    // name (so no supplementary groups and empty USER and LOGNAME), and home /.
    identity as { *user, static_cast<gid_t>(*user), std::string(), "/", session };
    if (::getpwuid_r(*user, &entry, buf.data(), buf.size(), &found) == 0 && found) {
        as.gid = found->pw_gid;
        as.name = found->pw_name;
        as.home = found->pw_dir;
    }
    return spawn(program, as);
}

} // namespace swapper

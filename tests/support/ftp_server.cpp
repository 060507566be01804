/*
 * Runs a real vsftpd, proftpd or pure-ftpd on a loopback port for tests. A shared system account
 * supplies the login and owns the served root; it is made once per process and guarded across
 * processes by a lock file. The constructor picks a port, writes that kind's configuration into a
 * temporary work folder, and spawns the server in its own process group. It then waits for the 220
 * greeting, trying up to five ports. stop ends the whole group, and log gathers the .log files in
 * the work folder for failure messages.
 */
#include "tests/support/ftp_server.hpp"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/unique_fd.hpp"
#include "tests/support/child_process.hpp"

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// The binaries are run by these fixed paths through execv and execve, which do no PATH search.
constexpr const char* vsftpd_bin = "/usr/sbin/vsftpd";
constexpr const char* proftpd_bin = "/opt/qm-ftp/usr/sbin/proftpd";
constexpr const char* pure_ftpd_bin = "/opt/qm-ftp/usr/sbin/pure-ftpd";
constexpr const char* pure_pw_bin = "/opt/qm-ftp/usr/bin/pure-pw";
constexpr const char* account_name = "qmtest";
// Holds the lock file, the account's home and its stored password, so that separate test processes
// share one password.
constexpr const char* account_state = "/var/lib/qm-testsupport";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("ftp_server: " + what); }

// argv for execv, built before fork: a child of a threaded program must not allocate.
std::vector<char*> exec_args(const std::vector<std::string>& argv)
{
    // The pointers point into argv's strings and stay valid only while argv lives; the list ends
    // with the null that execv needs.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// Runs a program with input on its standard input, standard output discarded and standard error
// inherited. Returns its exit code, or -1 when it did not exit normally; 127 means the exec
// failed.
int run(const std::vector<std::string>& argv, const std::string& input = {})
{
    std::vector<char*> args = exec_args(argv);
    int in[2];
    // O_CLOEXEC keeps both pipe ends out of the executed program, except the read end copied onto
    // 0, because dup2 clears the flag on the copy.
    if (pipe2(in, O_CLOEXEC) != 0)
        fail("pipe");
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        dup2(in[0], 0);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 1);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        fail("write to " + argv[0]);
    // Closing the write end gives the program end of input, so it never waits for more; an empty
    // input is closed at once.
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string random_password()
{
    std::random_device rd;
    // 57 characters, without l, I, O, 0 and 1; each of the 20 picks is rd() modulo 57.
    const char letters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string p;
    for (int i = 0; i < 20; ++i)
        p.push_back(letters[rd() % (sizeof letters - 1)]);
    return p;
}

ftp_account make_account()
{
    fs::create_directories(account_state);
    chmod(account_state, 0711);
    platform::unique_fd lock(open((fs::path(account_state) / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // The exclusive flock lasts until lock closes at return, so two test processes never create
    // the account or its password at the same time.
    if (!lock || flock(lock.get(), LOCK_EX) != 0)
        fail("cannot lock the test account state");
    // Servers change to the home folder before the configured root, so it must exist.
    const std::string home = (fs::path(account_state) / "home").string();
    // useradd runs only when the account is missing; the home folder is made below.
    if (getpwnam(account_name) == nullptr &&
        run({"/usr/sbin/useradd", "--system", "--no-create-home", "--home-dir", home,
             "--shell", "/bin/sh", "--user-group", account_name}) != 0)
        fail("useradd qmtest failed");
    // An existing account with a different home is moved to this one.
    if (getpwnam(account_name) != nullptr && getpwnam(account_name)->pw_dir != home &&
        run({"/usr/sbin/usermod", "--home", home, account_name}) != 0)
        fail("usermod qmtest failed");
    fs::create_directories(home);
    // chown runs on every call, so a home left with another owner is given back to the account.
    if (chown(home.c_str(), getpwnam(account_name)->pw_uid, getpwnam(account_name)->pw_gid) != 0)
        fail("cannot give the test account its home");
    fs::path pass_file = fs::path(account_state) / "qmtest.password";
    std::string password;
    // A missing or empty file leaves password empty, which makes the code below create a new one.
    std::ifstream(pass_file) >> password;
    if (password.empty()) {
        password = random_password();
        // chpasswd reads "name:password" lines on its standard input.
        if (run({"/usr/sbin/chpasswd"}, std::string(account_name) + ":" + password + "\n") != 0)
            fail("chpasswd failed");
        std::ofstream out(pass_file);
        out << password << "\n";
        out.close();
        // The file is restricted to its owner only after the password has been written.
        chmod(pass_file.c_str(), 0600);
    }
    const passwd* pw = getpwnam(account_name);
    if (pw == nullptr)
        fail("no qmtest account");
    return {account_name, password, pw->pw_uid, pw->pw_gid};
}

std::uint16_t free_port()
{
    platform::unique_fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!s || bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        fail("no free port");
    return ntohs(a.sin_port);
}

// The server is ready once it greets a connection with 220.
bool greets(std::uint16_t port)
{
    platform::unique_fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!s || connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return false;
    pollfd p{s.get(), POLLIN, 0};
    char buf[4] = {};
    // Waits up to 5 s for data and then reads exactly three bytes; "220 ready" passes, while "421
    // busy" does not.
    if (poll(&p, 1, 5000) != 1 || recv(s.get(), buf, 3, MSG_WAITALL) != 3)
        return false;
    return std::string_view(buf, 3) == "220";
}

void write_file(const fs::path& p, const std::string& text)
{
    std::ofstream out(p);
    out << text;
    // A failed stream, for example in a missing folder, throws through fail.
    if (!out)
        fail("cannot write " + p.string());
}

std::string group_name(gid_t gid)
{
    const group* g = getgrgid(gid);
    // A group id that has no name gives its number as text.
    return g != nullptr ? g->gr_name : std::to_string(gid);
}

// Detaches every FUSE mount that unshare(CLONE_NEWNS) copied into this process's namespace: a
// copy keeps the file system alive, so a drive unmounted meanwhile by another test would never
// go. Runs between fork and exec, so only system calls and the caller's buffer are used.
void detach_fuse_mounts(char* buf, std::size_t size)
{
    // Reads the whole file, at most size - 1 bytes so that the terminating null fits; lines beyond
    // that limit are not seen.
    int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::size_t len = 0;
    for (ssize_t n; len + 1 < size && (n = read(fd, buf + len, size - 1 - len)) > 0;)
        len += static_cast<std::size_t>(n);
    close(fd);
    buf[len] = '\0';
    // Each line: id parent major:minor root mount-point options [optional...] - fstype source ...
    for (char* line = buf; *line != '\0';) {
        char* end = line;
        while (*end != '\0' && *end != '\n')
            ++end;
        const bool last = *end == '\0';
        *end = '\0';
        char* point = line;
        // Skips four spaces to reach the fifth field, the mount point; a line with fewer fields
        // leaves point null and is skipped.
        for (int i = 0; i < 4 && point != nullptr; ++i)
            if ((point = std::strchr(point, ' ')) != nullptr)
                ++point;
        const char* type = point != nullptr ? std::strstr(point, " - ") : nullptr;
        // The type follows " - ", and any type starting with "fuse" matches, such as "fuse.sshfs".
        if (type != nullptr && std::strncmp(type + 3, "fuse", 4) == 0) {
            // The mount point, its octal escapes (\040 for a space) decoded in place.
            char* out = point;
            for (const char* in = point; *in != ' ' && *in != '\0'; ++in) {
                // Takes three octal digits with the first in 0–3, so values stay at most 255:
                // "\040" gives 4*8+0 = 32, a space. Decoding in place works because the output
                // never gets ahead of the input.
                if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' && in[3] >= '0' &&
                    in[3] <= '7') {
                    *out++ = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
                    in += 3;
                } else {
                    *out++ = *in;
                }
            }
            *out = '\0';
            umount2(point, MNT_DETACH);
        }
        // On the last line, line moves onto its terminating '\0', which ends the loop.
        line = last ? end : end + 1;
    }
}

}  // namespace

const char* ftp_server_name(ftp_server_kind kind)
{
    switch (kind) {
    case ftp_server_kind::vsftpd: return "vsftpd";
    case ftp_server_kind::proftpd: return "proftpd";
    case ftp_server_kind::pure_ftpd: return "pure_ftpd";
    }
    // Reached only for a value outside the enum.
    return "?";
}

const ftp_account& ftp_test_account()
{
    // A function-local static: the account is made once per process, on first use, and concurrent
    // first calls wait for it.
    static const ftp_account account = make_account();
    return account;
}

ftp_server::ftp_server(const ftp_server_options& options) : options_(options)
{
    // root must be an existing folder; canonical resolves links so that every config names the
    // real path.
    if (options_.root.empty() || !fs::is_directory(options_.root))
        fail("root folder missing: " + options_.root.string());
    options_.root = fs::canonical(options_.root);
    const ftp_account& acct = ftp_test_account();
    // The root is handed to the test account, whose logins write into it.
    if (chown(options_.root.c_str(), acct.uid, acct.gid) != 0 || chmod(options_.root.c_str(), 0755) != 0)
        fail("cannot prepare " + options_.root.string());
    char tmpl[] = "/tmp/qm-ftp-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        fail("mkdtemp");
    work_ = tmpl;
    chmod(tmpl, 0755);
    std::string why;
    try {
        // Each attempt takes a new port and rewrites the config for it, because a port found free
        // may be taken before the server binds it.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_port();
            write_config();
            if (start_once())
                return;
            // Stopping after a failed start ends whatever that attempt left in the process group.
            stop();
        }
        // The logs are read here, before work_ is removed below.
        why = std::string(ftp_server_name(options_.kind)) + " did not start: " + log();
    } catch (const std::exception& e) {
        stop();
        why = e.what();
    }
    std::error_code ec;
    fs::remove_all(work_, ec);
    // Cleanup on failure happens here because a constructor that throws runs no destructor.
    fail(why);
}

ftp_server::~ftp_server()
{
    stop();
    std::error_code ec;
    fs::remove_all(work_, ec);
}

std::string ftp_server::url(std::string_view path) const
{
    return "ftp://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string ftp_server::log() const
{
    std::ostringstream all;
    std::error_code ec;
    // A missing work folder sets ec and yields empty text.
    for (const auto& f : fs::directory_iterator(work_, ec))
        if (f.path().extension() == ".log") {
            std::ifstream in(f.path());
            all << f.path().filename().string() << ":\n" << in.rdbuf() << "\n";
        }
    return all.str();
}

void ftp_server::write_config()
{
    const ftp_account& acct = ftp_test_account();
    const std::string root = options_.root.string();
    const std::string port = std::to_string(port_);
    switch (options_.kind) {
    case ftp_server_kind::vsftpd: {
        // vsftpd drops into this empty folder before it serves a session.
        fs::create_directories("/var/run/vsftpd/empty");
        std::ostringstream c;
        // background=NO keeps vsftpd in the foreground, so the spawned pid is the server itself
        // for waitpid and stop.
        c << "listen=YES\nlisten_ipv6=NO\nbackground=NO\n"
          << "listen_address=127.0.0.1\nlisten_port=" << port << "\n"
          << "anonymous_enable=" << (options_.anonymous ? "YES" : "NO") << "\n"
          << "anon_root=" << root << "\nno_anon_password=YES\n"
          << "local_enable=" << (options_.user_login ? "YES" : "NO") << "\n"
          << "local_root=" << root << "\nchroot_local_user=YES\nallow_writeable_chroot=YES\n"
          << "userlist_enable=NO\nwrite_enable=YES\nlocal_umask=022\n"
          << "pasv_enable=YES\nport_enable=YES\nconnect_from_port_20=NO\n"
          << "secure_chroot_dir=/var/run/vsftpd/empty\npam_service_name=vsftpd\n"
          << "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
          << "use_localtime=NO\nxferlog_enable=YES\n"
          << "log_ftp_protocol=YES\nvsftpd_log_file=" << (work_ / "vsftpd.log").string() << "\n"
          << "max_clients=50\nmax_per_ip=50\ndelay_failed_login=0\n";
        // A max_rate of 0 writes no rate lines at all.
        if (options_.max_rate != 0)
            c << "local_max_rate=" << options_.max_rate << "\nanon_max_rate=" << options_.max_rate << "\n";
        write_file(work_ / "vsftpd.conf", c.str());
        break;
    }
    case ftp_server_kind::proftpd: {
        std::ostringstream c;
        // Whether users may log in is decided by the <Limit LOGIN> section at the end, AllowAll or
        // DenyAll according to user_login.
        c << "ServerName \"quillmap test\"\nServerType standalone\nDefaultServer on\n"
          << "Port " << port << "\nDefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\n"
          << "User nobody\nGroup nogroup\nUmask 022\nMaxInstances 50\n"
          << "PidFile " << (work_ / "proftpd.pid").string() << "\n"
          << "ScoreboardFile " << (work_ / "proftpd.scoreboard").string() << "\n"
          << "SystemLog " << (work_ / "proftpd.log").string() << "\n"
          << "ExtendedLog " << (work_ / "proftpd-commands.log").string() << " ALL\n"
          << "WtmpLog off\nUseReverseDNS off\nRequireValidShell off\nTimesGMT on\n"
          << "DelayEngine off\n<IfModule mod_ctrls.c>\n  ControlsEngine off\n</IfModule>\n"
          << "<IfModule mod_auth_pam.c>\n  AuthPAM off\n</IfModule>\n"
          << "AuthOrder mod_auth_unix.c\nDefaultRoot " << root << "\nAllowOverwrite "
          << (options_.overwrite ? "on" : "off") << "\n"
          << "<Limit LOGIN>\n  " << (options_.user_login ? "AllowAll" : "DenyAll") << "\n</Limit>\n";
        if (options_.anonymous)
            c << "<Anonymous " << root << ">\n  User ftp\n  Group " << group_name(getgrnam("ftp") ? getgrnam("ftp")->gr_gid : 65534)
              << "\n  UserAlias anonymous ftp\n  RequireValidShell off\n"
              << "  <Limit LOGIN>\n    AllowAll\n  </Limit>\n"
              << "  <Limit WRITE>\n    DenyAll\n  </Limit>\n</Anonymous>\n";
        write_file(work_ / "proftpd.conf", c.str());
        break;
    }
    case ftp_server_kind::pure_ftpd: {
        // A virtual user whose home is the root; the system account only lends its ids.
        // pure-pw would hash with a slow default; a SHA-512 crypt hash keeps logins quick.
        fs::path passwd = work_ / "pureftpd.passwd";
        // A database left by an earlier attempt is removed before mkdb builds a new one.
        fs::remove(work_ / "pureftpd.pdb");
        crypt_data data{};
        // "$6$" asks for a SHA-512 salt; a count of 0 takes the default rounds, and null random
        // bytes let the library supply its own.
        const char* salt = crypt_gensalt_rn("$6$", 0, nullptr, 0, data.setting, sizeof data.setting);
        const char* hash = salt ? crypt_r(acct.password.c_str(), salt, &data) : nullptr;
        // crypt_r may signal failure with a string starting with '*' rather than null, so both
        // cases are checked.
        if (hash == nullptr || hash[0] == '*')
            fail("crypt failed");
        // Without user logins the database is empty: no system account may log in either.
        write_file(passwd, !options_.user_login ? std::string()
                                                : acct.name + ":" + hash + ":" + std::to_string(acct.uid) + ":" +
                                                      std::to_string(acct.gid) + "::" + root + "/./::::::::::::\n");
        // mkdb turns the text file into the pdb file that the server reads through --login puredb.
        if (run({pure_pw_bin, "mkdb", (work_ / "pureftpd.pdb").string(), "-f", passwd.string()}) != 0)
            fail("pure-pw mkdb failed");
        break;
    }
    }
}

void ftp_server::spawn(const std::vector<std::string>& argv)
{
    fs::path out = work_ / (std::string(ftp_server_name(options_.kind)) + "-stderr.log");
    // Only pure-ftpd with anonymous access needs the private mount below.
    bool bind_anonymous_home = options_.kind == ftp_server_kind::pure_ftpd && options_.anonymous;
    std::string ftp_home;
    if (const passwd* pw = getpwnam("ftp"))
        ftp_home = pw->pw_dir;
    if (bind_anonymous_home && !ftp_home.empty())
        fs::create_directories(ftp_home);
    std::vector<char*> args = exec_args(argv);
    // 4 MiB, allocated before fork for detach_fuse_mounts because the child must not allocate; the
    // buffer is empty when no mount is made.
    std::vector<char> mountinfo(bind_anonymous_home ? 4u << 20 : 0);
    // Listing times in UTC, whatever zone the machine is in.
    std::vector<std::string> env_text = {"TZ=UTC0"};
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).substr(0, 3) != "TZ=")
            env_text.emplace_back(*e);
    std::vector<char*> env = exec_args(env_text);
    const std::string out_name = out.string();
    const std::string root = options_.root.string();
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // A process group of its own, so stop's kill(-pid_) reaches the server and every session
        // it forks.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the test process died before prctl took effect, no signal would ever come; this check
        // ends the child instead.
        if (getppid() != parent)
            _exit(1);
        int fd = open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDONLY);
        // If either open fails, output stays wherever the test process sends its own.
        if (fd >= 0 && null >= 0) {
            dup2(null, 0);
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (bind_anonymous_home) {
            // pure-ftpd serves anonymous users from the home of the system user "ftp": show them
            // the root there, in a mount namespace of this server alone.
            if (ftp_home.empty() || unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(root.c_str(), ftp_home.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                dprintf(2, "cannot show the root as the anonymous home %s\n", ftp_home.c_str());
                _exit(1);
            }
            // Its buffer was allocated by the parent before fork.
            detach_fuse_mounts(mountinfo.data(), mountinfo.size());
        }
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    pid_ = pid;
}

bool ftp_server::start_once()
{
    switch (options_.kind) {
    case ftp_server_kind::vsftpd:
        spawn({vsftpd_bin, (work_ / "vsftpd.conf").string()});
        break;
    case ftp_server_kind::proftpd:
        spawn({proftpd_bin, "--nodaemon", "--config", (work_ / "proftpd.conf").string()});
        break;
    case ftp_server_kind::pure_ftpd: {
        std::vector<std::string> argv = {pure_ftpd_bin, "--bind", "127.0.0.1," + std::to_string(port_),
                                         "--ipv4only", "--dontresolve", "--chrooteveryone",
                                         "--minuid", "1", "--maxclientsnumber", "50",
                                         "--maxclientsperip", "50", "--syslogfacility", "none",
                                         "--pidfile", (work_ / "pure-ftpd.pid").string(),
                                         "--login", "puredb:" + (work_ / "pureftpd.pdb").string()};
        // Without anonymous access pure-ftpd is told to refuse it; with anonymous access,
        // anonymous users may not upload.
        if (!options_.anonymous)
            argv.push_back("--noanonymous");
        else
            argv.push_back("--anonymouscantupload");
        spawn(argv);
        break;
    }
    }
    // Checks every 20 ms for up to 10 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status;
        // A server that exits before greeting did not start; pid_ is cleared because the child has
        // already been reaped.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;  // exited: most likely the port was taken meanwhile
            return false;
        }
        // Another program may hold the port; only our own live server counts.
        if (greets(port_))
            return waitpid(pid_, &status, WNOHANG) == 0 && group_listens_on(pid_, port_);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void ftp_server::stop()
{
    if (pid_ <= 0)
        return;
    // A negative pid sends the signal to the whole process group.
    kill(-pid_, SIGTERM);
    // Waits up to 200 × 10 ms, that is 2 s, for the server to exit on SIGTERM.
    for (int i = 0; i < 200; ++i) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL goes to the group even when the server has already exited, for any sessions still
    // alive.
    kill(-pid_, SIGKILL);
    // Blocks until the server is reaped; if the loop above already reaped it, this call simply
    // fails.
    waitpid(pid_, nullptr, 0);
    // Sessions left in the group may hold the listening socket (which accepts connections into
    // its backlog as long as any process has it open) until they are gone.
    kill_group_and_wait(pid_);
    // Clearing pid_ makes a second stop return at once.
    pid_ = -1;
}

}  // namespace testsupport

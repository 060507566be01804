/*
 * Implements the shared test helpers. spawn_program copies the current environment, adds the
 * extras and starts a program with posix_spawn. run_program, start_program and wait_program build
 * on it to run programs and reap them. snapshot maps each entry below a folder to its bytes, its
 * link target or "<dir>". installed_service creates the service "qmsvc" for a program file through
 * the platform service manager; each later member reopens the manager and the service by name
 * instead of keeping a handle.
 */
#include "swapper/tests/swap_fixture.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace swapper::test {

namespace {

// Starts `program` with `args` and the environment plus `extra_env`; standard error to `err_fd`
// when it is not negative.
pid_t spawn_program(const fs::path& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env, int err_fd)
{
    // argv[0] is the program's own path, followed by the caller's arguments.
    std::vector<std::string> argv_text { program.string() };
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers point into argv_text's strings, so argv_text must not change size until the
    // spawn is done.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A negative err_fd, as start_program passes, leaves standard error inherited from the test.
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    pid_t pid;
    // posix_spawn does not search PATH, so `program` must be a path that resolves as given.
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno, so any failure becomes the
    // pid -1.
    return rc == 0 ? pid : -1;
}

} // namespace

std::map<std::string, std::string> snapshot(const fs::path& folder)
{
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        // A key is relative to `folder`, so folder/deep/keep becomes "deep/keep".
        const auto rel = fs::relative(e.path(), folder).string();
        // The link test comes first because a directory_entry's link check does not follow the
        // link. The iterator also does not enter linked folders, so such a folder appears as a
        // single "-> target" entry.
        if (e.is_symlink()) out[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file()) out[rel] = read_file(e.path());
        else out[rel] = "<dir>";
    }
    return out;
}

installed_service::installed_service(const fs::path& program) : program_(program)
{
    std::error_code ec;
    auto scm = platform::service_manager::open(platform::scm_access::all, ec);
    // The constructor throws because gtest assertions cannot stop a constructor.
    if (!scm) throw std::runtime_error("service manager: " + ec.message());
    auto service = scm->create_service("qmsvc", "Quillmap Service", platform::service_access::all,
                                       platform::service_type::own_process, platform::start_type::demand_start,
                                       platform::error_control_normal, program.string(), ec);
    if (!service) throw std::runtime_error("create service: " + ec.message());
}

installed_service::~installed_service()
{
    std::error_code ec;
    auto scm = platform::service_manager::open(platform::scm_access::all, ec);
    // A manager that fails to open gives nullopt here, and the destructor then does nothing.
    auto service = scm ? scm->open_service("qmsvc", platform::service_access::all, ec) : std::nullopt;
    if (!service) return;
    auto now = service->query_status(ec);
    // Only a positive pid is killed, so a stopped service reporting pid 0 sends no signal.
    if (now && now->pid > 0) ::kill(now->pid, SIGKILL);
}

void installed_service::start()
{
    std::error_code ec;
    auto scm = platform::service_manager::open(platform::scm_access::all, ec);
    auto service = scm->open_service("qmsvc", platform::service_access::all, ec);
    // A failed ASSERT returns from start() only; the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE(service && service->start(ec)) << ec.message();
    ASSERT_TRUE(wait_for(platform::service_state::running));
}

platform::service_status installed_service::status() const
{
    std::error_code ec;
    auto scm = platform::service_manager::open(platform::scm_access::all, ec);
    auto service = scm->open_service("qmsvc", platform::service_access::all, ec);
    auto now = service ? service->query_status(ec) : std::nullopt;
    // When the service cannot be opened or queried, a default-built status comes back.
    return now.value_or(platform::service_status {});
}

bool installed_service::wait_for(platform::service_state state) const
{
    // 500 polls 10 ms apart bound the wait to about five seconds plus the query time.
    for (int i = 0; i < 500; ++i) {
        if (status().state == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int run_program(const fs::path& program, const std::vector<std::string>& args, std::string* err,
                const std::vector<std::string>& extra_env)
{
    // mkstemp replaces the XXXXXX in place. If it fails, err_fd is -1 and the child keeps the
    // test's standard error.
    char err_path[] = "/tmp/qmswaperr.XXXXXX";
    int err_fd = ::mkstemp(err_path);
    pid_t pid = spawn_program(program, args, extra_env, err_fd);
    ::close(err_fd);
    // A failed spawn gives -1 without waiting.
    int code = pid > 0 ? wait_program(pid) : -1;
    if (err) *err = read_file(err_path);
    ::unlink(err_path);
    return code;
}

pid_t start_program(const fs::path& program, const std::vector<std::string>& args)
{
    return spawn_program(program, args, {}, -1);
}

int wait_program(pid_t pid)
{
    int status = 0;
    // waitpid is retried when a signal interrupts it; any other error gives -1.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A child ended by a signal also gives -1, just as a failed wait does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace swapper::test

// The service program as users meet it: installed and started through the service manager, spoken
// to through the real command pipe, stopped through the manager.

#include "platform/bytes.hpp"
#include "platform/message_pipe.hpp"
#include "platform/paths.hpp"
#include "platform/service_manager.hpp"
#include "platform/registry.hpp"
#include "service/core/automount_records.hpp"
#include "protocol/cmd_codes.hpp"
#include "service/ground/settings.hpp"
#include "tests/support/driver_service.hpp"
#include "tests/support/pipe_messages.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

// Passed to posix_spawn so each spawned qmsvc inherits this process's environment, including the
// QUILLMAP_ROOT that SetUp exports.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using bytes_t = std::vector<std::uint8_t>;
using platform::pipe_status;

// Spawns the qmsvc binary with no argument or one, waits for it, and returns its exit code; -1
// when the spawn fails or the child ended without exiting normally, for example by a signal.
int run_qmsvc(const char* arg)
{
    // posix_spawn takes non-const char pointers, but the strings are only read; the list ends with
    // the nullptr pushed below.
    std::vector<char*> argv { const_cast<char*>(QM_QMSVC) };
    if (arg) argv.push_back(const_cast<char*>(arg));
    argv.push_back(nullptr);
    pid_t pid;
    if (::posix_spawn(&pid, QM_QMSVC, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Builds a command message of a u32 length, a u32 code and the body. The length defaults to 8 plus
// the body size, so a gver with a 4-byte body claims 12; a test may pass its own length to claim
// more bytes than it sends.
bytes_t request(std::uint32_t code, bytes_t body = {}, std::optional<std::uint32_t> length = std::nullopt)
{
    platform::byte_writer w;
    w.u32(length.value_or(static_cast<std::uint32_t>(8 + body.size())));
    w.u32(code);
    w.bytes(body);
    return w.take();
}

class Qmsvc : public testing::Test {
protected:
    // Each test gets its own root, exported before the service is installed so qmsvc inherits it.
    void SetUp() override
    {
        char tmpl[] = "/tmp/qm_qmsvc_XXXXXX";
        root_ = ::mkdtemp(tmpl);
        // mkdtemp creates the directory with mode 0700; widening it to 0755 lets users other than
        // the owner enter it, such as the unprivileged child of OneUserCannotTakeEveryConnection.
        std::filesystem::permissions(root_, std::filesystem::perms(0755));
        ::setenv("QUILLMAP_ROOT", root_.c_str(), 1);
        std::filesystem::create_directories(root_ / "var/log");
    }

    // Stops a service that a test left installed and waits until it reports stopped before
    // removing it, then stops the driver; tests that already uninstalled find no service and skip
    // that part.
    void TearDown() override
    {
        std::error_code ec;
        if (auto svc = service(platform::service_access::all)) {
            svc->control(platform::service_control::stop, nullptr, ec);
            wait_state(platform::service_state::stopped);
            svc->remove(ec);
        }
        // A mount started the driver, which outlives the service.
        testsupport::stop_driver_service();
        ::unsetenv("QUILLMAP_ROOT");
        std::filesystem::remove_all(root_);
    }

    // Yields nullopt when either the manager or the service cannot be opened, which tests use to
    // show that the service is no longer installed.
    std::optional<platform::service_handle> service(std::uint32_t access)
    {
        std::error_code ec;
        auto scm = platform::service_manager::open(platform::scm_access::all, ec);
        return scm ? scm->open_service("qmsvc", access, ec) : std::nullopt;
    }

    // Polls up to 1000 times at 10 ms intervals, about 10 s, and returns the last status seen even
    // when it never reached the state, so callers compare the state themselves. Without a service
    // handle it returns a default status at once.
    platform::service_status wait_state(platform::service_state state)
    {
        platform::service_status st;
        auto svc = service(platform::service_access::query_status);
        for (int i = 0; svc && i < 1000; ++i) {
            std::error_code ec;
            if (auto now = svc->query_status(ec)) st = *now;
            if (st.state == state) break;
            std::this_thread::sleep_for(10ms);
        }
        return st;
    }

    // Relies on /Install starting the service as well as registering it.
    void install_and_start()
    {
        ASSERT_EQ(run_qmsvc("/Install"), 0);
        ASSERT_EQ(wait_state(platform::service_state::running).state, platform::service_state::running);
    }

    platform::message_pipe connect()
    {
        std::error_code ec;
        auto pipe = platform::message_pipe::connect(*platform::paths::pipe_path("corvessa_service_commands"), ec);
        EXPECT_TRUE(pipe.valid()) << ec.message();
        return pipe;
    }

    // Returns nullopt when no whole message arrives within timeout_ms; the tests use short
    // timeouts to show that no reply was sent.
    static std::optional<bytes_t> reply(platform::message_pipe& pipe, int timeout_ms = 5000)
    {
        return testsupport::next_message(pipe, timeout_ms);
    }

    // Rereads the whole log on each call, so each call also sees lines the service has appended
    // since the last one.
    std::string log_text()
    {
        std::ifstream in(root_ / "var/log/qmsvc.log", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::filesystem::path root_;
};

TEST_F(Qmsvc, InstalledServiceRunsAnswersAndStopsThroughTheManager)
{
    install_and_start();
    auto svc = service(platform::service_access::all);
    ASSERT_TRUE(svc);
    std::error_code ec;
    auto config = svc->query_config(ec);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->display_name, "Quillmap Service");
    EXPECT_EQ(config->description, "Manages Quillmap mounted drives by servicing IO requests");
    EXPECT_EQ(config->start, platform::start_type::auto_start);
    auto running = svc->query_status(ec);
    ASSERT_TRUE(running);
    EXPECT_GT(running->pid, 0);

    auto pipe = connect();
    ASSERT_EQ(pipe.write(request(cmd::gver, { 0, 0, 0, 0 })).status, pipe_status::ok);
    auto gver = reply(pipe);
    ASSERT_TRUE(gver);
    // The first four bytes hold the whole reply's length, 12.
    EXPECT_EQ(*gver, (bytes_t { 12, 0, 0, 0, 'r', 'e', 'v', 'g', 0x06, 0x00, 0x04, 0x00 }));

    ASSERT_EQ(pipe.write(request(cmd::gdsl)).status, pipe_status::ok);
    auto gdsl = reply(pipe);
    ASSERT_TRUE(gdsl);
    // The length field is 0x0C + 0x02 × 256 = 12 + 512 = 524, the size of the whole reply.
    bytes_t expected(524, 0);
    expected[0] = 0x0C;
    expected[1] = 0x02;
    std::copy_n("lsdg", 4, expected.begin() + 4);
    expected[8] = 1;
    EXPECT_EQ(*gdsl, expected);

    // An unknown code is logged and gets no reply; the client is still served afterwards.
    ASSERT_EQ(pipe.write(request(command_code("zzzz"))).status, pipe_status::ok);
    // 300 ms is enough for a reply to show up if one were sent; false means none did.
    EXPECT_FALSE(reply(pipe, 300));
    ASSERT_EQ(pipe.write(request(cmd::outp, bytes_t(256, 0))).status, pipe_status::ok);
    auto outp = reply(pipe);
    ASSERT_TRUE(outp);
    EXPECT_EQ(*outp, (bytes_t { 12, 0, 0, 0, 'p', 't', 'u', 'o', 1, 0, 0, 0 }));
    EXPECT_NE(log_text().find("Processing command: "), std::string::npos);
    EXPECT_NE(log_text().find("unknown!!!\r\n"), std::string::npos);

    // A stop through the manager is SIGTERM to the service, which runs its stop sequence.
    ASSERT_TRUE(svc->control(platform::service_control::stop, nullptr, ec)) << ec.message();
    auto stopped = wait_state(platform::service_state::stopped);
    EXPECT_EQ(stopped.state, platform::service_state::stopped);
    // kill with signal 0 only checks whether the process exists; the loop gives it up to 500 × 10
    // ms = 5 s to go after the manager reports stopped.
    for (int i = 0; i < 500 && ::kill(running->pid, 0) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(::kill(running->pid, 0), -1);
    std::string log = log_text();
    EXPECT_NE(log.find("Shutdown signal received: Notifying subscribers...\r\n"), std::string::npos);
    EXPECT_NE(log.find("Shutdown signal received: Done, now proceed with stopping\r\n"), std::string::npos);
    // The stop sequence removed the command pipe, so no later client can connect to a dead
    // service.
    EXPECT_FALSE(std::filesystem::exists(*platform::paths::pipe_path("corvessa_service_commands")));

    EXPECT_EQ(run_qmsvc("/Uninstall"), 0);
    EXPECT_FALSE(service(platform::service_access::query_status));
}

// A second install while running must keep the same process. An install right after an uninstall
// must end with a new process running, not with the old one that is still stopping.
TEST_F(Qmsvc, InstallWhileRunningChangesNothingAndInstallAfterUninstallWaitsForTheOldOne)
{
    install_and_start();
    pid_t first = wait_state(platform::service_state::running).pid;
    EXPECT_EQ(run_qmsvc("/Install"), 0);
    EXPECT_EQ(wait_state(platform::service_state::running).pid, first);

    // Uninstall stops and deletes at once; the running service stays marked until it has stopped.
    EXPECT_EQ(run_qmsvc("/Uninstall"), 0);
    EXPECT_EQ(run_qmsvc("/Install"), 0);
    auto st = wait_state(platform::service_state::running);
    EXPECT_EQ(st.state, platform::service_state::running);
    EXPECT_NE(st.pid, first);
}

// After a stop, install starts the same registration again; its type and image path must still be
// those that the first install set.
TEST_F(Qmsvc, StoppedServiceIsStartedAgainByInstall)
{
    install_and_start();
    auto svc = service(platform::service_access::all);
    std::error_code ec;
    ASSERT_TRUE(svc->control(platform::service_control::stop, nullptr, ec));
    ASSERT_EQ(wait_state(platform::service_state::stopped).state, platform::service_state::stopped);
    EXPECT_EQ(run_qmsvc("/Install"), 0);
    EXPECT_EQ(wait_state(platform::service_state::running).state, platform::service_state::running);
    auto config = svc->query_config(ec);
    EXPECT_EQ(config->type, platform::service_type::own_process | platform::service_type::interactive_process);
    EXPECT_EQ(config->image_path, std::filesystem::path(QM_QMSVC).string());
}

// The driver as the service's first mount installs and starts it.
pid_t start_driver()
{
    std::error_code ec;
    auto scm = platform::service_manager::open(platform::scm_access::all, ec);
    // The driver is registered as a demand-start file-system driver; a failed create or start
    // returns 0, which callers reject with ASSERT_GT.
    auto driver = scm ? scm->create_service("qmfs", "qmfs", platform::service_access::all,
                                            platform::service_type::file_system_driver,
                                            platform::start_type::demand_start, platform::error_control_normal,
                                            QM_QMFS, ec)
                      : std::nullopt;
    if (!driver || !driver->start(ec)) return 0;
    return testsupport::driver_service_pid();
}

// Waits up to 1500 × 10 ms = 15 s for the process to disappear; true once signal 0 can no longer
// reach it.
bool ends(pid_t pid)
{
    for (int i = 0; i < 1500 && ::kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    return ::kill(pid, 0) != 0;
}

TEST_F(Qmsvc, UninstallLeavesNoProcessOfOursBehind)
{
    // A second round shows that the first uninstall left nothing behind that would block a new
    // install or the driver's new start.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        install_and_start();
        const pid_t service_pid = wait_state(platform::service_state::running).pid;
        // Started while the service runs, so the uninstall has to wait for the service to stop
        // before it removes the driver.
        const pid_t driver_pid = start_driver();
        ASSERT_GT(driver_pid, 0);

        EXPECT_EQ(run_qmsvc("/Uninstall"), 0);
        EXPECT_TRUE(ends(service_pid)) << "the service still runs";
        EXPECT_TRUE(ends(driver_pid)) << "the driver outlived the uninstall";
        EXPECT_EQ(testsupport::driver_service_pid(), 0);
        std::error_code ec;
        auto scm = platform::service_manager::open(platform::scm_access::all, ec);
        ASSERT_TRUE(scm);
        EXPECT_FALSE(scm->open_service("qmfs", platform::service_access::query_status, ec))
            << "the driver is still installed";
        EXPECT_FALSE(scm->open_service("qmsvc", platform::service_access::query_status, ec));
    }
}

// A script that installs and at once uninstalls meets the service while it is still starting: the
// uninstall stops it all the same before it answers.
TEST_F(Qmsvc, UninstallRightAfterInstallStopsTheStartingService)
{
    // Repeated so that the uninstall lands at several points of the service's start.
    for (int round = 1; round <= 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(run_qmsvc("/Install"), 0);
        // The pid is read once, without waiting for running, so the uninstall below can meet the
        // service while it is still starting.
        const pid_t service_pid = [&] {
            std::error_code ec;
            auto svc = service(platform::service_access::query_status);
            auto st = svc ? svc->query_status(ec) : std::nullopt;
            return st ? st->pid : 0;
        }();
        ASSERT_GT(service_pid, 0) << "install started no service";
        EXPECT_EQ(run_qmsvc("/Uninstall"), 0);
        EXPECT_FALSE(service(platform::service_access::query_status)) << "the service is still installed";
        // Its last report said stopped; the process itself ends a moment later.
        EXPECT_TRUE(ends(service_pid)) << "the service process runs on after the uninstall";
        // A process left over from a failed round is killed so it cannot disturb the next install.
        if (::kill(service_pid, 0) == 0) {
            // Left running: stopped here so that the next round starts clean.
            ::kill(service_pid, SIGKILL);
            ends(service_pid);
        }
    }
}

// Only an uninstall removes the driver: after a plain stop and a 200 ms grace, the driver process
// and the pid reported for it are unchanged.
TEST_F(Qmsvc, AStopThatIsNoUninstallKeepsTheDriver)
{
    install_and_start();
    const pid_t driver_pid = start_driver();
    ASSERT_GT(driver_pid, 0);
    auto svc = service(platform::service_access::all);
    std::error_code ec;
    ASSERT_TRUE(svc->control(platform::service_control::stop, nullptr, ec));
    ASSERT_EQ(wait_state(platform::service_state::stopped).state, platform::service_state::stopped);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(::kill(driver_pid, 0), 0);
    EXPECT_EQ(testsupport::driver_service_pid(), driver_pid);
}

// main compares verbs exactly, so "/install" runs the service path; main returns 0 whether or not
// the dispatcher runs, and nothing is installed.
TEST_F(Qmsvc, LowerCaseVerbIsNotAVerb)
{
    EXPECT_EQ(run_qmsvc("/install"), 0);
    EXPECT_FALSE(service(platform::service_access::query_status));
    EXPECT_EQ(run_qmsvc(nullptr), 0);
}

TEST_F(Qmsvc, LongMessagesShortMessagesAndSeveralClients)
{
    install_and_start();
    auto a = connect();
    auto b = connect();

    // A 'lgin' of 5000 bytes to a port where nothing listens: the login test runs (and fails) only
    // when the whole message was read.
    std::u16string url = u"http://127.0.0.1:1/" + std::u16string(2400, u'x') + u"/END";
    platform::byte_writer body;
    body.u32(0);
    body.u32(0);
    // A count of UTF-16 units, not bytes.
    body.u32(static_cast<std::uint32_t>(url.size()));
    body.u32(0);
    body.u8(0);
    body.u8(0);
    body.utf16(url);
    body.zeros(10);
    auto lgin = request(cmd::lgin, body.take());
    // 8 header bytes + 16 + 2 + 4846 + 10 = 4882 bytes, more than 4096.
    ASSERT_GT(lgin.size(), 4096u);
    ASSERT_EQ(a.write(lgin).status, pipe_status::ok);
    auto lgin_reply = reply(a);
    ASSERT_TRUE(lgin_reply);
    // The final four bytes are zero, the failed login test's answer; port 1 has no listener, so
    // the connection fails.
    EXPECT_EQ(*lgin_reply, (bytes_t { 12, 0, 0, 0, 'n', 'i', 'g', 'l', 0, 0, 0, 0 }));
    EXPECT_NE(log_text().find("TestConnection : Server Connect Fail (-2)"), std::string::npos);

    // One to three bytes: no reply, the client stays and its next message is read normally.
    ASSERT_EQ(b.write(bytes_t { 1, 2, 3 }).status, pipe_status::ok);
    EXPECT_FALSE(reply(b, 300));
    ASSERT_EQ(b.write(request(cmd::gver, { 0, 0, 0, 0 })).status, pipe_status::ok);
    EXPECT_TRUE(reply(b));

    // Both clients keep being served, one command at a time.
    ASSERT_EQ(a.write(request(cmd::gdsl)).status, pipe_status::ok);
    ASSERT_EQ(b.write(request(cmd::gdsl)).status, pipe_status::ok);
    EXPECT_EQ(reply(a)->size(), 524u);
    EXPECT_EQ(reply(b)->size(), 524u);

    // A client that goes away is forgotten; the others stay.
    a.close();
    // The service notices the closed client on its own time; the log is polled for up to 1 s.
    for (int i = 0; i < 100 && log_text().find("Pipe seems to be broken") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(log_text().find("Pipe seems to be broken (GUI exited/closed the pipe)\r\n"), std::string::npos);
    ASSERT_EQ(b.write(request(cmd::snaw)).status, pipe_status::ok);
    EXPECT_TRUE(reply(b));
}

// The greedy client writes without blocking until the pipe refuses more or 200000 requests have
// gone. More than 1000 accepted 12-byte requests show that the service kept reading them although
// none of their replies were read.
TEST_F(Qmsvc, ClientThatDoesNotReadItsRepliesBlocksNobody)
{
    install_and_start();
    auto greedy = connect();
    greedy.set_nonblocking(true);
    auto gver = request(cmd::gver, { 0, 0, 0, 0 });
    int sent = 0;
    while (sent < 200000 && greedy.write(gver).status == pipe_status::ok)
        ++sent;
    ASSERT_GT(sent, 1000);

    auto other = connect();
    ASSERT_EQ(other.write(request(cmd::gdsl)).status, pipe_status::ok);
    // A longer timeout, since the service may still be working through the greedy client's
    // backlog.
    auto r = reply(other, 10000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 524u);

    // The greedy client's replies were kept for it, in order, not lost.
    greedy.set_nonblocking(false);
    auto first = reply(greedy);
    ASSERT_TRUE(first);
    // A 12-byte reply is the size of a gver answer, the only command the greedy client sent.
    EXPECT_EQ(first->size(), 12u);
}

TEST_F(Qmsvc, MalformedRequestsGetFailureRepliesOrDropTheClient)
{
    install_and_start();
    auto pipe = connect();
    // 'wrpr' naming a folder longer than the message: failure reply.
    ASSERT_EQ(pipe.write(request(cmd::wrpr, { 0, 0, 1, 0 }, 4000)).status, pipe_status::ok);
    auto r = reply(pipe);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[8], 0);
    // 'us' whose letters have no end: the 28-byte failure reply, all zero after the code.
    ASSERT_EQ(pipe.write(request(cmd::us, { 'X', 'Y' })).status, pipe_status::ok);
    r = reply(pipe);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 28u);
    // 28 bytes are the 8 bytes of length and code, followed by 20 zero bytes.
    EXPECT_EQ(bytes_t(r->begin() + 8, r->end()), bytes_t(20, 0));
    // An archive record cut mid-string: the client is dropped.
    ASSERT_EQ(pipe.write(request(cmd::umnt, { 0x10, 'Z' })).status, pipe_status::ok);
    bytes_t buf(64);
    ASSERT_TRUE(pipe.wait_readable(5000));
    // The service closed its end, so a read reports the connection closed.
    EXPECT_EQ(pipe.read(buf).status, pipe_status::closed);
    // The service goes on serving others.
    auto again = connect();
    ASSERT_EQ(again.write(request(cmd::gdsl)).status, pipe_status::ok);
    EXPECT_TRUE(reply(again));
}

TEST_F(Qmsvc, OneUserCannotTakeEveryConnection)
{
    install_and_start();
    // The child changes its group before its user, because once it has dropped root it can no
    // longer change its group. It ends with _exit so that it skips the exit handlers and static
    // destructors it shares with the parent. Exit code 10 means it could not change user at all.
    pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
        std::vector<platform::message_pipe> pipes;
        // 70 connections, more than the 64 that the child expects to be served.
        for (int i = 0; i < 70; ++i)
            pipes.push_back(connect());
        int served = 0;
        for (auto& p : pipes) {
            if (p.write(request(cmd::gver, { 0, 0, 0, 0 })).status != pipe_status::ok) continue;
            // A connection beyond the per-user limit either fails to write or gets no reply within
            // 2 s, so exactly 64 are counted.
            if (reply(p, 2000)) ++served;
        }
        ::_exit(served == 64 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Without the right to change user, the test cannot judge the limit and is skipped.
    if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "cannot change user here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a user other than root is served on 64 connections at once";
    // Root, and so the service's own users, are still served.
    auto pipe = connect();
    ASSERT_EQ(pipe.write(request(cmd::gdsl)).status, pipe_status::ok);
    EXPECT_TRUE(reply(pipe));
}

TEST_F(Qmsvc, AutomountRecordsAreReadAtStartListedAndDeleted)
{
    // A record remembered from an earlier run, stored as the service stores it.
    cipher_key key;
    // The record is enciphered with the default key, as the service stores it.
    std::copy_n(automount_default_cipher_key.begin(), key.size(), key.begin());
    auto records = platform::registry_key::create(platform::registry_hive::local_machine,
                                                  std::string(service_settings_key) + "\\AutoMount");
    ASSERT_TRUE(records);
    std::string text = encipher_text(join_record({ u"http://127.0.0.1:9/", u"u", u"p", u"Remembered", u"not_sh", u"0" }), key);
    // Each byte of the enciphered text is widened to one UTF-16 unit for the registry's string
    // value.
    records->set_string("R", std::u16string(text.begin(), text.end()));

    // Installed only after the record exists, so the service's start-up pass finds it.
    install_and_start();
    auto pipe = connect();
    ASSERT_EQ(pipe.write(request(cmd::gdpr, { 'R', 0, 0, 0 })).status, pipe_status::ok);
    auto gdpr = reply(pipe);
    ASSERT_TRUE(gdpr);
    // Mounted without a login test: found, remembered, with its site text.
    bytes_t found { 32, 0, 0, 0, 'r', 'p', 'd', 'g', 1, 1 };
    for (char c : std::string("Remembered")) {
        found.push_back(static_cast<std::uint8_t>(c));
        found.push_back(0);
    }
    found.insert(found.end(), { 0, 0 });
    EXPECT_EQ(*gdpr, found);
    // The start-up pass ran before the first command was read.
    std::string log = log_text();
    EXPECT_NE(log.find("process_startup_drives_mount...\r\n"), std::string::npos);
    EXPECT_NE(log.find("drive R...\r\n"), std::string::npos);
    EXPECT_NE(log.find("process_startup_drives_mount: ManageLogin...\r\n"), std::string::npos);

    ASSERT_EQ(pipe.write(request(cmd::gadl)).status, pipe_status::ok);
    auto gadl = reply(pipe);
    ASSERT_TRUE(gadl);
    // One record adds 2 × 11 = 22 bytes to the 524-byte empty list; bytes 10 and 522 both hold the
    // record's letter.
    ASSERT_EQ(gadl->size(), 524u + 2 * 11);
    EXPECT_EQ((*gadl)[10], 'R');
    EXPECT_EQ((*gadl)[522], 'R');

    ASSERT_EQ(pipe.write(request(cmd::aumt, { ' ', 0, 0, 0, ' ', 0, 0, 0 })).status, pipe_status::ok);
    auto aumt = reply(pipe);
    ASSERT_TRUE(aumt);
    EXPECT_EQ((*aumt)[8], 1);
    ASSERT_EQ(pipe.write(request(cmd::gadl)).status, pipe_status::ok);
    gadl = reply(pipe);
    ASSERT_TRUE(gadl);
    // Back to the 524-byte empty list with byte 10 cleared, so the aumt request deleted the stored
    // record.
    EXPECT_EQ(gadl->size(), 524u);
    EXPECT_EQ((*gadl)[10], 0);
}

} // namespace

// The connection's parts that no export reaches: the login request's bounds, the mount by a wide
// letter, the user data, the last-error box, the start retry, and the install and re-point roads.

#include "api/service_connection.hpp"
#include "tests/support/fake_service.hpp"

#include "api/module_path.hpp"
#include "platform/service_manager.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Fills the whole user and password buffers, 64 and 128 bytes, with no closing NUL, so the
// request's length shows how much of each the connection takes.
bool overlong_login(void*, int, int, char* user, char* password)
{
    std::memset(user, 'u', 64);
    std::memset(password, 'p', 128);
    return true;
}

TEST(Connection, LoginStringsStayInsideTheirBuffers)
{
    fake_service fake;
    qmapi::CServiceConnection connection(overlong_login, nullptr, nullptr, false);
    int error = 0;
    ASSERT_TRUE(connection.Connect(nullptr, 0, &error)) << error;
    // Drains what Connect sent, so the single request counted below is the login alone.
    fake.take_requests();
    fake.script({ hex("0c000000 6e69676c 01000000") });
    EXPECT_TRUE(connection.ManageLogin(u"ftp://h", u"s", false));
    auto requests = fake.take_requests();
    // With 63 and 127 units taken, the request is 36 + 2 × 198 = 432 bytes; taking all 64 and 128
    // would make it 436.
    ASSERT_EQ(requests.size(), 1u);
    // 63 + 127 + 7 + 1 units of text.
    EXPECT_EQ(requests[0].size(), 36u + 2 * (63 + 127 + 7 + 1));
}

// Encodes one mount-progress reply: whether the step succeeded, the percentage and the result
// code.
bytes_t mount(bool ok, std::uint32_t progress, std::int32_t result)
{
    return mount_reply { static_cast<std::uint8_t>(ok), progress, result }.encode();
}

// Collects every percentage the connection reports and answers true each time.
struct recorded_progress final : qmapi::idrive_manager_t_callback {
    bool on_progress(int percent) override
    {
        seen.push_back(percent);
        return true;
    }
    std::vector<int> seen;
};

TEST(Connection, WideMountByLetterSendsItsFirstCharacter)
{
    fake_service fake;
    recorded_progress progress;
    qmapi::CServiceConnection connection(nullptr, nullptr, &progress, false);
    int error = 0;
    ASSERT_TRUE(connection.Connect(nullptr, 0, &error)) << error;
    fake.take_requests();

    // The last reply, at 100, ends the mount, so only 30 and 60 reach the callback.
    fake.script({ mount(true, 30, 0), mount(true, 60, 0), mount(true, 100, 0) });
    // Only the first character of "Xyz" is sent; the two flags follow it in argument order, 01 00
    // here and 00 01 for the second call.
    EXPECT_TRUE(connection.MountDrive(u"Xyz", true, false));
    EXPECT_EQ(progress.seen, (std::vector<int> { 30, 60 }));
    fake.script({ mount(false, 0, -4) });
    // A failing reply with result -4 makes MountDrive return false, and the request still counts
    // as sent.
    EXPECT_FALSE(connection.MountDrive(u"Q:", false, true));
    auto requests = fake.take_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], hex("0c000000 746e6d00 58 01 00 00"));
    EXPECT_EQ(requests[1], hex("0c000000 746e6d00 51 00 01 00"));

    // No letter, or none a drive can have: nothing is sent, and the connection still works.
    EXPECT_FALSE(connection.MountDrive(u"", true, false));
    // A single non-ASCII character is refused the same way as an empty string.
    EXPECT_FALSE(connection.MountDrive(u"\u00c4", true, false));
    EXPECT_TRUE(fake.take_requests().empty());
    // A plain lowercase letter still mounts after the refusals, so a refused call leaves the
    // connection usable.
    fake.script({ mount(true, 100, 0) });
    EXPECT_TRUE(connection.MountDrive(u"z", false, false));
}

// Written by record_user_data on each login callback, so the test can see which pointer the
// connection passed.
void* seen_user_data = nullptr;

bool record_user_data(void* user_data, int, int, char*, char*)
{
    seen_user_data = user_data;
    return true;
}

TEST(Connection, LoginCallbackGetsTheUserDataSetLast)
{
    fake_service fake;
    int first = 0, second = 0;
    // The pointer given to the constructor is the one the first login callback receives.
    qmapi::CServiceConnection connection(record_user_data, &first, nullptr, false);
    int error = 0;
    ASSERT_TRUE(connection.Connect(nullptr, 0, &error)) << error;
    const auto lgin_ok = hex("0c000000 6e69676c 01000000");
    fake.script({ lgin_ok });
    EXPECT_TRUE(connection.ManageLogin(u"ftp://h", u"s", false));
    EXPECT_EQ(seen_user_data, &first);
    // SetUserData replaces the constructor's pointer for every later callback.
    connection.SetUserData(&second);
    fake.script({ lgin_ok });
    EXPECT_TRUE(connection.ManageLogin(u"ftp://h", u"s", false));
    EXPECT_EQ(seen_user_data, &second);
}

// The last-error box: on a display through "xmessage" (a stand-in on PATH that records its
// arguments and exits as told), else, or when no window could be shown, on standard error.
TEST(Connection, LastErrorIsShownTitledError)
{
    // mkdtemp replaces the six X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/qm-api-box-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    const std::filesystem::path args = dir / "args", program = dir / "xmessage";
    // PATH and DISPLAY are copied because the setenv and unsetenv calls below may invalidate the
    // pointers getenv returned.
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* saved_display_env = std::getenv("DISPLAY");
    const std::string saved_display = saved_display_env ? saved_display_env : "";
    ::setenv("PATH", (dir.string() + ":" + saved_path).c_str(), 1);
    // errno is set to ENOENT before each call, so this is the text every shown message must carry.
    const std::string text = std::strerror(ENOENT);

    struct box_case {
        const char* display;
        int exit_code;
        bool window;
    };
    // No display: standard error only; display with exit 0: a window and nothing on standard
    // error; display with exit 1: the window is tried, then standard error gets the message.
    for (const box_case c : { box_case { nullptr, 0, false }, box_case { ":7", 0, true }, box_case { ":7", 1, false } }) {
        SCOPED_TRACE(std::string(c.display ? c.display : "no display") + " exit " + std::to_string(c.exit_code));
        // Removed so a file left by the previous case cannot pass as this case's output.
        std::filesystem::remove(args);
        // The script writes each argument on its own line, which is why the checks below look for
        // "-title", "Error" and the text as lines.
        std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << args.string() << "\nexit "
                               << c.exit_code << "\n";
        std::filesystem::permissions(program, std::filesystem::perms(0755));
        if (c.display) ::setenv("DISPLAY", c.display, 1);
        else ::unsetenv("DISPLAY");

        // Standard error is captured around the call only, so nothing else enters the comparison.
        testing::internal::CaptureStderr();
        errno = ENOENT;
        qmapi::CServiceConnection::ShowLastError();
        const std::string err = testing::internal::GetCapturedStderr();

        std::ifstream in(args);
        const std::string shown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (c.display) {
            EXPECT_NE(shown.find("-title\nError\n"), std::string::npos) << shown;
            EXPECT_NE(shown.find(text + "\n"), std::string::npos) << shown;
        } else {
            EXPECT_TRUE(shown.empty()) << "no window is tried without a display";
        }
        EXPECT_EQ(err, c.window ? "" : "Error: " + text + "\n");
    }
    ::setenv("PATH", saved_path.c_str(), 1);
    if (saved_display_env) ::setenv("DISPLAY", saved_display.c_str(), 1);
    else ::unsetenv("DISPLAY");
    std::filesystem::remove_all(dir);
}

TEST(Connection, ServiceThatNeverRunsIsRetriedOnceThenGivesUp)
{
    // The (true, false) form of fake_service, which in the export tests makes start-up fail with
    // ResultServiceCommFailed.
    fake_service fake(true, false);
    platform::service_status pending;
    pending.state = platform::service_state::start_pending;
    // The service is reported as start-pending and never reaches running, so Connect has to wait
    // and then give up.
    platform::service_status_handle("qmsvc").report(pending);
    qmapi::CServiceConnection connection(nullptr, nullptr, nullptr, false);
    // Shortens the wait between start attempts; the elapsed-time check below uses the same 20 ms.
    connection.start_retry_delay = std::chrono::milliseconds(20);
    int error = 0;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(connection.Connect(nullptr, 0, &error));
    EXPECT_EQ(error, -17);
    // At least one full delay passed, showing Connect waited before returning -17.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(20));
}

// The install and re-point roads, which no export takes, with the real service program placed
// beside the module.
class InstallRoad : public testing::Test {
protected:
    void SetUp() override
    {
        // No service and no pipe exist, so Connect must create the service itself.
        fake_.emplace(false, false);
        std::filesystem::create_directories(fake_->root() / "var/log");
        std::filesystem::create_directories(fake_->root() / "lib");
        // QM_QMSVC is the built service program; linking it as lib/qmsvc puts it beside the module
        // path set next.
        std::filesystem::create_symlink(QM_QMSVC, fake_->root() / "lib/qmsvc");
        // Saved so TearDown can restore the module path before anything else.
        saved_module_ = qmapi::module_file();
        qmapi::set_module_file(fake_->root() / "lib/libqmapi.so.1");
    }

    void TearDown() override
    {
        qmapi::set_module_file(saved_module_);
        // Removes whatever service the test installed, then polls up to 500 × 10 ms, five seconds,
        // for it to stop before the fake goes.
        qmapi::CServiceConnection(nullptr, nullptr, nullptr, false).RemoveService();
        for (int i = 0; i < 500 && state() != platform::service_state::stopped; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fake_.reset();
    }

    // Any failure on the way, including a service that does not exist, reads as stopped.
    platform::service_state state()
    {
        std::error_code ec;
        auto scm = platform::service_manager::open(platform::scm_access::all, ec);
        auto svc = scm ? scm->open_service("qmsvc", platform::service_access::query_status, ec) : std::nullopt;
        auto st = svc ? svc->query_status(ec) : std::nullopt;
        return st ? st->state : platform::service_state::stopped;
    }

    // Returns nothing when the service manager or the service cannot be opened.
    std::optional<platform::service_config> config()
    {
        std::error_code ec;
        auto scm = platform::service_manager::open(platform::scm_access::all, ec);
        auto svc = scm ? scm->open_service("qmsvc", platform::service_access::query_config, ec) : std::nullopt;
        return svc ? svc->query_config(ec) : std::nullopt;
    }

    std::optional<fake_service> fake_;
    std::filesystem::path saved_module_;
};

TEST_F(InstallRoad, MissingServiceIsInstalledFromBesideTheModule)
{
    qmapi::CServiceConnection connection(nullptr, nullptr, nullptr, false);
    int error = 0;
    // Without install set, a missing service is an error, -15.
    EXPECT_FALSE(connection.Connect(nullptr, 0, &error));
    EXPECT_EQ(error, -15);

    // With install set, the same Connect creates the service from the program beside the module,
    // set to start automatically, and starts it.
    connection.install = true;
    ASSERT_TRUE(connection.Connect(nullptr, 0, &error)) << error;
    auto installed = config();
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->image_path, (fake_->root() / "lib/qmsvc").string());
    EXPECT_EQ(installed->display_name, "Quillmap Service");
    EXPECT_EQ(installed->start, platform::start_type::auto_start);
    EXPECT_EQ(state(), platform::service_state::running);
}

TEST_F(InstallRoad, RePointRunsTheProgramBesideTheModule)
{
    std::error_code ec;
    auto scm = platform::service_manager::open(platform::scm_access::all, ec);
    // A service that exists but points at a program that is not there.
    ASSERT_TRUE(scm->create_service("qmsvc", "Quillmap Service", platform::service_access::all,
                                    platform::service_type::own_process, platform::start_type::demand_start,
                                    platform::error_control_normal, "/nonexistent/qmsvc", ec));
    qmapi::CServiceConnection connection(nullptr, nullptr, nullptr, false);
    // re_point makes Connect rewrite the service's program path to the one beside the module
    // before starting it.
    connection.re_point = true;
    int error = 0;
    ASSERT_TRUE(connection.Connect(nullptr, 0, &error)) << error;
    EXPECT_EQ(config()->image_path, (fake_->root() / "lib/qmsvc").string());
    EXPECT_EQ(state(), platform::service_state::running);
}

} // namespace

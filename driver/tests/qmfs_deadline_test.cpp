// A service that answers slowly or not at all behind a real mount: every kernel request the driver
// serves ends by its deadline however many requests to the service it takes. A program that a signal
// ends is let go at once; one that catches its signal is let go with EINTR only from a wait that
// changes nothing, after a second, and never from a change. Late answers are dropped, and a handle
// one of them carries is given back.

#include "driver/tests/mount_fixture.hpp"

#include "platform/registry.hpp"
#include "tests/support/program_run.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qmfs_test::eventually;
using qmfs_test::qmfs_mount;
namespace fs = std::filesystem;
using testsupport::run_program;

// One program's call on a file of the drive (renamed to `to`), and the kernel requests it takes at
// most.
struct program_call {
    const char* what;
    std::function<int(const fs::path& file, const fs::path& to)> call;
    drv::request_kind waits_on; // the request the service holds back when it is stuck
    int kernel_requests;
    bool caught_signal_interrupts; // a read through the page cache waits for its page killably
    bool changes;                  // what the service holds back changes the file
};

int stat_of(const fs::path& f)
{
    struct stat st {};
    return ::stat(f.c_str(), &st);
}

int read_of(const fs::path& f)
{
    const int fd = ::open(f.c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    char buf[16];
    return static_cast<int>(::read(fd, buf, sizeof buf));
}

const program_call calls[] = {
    {"stat", [](const fs::path& f, const fs::path&) { return stat_of(f); }, drv::request_kind::create, 1, true, false},
    {"cat", [](const fs::path& f, const fs::path&) { return read_of(f); }, drv::request_kind::read, 3, false, false},
    {"rm", [](const fs::path& f, const fs::path&) { return ::unlink(f.c_str()); }, drv::request_kind::set_info, 2, true,
     true},
    {"mv", [](const fs::path& f, const fs::path& to) { return ::rename(f.c_str(), to.c_str()); },
     drv::request_kind::set_info, 3, true, true},
};

// A file of its own for each run, so nothing the kernel keeps of an earlier one answers for it.
struct run_files {
    explicit run_files(int n) : name("f" + std::to_string(n)), wire(u"\\f" + to_u16(n)), to("g" + std::to_string(n)) {}
    static std::u16string to_u16(int n)
    {
        const std::string s = std::to_string(n);
        return std::u16string(s.begin(), s.end());
    }
    std::string name;
    std::u16string wire;
    std::string to;
};

constexpr std::uint32_t timeout_seconds = 1;

// DriverRequestTimeout of one second.
class qmfs_short_deadline : public qmfs_mount {
protected:
    void before_start() override
    {
        auto key = platform::registry_key::create(platform::registry_hive::local_machine,
                                                  "SOFTWARE\\Tessaline Inc\\Quillmap");
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->set_dword("DriverRequestTimeout", timeout_seconds));
    }
};

// A service that answers every request just inside the deadline: each kernel request still ends
// by it, not after one such wait per request it sends.
TEST_F(qmfs_short_deadline, a_slow_service_holds_no_kernel_request_past_its_deadline)
{
    const std::chrono::milliseconds deadline = std::chrono::seconds(timeout_seconds);
    int run = 0;
    for (const auto& c : calls) {
        if (c.waits_on == drv::request_kind::read)
            continue; // one request per kernel request: the deadline of each is the answer bound
        SCOPED_TRACE(c.what);
        svc_->delay_answers(0ms);
        ASSERT_TRUE(eventually([&] { return svc_->pending_answers() == 0; }, 10s));
        const run_files files(run++);
        svc_->put_file(files.wire, "data");
        svc_->delay_answers(deadline * 9 / 10);
        const auto end = run_program([&] { return c.call(mnt_ / files.name, mnt_ / files.to); },
                                     {.free_it = [&] { svc_->delay_answers(0ms); }});
        ASSERT_TRUE(end);
        EXPECT_TRUE(end->error == 0 || end->error == EIO) << std::strerror(end->error);
        EXPECT_LT(end->took, deadline * c.kernel_requests + 500ms)
            << c.kernel_requests << " kernel requests of " << deadline.count() << " ms each at most";
        std::printf("%s against a slow service: %lld ms, %s\n", c.what, static_cast<long long>(end->took.count()),
                    std::strerror(end->error));
    }
    svc_->delay_answers(0ms);
}

// A stuck service and a program interrupted while it waits: a fatal signal ends the program at
// once; a caught one gets EINTR a second into a wait that changes nothing (a stat), and never ends a
// change (rm, mv), which the service then makes; once the service answers after all, no handle
// stays open.
TEST_F(qmfs_mount, an_interrupted_program_is_let_go_unless_it_lives_on_to_see_a_change_and_handles_go_back)
{
    const int signals[] = {SIGTERM, SIGINT, SIGUSR1};
    int run = 0;
    for (const auto& c : calls) {
        for (const int sig : signals) {
            if (sig == SIGUSR1 && !c.caught_signal_interrupts)
                continue;
            SCOPED_TRACE(std::string(c.what) + " " + ::strsignal(sig));
            const run_files files(run++);
            svc_->put_file(files.wire, "data");
            svc_->clear_requests();
            svc_->hold_answers(c.waits_on);
            const auto end = run_program([&] { return c.call(mnt_ / files.name, mnt_ / files.to); },
                                         {.signal = sig,
                                          .ready = [&] { return !of_kind(c.waits_on).empty(); },
                                          .limit = 3s,
                                          .free_it = [&] { svc_->release_answers(); }});
            svc_->release_answers();
            if (sig == SIGUSR1 && c.changes) {
                EXPECT_FALSE(end) << "a change the program lives on to see was let go";
                EXPECT_TRUE(eventually([&] { return !svc_->exists(files.wire); })) << "the change was not made";
            } else if (!end) {
                ADD_FAILURE() << "the program was not let go";
            } else if (sig == SIGUSR1) {
                EXPECT_EQ(end->signal, 0);
                EXPECT_EQ(end->error, EINTR) << std::strerror(end->error);
            } else {
                EXPECT_EQ(end->signal, sig);
            }
            EXPECT_TRUE(eventually([&] { return svc_->pending_answers() == 0 && svc_->open_handles() == 0; }))
                << svc_->open_handles() << " handles left open";
        }
    }
}

} // namespace

// Programs whose timers tick while they use a drive, as a progress timer or a profiler makes them
// tick (setitimer with an SA_RESTART handler), with three other programs writing files meanwhile:
// the real service, its driver and the client library over Apache mod_dav and vsftpd. Every byte a
// write was answered for reaches the drive and the server, whoever sends it and whatever signal
// that call gets, and no file call answers EINTR, which the kernel would not restart.
//
// QM_SIGNAL_TEST_RUNS=N runs every timed case N times (and reads a 200 MB file) for a run by hand.

#include "tests/drive/quillmap_drive.hpp"
#include "tests/support/dav_server.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/ftp_server.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/random_bytes.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class backend { apache, vsftpd };

const char* backend_name(backend b) { return b == backend::apache ? "apache" : "vsftpd"; }

// How many times each timed case runs: a few in the suite, more by hand.
int runs(int in_suite)
{
    const char* n = std::getenv("QM_SIGNAL_TEST_RUNS");
    return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : in_suite;
}

bool by_hand() { return std::getenv("QM_SIGNAL_TEST_RUNS") != nullptr; }

// What a program run in a child reports back.
struct child_report {
    int error = 0;       // errno of the call that failed for good (0: none)
    long interrupted = 0; // calls that answered EINTR
    long long bytes = 0;  // bytes moved
};

void on_tick(int) {}

// Runs program in a child process whose SIGALRM has an SA_RESTART handler and ticks every
// tick_us (0: no timer). Nullopt when it did not end within its limit (it is killed then).
std::optional<child_report> run_ticking(long tick_us, const std::function<child_report()>& program,
                                        std::chrono::seconds limit = 60s)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0) {
        ::close(fds[0]);
        if (tick_us > 0) {
            struct sigaction sa {};
            sa.sa_handler = on_tick;
            sa.sa_flags = SA_RESTART;
            ::sigaction(SIGALRM, &sa, nullptr);
            const itimerval every{{0, tick_us}, {0, tick_us}};
            ::setitimer(ITIMER_REAL, &every, nullptr);
        }
        const child_report r = program();
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        [[maybe_unused]] const auto n = ::write(fds[1], &r, sizeof r);
        ::_exit(0);
    }
    ::close(fds[1]);
    child_report r;
    pollfd p{fds[0], POLLIN, 0};
    const bool came = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) == 1 &&
                      ::read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    ::close(fds[0]);
    if (!came)
        ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return came ? std::optional(r) : std::nullopt;
}

// A write of all of data at offset (pwrite when offset >= 0), retried on EINTR as glibc's
// TEMP_FAILURE_RETRY retries it; counts the EINTRs.
bool write_all(int fd, const char* data, std::size_t n, off_t offset, child_report& r)
{
    for (std::size_t done = 0; done < n;) {
        const ssize_t w = offset >= 0 ? ::pwrite(fd, data + done, n - done, offset + static_cast<off_t>(done))
                                      : ::write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR) {
            ++r.interrupted;
            continue;
        }
        if (w <= 0) {
            r.error = w < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<std::size_t>(w);
        r.bytes += w;
    }
    return true;
}

// Opens, retried on EINTR; counts the EINTRs.
int open_retrying(const fs::path& p, int flags, child_report& r)
{
    for (;;) {
        const int fd = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EINTR)
            return fd;
        ++r.interrupted;
    }
}

// A new file written whole in writes of `piece` bytes, then closed: the close's answer counts. It
// is opened as a shell's redirection opens it.
child_report write_new_file(const fs::path& p, const std::string& data, std::size_t piece)
{
    child_report r;
    const int fd = open_retrying(p, O_WRONLY | O_CREAT | O_TRUNC, r);
    if (fd < 0) {
        r.error = errno;
        return r;
    }
    for (std::size_t at = 0; at < data.size() && r.error == 0; at += piece)
        write_all(fd, data.data() + at, std::min(piece, data.size() - at), -1, r);
    if (::close(fd) != 0 && r.error == 0)
        r.error = errno == EINTR ? (++r.interrupted, 0) : errno;
    return r;
}

class SignalledPrograms : public testing::TestWithParam<backend> {
protected:
    void SetUp() override
    {
        if (auto missing = testsupport::quillmap_drive_host::missing_prerequisite(); !missing.empty())
            GTEST_SKIP() << missing;
        if (GetParam() == backend::apache) {
            if (!testsupport::dav_server::installed(testsupport::dav_server::kind::apache))
                GTEST_SKIP() << "Apache with mod_dav is not installed";
            dav_ = std::make_unique<testsupport::dav_server>(testsupport::dav_server::kind::apache);
            site_ = dav_->root();
            dav_->make_folder("unread");
        } else {
            fs::create_directories(dir_.path / "site");
            ftp_ = std::make_unique<testsupport::ftp_server>(
                testsupport::ftp_server_options{testsupport::ftp_server_kind::vsftpd, dir_.path / "site"});
            site_ = ftp_->root();
            fs::create_directories(site_ / "unread");
            const auto& account = ftp_->account();
            ASSERT_EQ(::chown((site_ / "unread").c_str(), account.uid, account.gid), 0);
        }
        host_ = std::make_unique<testsupport::quillmap_drive_host>();
        drive_ = host_->root() / "mnt" / backend_name(GetParam());
        if (dav_) {
            ASSERT_EQ(host_->mount_dav(drive_, *dav_), ResultOk);
        } else {
            testsupport::ftp_site site{ftp_->url("/"), ftp_->account().name, ftp_->account().password};
            ASSERT_EQ(host_->mount_ftp(drive_, site), ResultOk);
        }
        ASSERT_TRUE(testsupport::is_mount_point(drive_));
        fs::create_directories(drive_ / "busy");
        start_busy_writers();
    }

    void TearDown() override
    {
        stop_busy_writers();
        host_.reset();
        ftp_.reset();
        dav_.reset();
    }

    // Three programs that make files of 64 KiB in writes of 4 KiB, one after another, until told
    // to stop: the drive's other work, and enough files made in pieces that new files gather their
    // writes. Returns once they have made the files that decide it.
    void start_busy_writers()
    {
        int stop[2], made[2];
        ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(made, O_CLOEXEC | O_NONBLOCK), 0);
        const std::string record(4096, 'b');
        for (int w = 0; w < 3; ++w) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(stop[1]);
                for (int n = 0; n < 20000; ++n) {
                    pollfd p{stop[0], POLLIN, 0};
                    if (::poll(&p, 1, 0) != 0)
                        break;
                    const fs::path f = drive_ / "busy" / ("w" + std::to_string(w) + "-" + std::to_string(n % 8));
                    ::unlink(f.c_str());
                    const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                    if (fd < 0)
                        continue;
                    for (int i = 0; i < 16; ++i)
                        if (::write(fd, record.data(), record.size()) < 0 && errno != EINTR)
                            break;
                    ::close(fd);
                    [[maybe_unused]] const auto m = ::write(made[1], "m", 1);
                }
                ::_exit(0);
            }
            busy_.push_back(pid);
        }
        ::close(stop[0]);
        ::close(made[1]);
        stop_busy_ = stop[1];
        int files = 0;
        for (const auto until = std::chrono::steady_clock::now() + 60s;
             files < 24 && std::chrono::steady_clock::now() < until;) {
            pollfd p{made[0], POLLIN, 0};
            char buf[64];
            if (::poll(&p, 1, 1000) == 1)
                files += static_cast<int>(std::max<ssize_t>(0, ::read(made[0], buf, sizeof buf)));
        }
        ::close(made[0]);
        ASSERT_GE(files, 24) << "the other writers made too few files";
    }

    void stop_busy_writers()
    {
        if (stop_busy_ >= 0)
            ::close(stop_busy_);
        stop_busy_ = -1;
        for (const pid_t pid : busy_) {
            int status = 0;
            for (int i = 0; i < 600 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(100ms);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        busy_.clear();
    }

    // Whether the server's copy of name holds data, once its upload is done (within a minute; at
    // once when the drive's copy differs already).
    bool server_holds(const std::string& name, const std::string& data, bool drive_holds = true)
    {
        for (const auto until = std::chrono::steady_clock::now() + (drive_holds ? 60s : 0s);;
             std::this_thread::sleep_for(200ms)) {
            if (fs::exists(site_ / name) && fs::file_size(site_ / name) == data.size() &&
                testsupport::read_file(site_ / name) == data)
                return true;
            if (std::chrono::steady_clock::now() >= until)
                return false;
        }
    }

    // Where the drive's copy first differs from data, as a message ("" when equal).
    static std::string difference(const std::string& seen, const std::string& data)
    {
        if (seen == data)
            return "";
        std::size_t at = 0;
        while (at < seen.size() && at < data.size() && seen[at] == data[at])
            ++at;
        std::size_t zeros = 0;
        while (at + zeros < seen.size() && seen[at + zeros] == '\0')
            ++zeros;
        return std::to_string(seen.size()) + " bytes of " + std::to_string(data.size()) + ", first difference at " +
               std::to_string(at) + " (" + std::to_string(zeros) + " zero bytes from there)";
    }

    testsupport::temp_folder dir_{"qm-signalled"};
    std::unique_ptr<testsupport::dav_server> dav_;
    std::unique_ptr<testsupport::ftp_server> ftp_;
    std::unique_ptr<testsupport::quillmap_drive_host> host_;
    fs::path site_;
    fs::path drive_;
    std::vector<pid_t> busy_;
    int stop_busy_ = -1;
};

// 4 MB in 4 KiB writes under ticking timers: each write answered is on the drive and the server.
TEST_P(SignalledPrograms, EveryByteWrittenUnderATimerReachesTheDriveAndTheServer)
{
    struct timer_case {
        long tick_us;
        int runs;
    };
    const timer_case timers[] = {{50, runs(3)}, {200, runs(2)}, {10000, runs(1)}};
    int file = 0;
    for (const auto& t : timers) {
        int whole = 0;
        long eintr = 0;
        for (int run = 0; run < t.runs; ++run) {
            SCOPED_TRACE("timer of " + std::to_string(t.tick_us) + " us, run " + std::to_string(run));
            const std::string name = "written-" + std::to_string(file++);
            const std::string data = testsupport::random_bytes(4 << 20, static_cast<unsigned>(file));
            const auto r = run_ticking(t.tick_us, [&] { return write_new_file(drive_ / name, data, 4096); });
            ASSERT_TRUE(r) << "the writer did not end";
            EXPECT_EQ(r->error, 0) << std::strerror(r->error);
            eintr += r->interrupted;
            const std::string diff = difference(testsupport::read_file(drive_ / name), data);
            EXPECT_EQ(diff, "") << "the drive's copy differs";
            const bool on_server = server_holds(name, data, diff.empty());
            EXPECT_TRUE(on_server) << "the server's copy differs: "
                                   << difference(testsupport::read_file(site_ / name), data);
            whole += diff.empty() && on_server ? 1 : 0;
        }
        std::printf("%s, timer of %ld us: %d of %d files whole on the drive and the server, %ld EINTRs retried\n",
                    backend_name(GetParam()), t.tick_us, whole, t.runs, eintr);
    }
}

// Another program opens and reads a file while it is written, under a 30 us timer: the writer's
// gathered bytes are neither lost nor kept from the reader, and none of its calls answer EINTR.
TEST_P(SignalledPrograms, AFileReadUnderATimerWhileItIsWrittenKeepsAllItsBytes)
{
    const int rounds = runs(6);
    int whole = 0;
    for (int run = 0; run < rounds; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string name = "shared-" + std::to_string(run);
        const std::string data = testsupport::random_bytes(250000, static_cast<unsigned>(100 + run));
        const int writer = ::open((drive_ / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(writer, 0) << std::strerror(errno);
        // The reader opens and reads the file over and over while the writer writes it.
        int go[2];
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        std::thread reader_run;
        std::optional<child_report> read_report;
        reader_run = std::thread([&] {
            read_report = run_ticking(30, [&] {
                child_report r;
                ::close(go[1]);
                std::string buf(64 << 10, '\0');
                for (int i = 0; i < 5000; ++i) {
                    pollfd p{go[0], POLLIN, 0};
                    const bool last = ::poll(&p, 1, 0) != 0;
                    const int fd = open_retrying(drive_ / name, O_RDONLY, r);
                    if (fd < 0) {
                        r.error = errno;
                        break;
                    }
                    for (;;) {
                        const ssize_t n = ::read(fd, buf.data(), buf.size());
                        if (n < 0 && errno == EINTR) {
                            ++r.interrupted;
                            continue;
                        }
                        if (n <= 0)
                            break;
                        r.bytes += n;
                    }
                    ::close(fd);
                    if (last)
                        break;
                }
                return r;
            });
        });
        int write_error = 0;
        for (std::size_t at = 0; at < data.size() && write_error == 0; at += 4096) {
            const std::size_t n = std::min<std::size_t>(4096, data.size() - at);
            if (::write(writer, data.data() + at, n) != static_cast<ssize_t>(n))
                write_error = errno;
            if (at % (32 << 10) == 0)
                std::this_thread::sleep_for(2ms);
        }
        ::close(go[1]);
        reader_run.join();
        EXPECT_EQ(write_error, 0) << "the writer's write failed: " << std::strerror(write_error);
        ::close(go[0]);
        EXPECT_EQ(::close(writer), 0) << std::strerror(errno);
        ASSERT_TRUE(read_report) << "the reader did not end";
        EXPECT_EQ(read_report->error, 0) << std::strerror(read_report->error);
        EXPECT_EQ(read_report->interrupted, 0) << "the reader's calls answered EINTR";
        const std::string diff = difference(testsupport::read_file(drive_ / name), data);
        EXPECT_EQ(diff, "") << "the drive's copy differs";
        const bool on_server = server_holds(name, data, diff.empty());
        EXPECT_TRUE(on_server) << "the server's copy differs: " << difference(testsupport::read_file(site_ / name), data);
        whole += diff.empty() && on_server ? 1 : 0;
    }
    std::printf("%s: %d of %d files read while written whole on the drive and the server\n",
                backend_name(GetParam()), whole, rounds);
}

// Plain file calls under ticking timers never answer EINTR: 2,000 pwrites to a file, and a large
// file read through.
TEST_P(SignalledPrograms, PwritesAndALargeReadUnderATimerSeeNoEintr)
{
    constexpr std::size_t file_bytes = 8 << 20;
    constexpr int pwrites = 2000;
    std::string expected = testsupport::random_bytes(file_bytes, 7);
    {
        const int fd = ::open((drive_ / "pwritten").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, expected.data(), expected.size()), static_cast<ssize_t>(expected.size()));
        ASSERT_EQ(::close(fd), 0);
    }
    const std::string records = testsupport::random_bytes(pwrites * 4096, 8);
    std::vector<off_t> offsets;
    for (int i = 0; i < pwrites; ++i)
        offsets.push_back(static_cast<off_t>((static_cast<std::size_t>(i) * 7919 * 4096) % file_bytes));
    for (int i = 0; i < pwrites; ++i)
        std::memcpy(expected.data() + offsets[i], records.data() + i * 4096, 4096);
    for (const long tick_us : {10000L, 200L}) {
        SCOPED_TRACE("pwrites under a timer of " + std::to_string(tick_us) + " us");
        const auto r = run_ticking(tick_us, [&] {
            child_report r;
            const int fd = open_retrying(drive_ / "pwritten", O_WRONLY, r);
            if (fd < 0) {
                r.error = errno;
                return r;
            }
            for (int i = 0; i < pwrites && r.error == 0; ++i) {
                const ssize_t w = ::pwrite(fd, records.data() + i * 4096, 4096, offsets[i]);
                if (w < 0 && errno == EINTR)
                    ++r.interrupted; // counted, not retried: the write must not have been needed again
                else if (w != 4096)
                    r.error = w < 0 ? errno : EIO;
            }
            if (::close(fd) != 0 && r.error == 0)
                r.error = errno;
            return r;
        });
        ASSERT_TRUE(r) << "the writer did not end";
        EXPECT_EQ(r->error, 0) << std::strerror(r->error);
        EXPECT_EQ(r->interrupted, 0) << "pwrites answered EINTR";
        std::printf("%s: %d pwrites under a timer of %ld us, %ld EINTRs\n", backend_name(GetParam()), pwrites,
                    tick_us, r->interrupted);
    }
    EXPECT_EQ(difference(testsupport::read_file(drive_ / "pwritten"), expected), "");
    EXPECT_TRUE(server_holds("pwritten", expected));

    // A file the drive has not read yet, read through from the server (in a folder it has not
    // listed yet).
    const std::size_t large = (by_hand() ? 200 : 48) << 20;
    {
        const std::string block = testsupport::random_bytes(1 << 20, 9);
        std::string content;
        for (std::size_t at = 0; at < large; at += block.size())
            content += block;
        if (dav_)
            dav_->write_file("unread/large.bin", content);
        else
            testsupport::write_file(site_ / "unread" / "large.bin", content);
    }
    const auto r = run_ticking(200, [&] {
        child_report r;
        const int fd = open_retrying(drive_ / "unread" / "large.bin", O_RDONLY, r);
        if (fd < 0) {
            r.error = errno;
            return r;
        }
        std::string buf(128 << 10, '\0');
        for (;;) {
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) {
                ++r.interrupted;
                continue;
            }
            if (n < 0)
                r.error = errno;
            if (n <= 0)
                break;
            r.bytes += n;
        }
        ::close(fd);
        return r;
    });
    ASSERT_TRUE(r) << "the reader did not end";
    EXPECT_EQ(r->error, 0) << std::strerror(r->error);
    EXPECT_EQ(r->bytes, static_cast<long long>(large));
    EXPECT_EQ(r->interrupted, 0) << "reads answered EINTR";
    std::printf("%s: %zu MB read under a timer of 200 us, %ld EINTRs\n", backend_name(GetParam()), large >> 20,
                r->interrupted);
}

INSTANTIATE_TEST_SUITE_P(Servers, SignalledPrograms, testing::Values(backend::apache, backend::vsftpd),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

} // namespace

// The main loop in-process over a real listening socket: a client whose login waits on its server
// holds up no other client, a login past the time limit is answered -2, and a stop lets the
// running commands finish while the clients are still answered.

#include "protocol/cmd_client_records.hpp"
#include "service/core/command_server.hpp"
#include "service/core/drv_mgr.hpp"
#include "service/ground/settings.hpp"
#include "service/core/tests/fake_connection.hpp"
#include "service/ground/tests/temp_root.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using platform::pipe_status;
using bytes_t = std::vector<std::uint8_t>;

// Logins whose connection test waits until the test lets it go.
class login_gate {
public:
    // Counts the arrival and wakes wait_for_login, then blocks until open() is called, and returns
    // 0 as the login's result.
    std::int32_t pass()
    {
        std::unique_lock hold(lock_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(hold, [&] { return open_; });
        return 0;
    }
    // Releases every login that is waiting, and every later one passes straight through.
    void open()
    {
        std::lock_guard hold(lock_);
        open_ = true;
        changed_.notify_all();
    }
    // False when fewer logins than count reached the gate in time: a login that never starts
    // fails the test instead of holding it up for good.
    [[nodiscard]] bool wait_for_login(int count)
    {
        std::unique_lock hold(lock_);
        // The wait is bounded at 20 seconds, so a test whose login never arrives fails instead of
        // hanging.
        return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return waiting_ >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

// Stands in for a site connection whose login check stops at the shared gate.
class gated_connection : public fake_connection {
public:
    explicit gated_connection(login_gate& gate) : gate_(gate) { }
    std::int32_t verify_login() override { return gate_.pass(); }

private:
    login_gate& gate_;
};

class CommandServer : public temp_root_test {
protected:
    // Saves LoginTimeLimit for TearDown to restore, makes drv_mgr build gated connections for
    // WebDAV logins, and runs the server loop on its own thread over a pipe under the temporary
    // root.
    void SetUp() override
    {
        temp_root_test::SetUp();
        saved_limit_ = global_settings().LoginTimeLimit;
        connection_builders builders;
        builders.webdav = [this](iconnection_callback&, const webdav_params&) -> std::shared_ptr<iconnection> {
            return std::make_shared<gated_connection>(gate_);
        };
        drives_ = std::make_unique<drv_mgr>(builders, nullptr);
        context_ = std::make_unique<command_context>(command_context { *drives_, nullptr, nullptr, reply_buffer_ });
        server_ = std::make_unique<command_server>(*context_, stop_);
        path_ = root_ / "pipe/commands";
        ASSERT_TRUE(server_->create_pipe_instance(path_));
        // end_ keeps the loop's result, and stops_ counts calls to the callback run() is given.
        loop_ = std::thread([this] { end_ = server_->run([this] { ++stops_; }); });
    }
    // The gate opens before the stop so that a login still waiting can end, and the loop thread is
    // joined before the server and drives it uses are destroyed.
    void TearDown() override
    {
        gate_.open();
        stop_.set();
        if (loop_.joinable()) loop_.join();
        server_.reset();
        drives_.reset();
        global_settings().LoginTimeLimit = saved_limit_;
        temp_root_test::TearDown();
    }

    platform::message_pipe connect()
    {
        std::error_code ec;
        auto pipe = platform::message_pipe::connect(path_, ec);
        EXPECT_TRUE(pipe.valid()) << ec.message();
        return pipe;
    }
    static std::optional<bytes_t> reply(platform::message_pipe& pipe, int timeout_ms = 20000)
    {
        // Gives nullopt on timeout or on a failed read, so callers can assert an answer came.
        if (!pipe.wait_readable(timeout_ms)) return std::nullopt;
        bytes_t buf(4096);
        auto r = pipe.read(buf);
        if (r.status != pipe_status::ok) return std::nullopt;
        buf.resize(r.bytes);
        return buf;
    }
    // The mount reply that ends a login, after any progress replies.
    static std::optional<mount_reply> final_reply(platform::message_pipe& pipe)
    {
        for (;;) {
            auto r = reply(pipe);
            auto m = r ? read_mount_reply(*r) : std::nullopt;
            // A reply with ok 1 and progress below 100 is a progress reply and is skipped;
            // anything else, or no reply, ends the loop.
            if (!m || !(m->ok == 1 && m->progress < 100)) return m;
        }
    }
    static std::optional<std::u16string> drives_list(platform::message_pipe& pipe)
    {
        EXPECT_EQ(pipe.write(write_header_only(cmd::gdsl)).status, pipe_status::ok);
        auto r = reply(pipe);
        return r ? read_gdsl_reply(*r) : std::nullopt;
    }
    static bytes_t login(std::string_view letter)
    {
        cvdtserv_cmds::mount_dav_cmd m;
        m.DriveLetter = std::string(letter);
        // Port 1 on the loopback address; the gated connection answers the login, so the address
        // is never reached.
        m.URL = "http://127.0.0.1:1/dav/";
        m.ScheduleAutoMountOnly = 0;
        return cvdtserv_cmds::write_mount_dav(m);
    }

    // A client whose login waits at the gate, under the time limit given.
    platform::message_pipe waiting_login(std::uint32_t limit_ms)
    {
        // Set before connecting, so this login runs under the new limit.
        global_settings().LoginTimeLimit = limit_ms;
        auto pipe = connect();
        EXPECT_EQ(pipe.write(login("X")).status, pipe_status::ok);
        // Returns only once the login is held at the gate, so the tests that follow know it is in
        // progress.
        EXPECT_TRUE(gate_.wait_for_login(1)) << "the login never reached its server";
        return pipe;
    }

    login_gate gate_;
    platform::event stop_ { true, false };
    std::unique_ptr<drv_mgr> drives_;
    std::vector<std::uint8_t> reply_buffer_;
    std::unique_ptr<command_context> context_;
    std::unique_ptr<command_server> server_;
    std::filesystem::path path_;
    std::thread loop_;
    std::atomic<int> stops_ { 0 };
    // Stays failed unless run() returns, which the stop test checks after joining.
    command_server::loop_end end_ = command_server::loop_end::failed;
    std::uint32_t saved_limit_ = 0;
};

TEST_F(CommandServer, AWaitingLoginHoldsUpNoOtherClient)
{
    auto waiting = waiting_login(60000);
    auto other = connect();

    auto listed = drives_list(other);
    ASSERT_TRUE(listed) << "the other client got no answer";
    // A zero wait checks that no reply is there yet, while the gate is still shut.
    EXPECT_FALSE(waiting.wait_readable(0)) << "the login was answered before it ended";
    gate_.open();
    auto m = final_reply(waiting);
    ASSERT_TRUE(m) << "the login that went on is answered";
    EXPECT_EQ(m->result, -6) << "logged in, but no driver to mount with";
}

TEST_F(CommandServer, ALoginPastTheTimeLimitIsAnsweredMinusTwo)
{
    // The gate stays shut until TearDown, so after 300 ms the time limit answers the login.
    auto waiting = waiting_login(300);
    auto m = final_reply(waiting);
    ASSERT_TRUE(m) << "no answer past the time limit";
    EXPECT_EQ(m->ok, 0);
    EXPECT_EQ(m->result, -2);
}

TEST_F(CommandServer, StopLetsTheRunningCommandFinishWhileOthersAreAnswered)
{
    auto waiting = waiting_login(60000);
    auto other = connect();
    // Stop is set while the first login is still held at the gate.
    stop_.set();

    EXPECT_TRUE(drives_list(other)) << "a stopping service still answers";
    ASSERT_EQ(other.write(login("Y")).status, pipe_status::ok);
    auto m = final_reply(other);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ok, 0) << "no new login once stopping";
    EXPECT_EQ(m->result, -6);
    EXPECT_EQ(stops_.load(), 0) << "the stop waits for the running login";

    gate_.open();
    EXPECT_TRUE(final_reply(waiting)) << "the running login is answered";
    // The loop returns only after the held login has been answered.
    loop_.join();
    EXPECT_EQ(end_, command_server::loop_end::stopped);
    EXPECT_EQ(stops_.load(), 1);
}

// Logins of one user still running past their limit are bounded: past that many, the next login
// is answered -2 without starting; root's are not counted.
TEST(LateLogins, OneUsersLateLoginsAreBounded)
{
    const std::uint32_t saved = global_settings().LoginTimeLimit;
    // A 20 ms limit makes each login_within call return -2 quickly while its work stays blocked at
    // the gate.
    global_settings().LoginTimeLimit = 20;
    login_gate gate;
    std::atomic<int> started { 0 };
    {
        drv_mgr drives(connection_builders {}, nullptr);
        auto waits = [&](const command_caller&) {
            ++started;
            return gate.pass();
        };
        const command_caller user { 7, 1000 };
        // Each of these logins starts, passes its limit and is answered -2, leaving
        // max_late_per_user logins of user 1000 still running.
        for (std::size_t i = 0; i < login_runner::max_late_per_user; ++i)
            EXPECT_EQ(drives.login_within(user, false, waits), -2);
        EXPECT_TRUE(gate.wait_for_login(static_cast<int>(login_runner::max_late_per_user)));
        // One more login for the same user is refused before it starts, which the count checked on
        // the next line shows.
        EXPECT_EQ(drives.login_within(user, false, waits), -2);
        EXPECT_EQ(started.load(), static_cast<int>(login_runner::max_late_per_user)) << "one login too many started";
        // The service caller is not counted against the user's bound, so its login starts, making
        // one more arrival at the gate.
        EXPECT_EQ(drives.login_within(service_caller, false, waits), -2);
        EXPECT_TRUE(gate.wait_for_login(static_cast<int>(login_runner::max_late_per_user) + 1));
        // The gate opens before drv_mgr is destroyed at the closing brace, so the blocked logins
        // can finish.
        gate.open();
    }
    // Once the scope ends, the count is still one past the bound: nothing else started.
    EXPECT_EQ(started.load(), static_cast<int>(login_runner::max_late_per_user) + 1);
    global_settings().LoginTimeLimit = saved;
}

} // namespace

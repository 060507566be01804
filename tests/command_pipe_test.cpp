// The command pipe of the real service program while one client's command waits: on a login to a
// server that does not answer, on an unmount whose changes cannot reach the server yet, on an
// unmount of a volume a program still uses. Other clients are answered meanwhile, and the waiting
// client gets the answer that says what happened.

#include "platform/registry.hpp"
#include "platform/unique_fd.hpp"
#include "tests/support/tcp_relay.hpp"
#include "protocol/cmd_client_records.hpp"
#include "service/ground/settings.hpp"
#include "tests/support/service_drives.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <list>

namespace {

using namespace testsupport;

constexpr std::uint32_t login_limit_ms = 3000;

// A site that takes connections and then never answers, or answers one byte every two seconds.
class scripted_server {
public:
    enum class behaviour { silent, trickle };

    explicit scripted_server(behaviour b)
        : behaviour_(b)
    {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_.get(), 16) != 0
            || ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("scripted server cannot listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~scripted_server()
    {
        done_ = true;
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/dav/"; }

private:
    void serve()
    {
        const std::string answer = "HTTP/1.1 207 Multi-Status\r\nX-Padding: " + std::string(4096, 'a');
        std::list<std::pair<platform::unique_fd, std::size_t>> clients;
        auto next_byte = std::chrono::steady_clock::now();
        while (!done_) {
            pollfd p { listener_.get(), POLLIN, 0 };
            if (::poll(&p, 1, 100) > 0) clients.emplace_back(platform::unique_fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)), 0);
            if (behaviour_ != behaviour::trickle || std::chrono::steady_clock::now() < next_byte) continue;
            next_byte += std::chrono::seconds(2);
            for (auto& [fd, sent] : clients)
                if (fd && sent < answer.size() && ::send(fd.get(), &answer[sent], 1, MSG_NOSIGNAL) == 1) ++sent;
        }
    }

    behaviour behaviour_;
    platform::unique_fd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> done_ { false };
    std::thread thread_;
};

class CommandPipe : public service_drive_test {
protected:
    void before_start() override
    {
        auto key = platform::registry_key::create(platform::registry_hive::local_machine, service_settings_key);
        ASSERT_TRUE(key);
        key->set_dword("LoginTimeLimit", login_limit_ms);
    }

    // Sends 'gdsl' on pipe and reads its answer.
    static std::optional<std::u16string> drives_list(platform::message_pipe& pipe)
    {
        EXPECT_EQ(pipe.write(write_header_only(cmd::gdsl)).status, pipe_status::ok);
        auto r = reply(pipe);
        return r ? read_gdsl_reply(*r) : std::nullopt;
    }

    static constexpr const char* held_text = "uploaded before the drive goes";

    // Mounts X through relay on pipe and writes a file whose upload the relay then holds.
    void mount_with_held_upload(platform::message_pipe& pipe, testsupport::tcp_relay& relay, bool auto_remove)
    {
        auto m = site("X");
        m.URL = "http://127.0.0.1:" + std::to_string(relay.port()) + "/";
        m.AutoRemove = auto_remove ? 1 : 0;
        ASSERT_EQ(mount(pipe, m).result, 0);
        ASSERT_TRUE(volume_of('X'));
        // The folder's listing is fresh: the new file below needs no request of its own.
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(link('X'))) { }
        relay.hold_after(0);  // from now on the server hears nothing more
        {
            std::ofstream out(link('X') / "late.txt");
            out << held_text;
        }
        ASSERT_TRUE(relay.wait_held(10s)) << "the upload never went out";
    }

    // The final mount reply on pipe after its progress replies.
    static std::optional<mount_reply> final_mount_reply(platform::message_pipe& pipe)
    {
        for (;;) {
            auto r = reply(pipe);
            auto m = r ? read_mount_reply(*r) : std::nullopt;
            if (!m || !(m->ok == 1 && m->progress < 100)) return m;
        }
    }
};

// A login to a server that never answers, or answers a byte at a time, holds up no other client,
// and the mounting client gets -2 once the login time limit has passed.
TEST_F(CommandPipe, ALoginToASlowServerHoldsUpNoOtherClient)
{
    for (auto b : { scripted_server::behaviour::silent, scripted_server::behaviour::trickle }) {
        SCOPED_TRACE(b == scripted_server::behaviour::silent ? "silent server" : "trickling server");
        scripted_server slow(b);
        auto mounting = connect();
        auto other = connect();
        auto m = site("S");
        m.URL = slow.url();
        ASSERT_EQ(mounting.write(cvdtserv_cmds::write_mount_dav(m)).status, pipe_status::ok);
        std::this_thread::sleep_for(200ms);  // the login is under way

        auto listed = drives_list(other);
        ASSERT_TRUE(listed) << "the other client got no answer";
        EXPECT_EQ(*listed, u"");
        EXPECT_FALSE(mounting.wait_readable(0)) << "the login was over before the other client was answered";

        auto final = final_mount_reply(mounting);
        ASSERT_TRUE(final) << "no answer to the mount";
        EXPECT_EQ(final->ok, 0);
        EXPECT_EQ(final->result, -2);
        EXPECT_FALSE(volume_of('S'));
    }
    // A good login works as before.
    auto pipe = connect();
    EXPECT_EQ(mount(pipe, site("X")).result, 0);
}

// While an unmount waits for the drive's last upload, other clients are answered; the unmounting
// client's answer comes only once the upload is on the server.
TEST_F(CommandPipe, AnUnmountWaitingForItsUploadHoldsUpNoOtherClient)
{
    testsupport::tcp_relay relay(server_->port());
    auto pipe = connect();
    mount_with_held_upload(pipe, relay, false);

    ASSERT_EQ(pipe.write(cvdtserv_cmds::write_unmount({ "X" })).status, pipe_status::ok);
    std::this_thread::sleep_for(200ms);  // the unmount is under way
    auto other = connect();
    auto listed = drives_list(other);
    ASSERT_TRUE(listed) << "the other client got no answer";
    EXPECT_EQ(*listed, u"") << "X is on its way out";
    EXPECT_FALSE(pipe.wait_readable(0)) << "the unmount answered before its upload reached the server";

    relay.stop();  // the held connection ends; the upload tries again and gets through
    relay.start();
    auto answer = reply(pipe);
    ASSERT_TRUE(answer);
    auto result = read_result_reply(*answer, cmd::umnt);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
    EXPECT_EQ(server_->read_file("late.txt"), held_text);
}

// A client that goes takes its AutoRemove drive with it; while that drive waits for its last upload,
// other clients are answered, and the upload still reaches the server.
TEST_F(CommandPipe, ADepartedClientsDriveDrainsWhileOthersAreAnswered)
{
    testsupport::tcp_relay relay(server_->port());
    {
        auto leaving = connect();
        mount_with_held_upload(leaving, relay, true);
    }
    std::this_thread::sleep_for(200ms);  // the drive is on its way out
    auto other = connect();
    auto listed = drives_list(other);
    ASSERT_TRUE(listed) << "the other client got no answer";
    EXPECT_EQ(*listed, u"");
    EXPECT_FALSE(fs::exists(server_->disk_path("late.txt"))) << "the upload was still held";

    relay.stop();
    relay.start();
    EXPECT_TRUE(eventually([&] { return server_->read_file("late.txt") == held_text; }, 30s))
        << "the departed client's upload never reached the server";
    EXPECT_FALSE(fs::exists(fs::symlink_status(link('X'))));
}

// A stopping service answers its clients while its drives wait for their last uploads, and stops
// once they are on the server.
TEST_F(CommandPipe, AStoppingServiceAnswersClientsWhileItsDrivesDrain)
{
    testsupport::tcp_relay relay(server_->port());
    auto pipe = connect();
    mount_with_held_upload(pipe, relay, false);
    std::error_code ec;
    ASSERT_TRUE(service()->control(platform::service_control::stop, nullptr, ec)) << ec.message();
    std::this_thread::sleep_for(200ms);  // the stop is under way

    auto other = connect();
    EXPECT_TRUE(drives_list(other)) << "the stopping service answered no client";
    EXPECT_NE(state(), platform::service_state::stopped) << "stopped before the upload reached the server";

    relay.stop();
    relay.start();
    EXPECT_TRUE(eventually([&] { return state() == platform::service_state::stopped; }, 30s));
    EXPECT_EQ(server_->read_file("late.txt"), held_text);
}

// An unmount of a volume a program still holds a file of says so; the volume goes once it is closed.
TEST_F(CommandPipe, AnUnmountOfAVolumeStillInUseFails)
{
    auto pipe = connect();
    ASSERT_EQ(mount(pipe, site("X")).result, 0);
    auto volume = volume_of('X');
    ASSERT_TRUE(volume);
    platform::unique_fd held(::open((link('X') / "hello.txt").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);

    ASSERT_EQ(pipe.write(cvdtserv_cmds::write_unmount({ "X" })).status, pipe_status::ok);
    auto answer = reply(pipe);
    ASSERT_TRUE(answer);
    auto result = read_result_reply(*answer, cmd::umnt);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->ok) << "success over a volume still in use";
    EXPECT_EQ(result->result, -1);
    char byte = 0;
    EXPECT_EQ(::read(held.get(), &byte, 1), 1) << "the open file still reads";
    held.reset();
    EXPECT_TRUE(eventually([&] { return !is_mount_point(*volume); }, 20s)) << "the volume goes once closed";
    EXPECT_FALSE(unmount(pipe, "X")) << "nothing left to unmount";
}

} // namespace

#include "driver/daemon.hpp"

#include "driver/mount_table.hpp"
#include "driver/peer_pipes.hpp"
#include "platform/paths.hpp"
#include "protocol/driver_timeout.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

namespace qmfs {

namespace {

// How often the pipe is looked at for replies nobody waits for.
constexpr int idle_read_ms = 1000;

drv::byte_vector answer(std::uint32_t error, drv::byte_span output = {})
{
    return drv::encode(drv::ctl_answer{error, output});
}

// The output of a call, or "buffer too small" when the caller left too little room for it.
drv::byte_vector answer_with(const drv::ctl_call& call, const drv::byte_vector& output)
{
    if (call.out_cap < output.size())
        return answer(drv::error_insufficient_buffer);
    return answer(drv::error_success, output);
}

} // namespace

daemon::daemon() = default;

daemon::~daemon() { stop(0); }

std::error_code daemon::start()
{
    namespace paths = platform::paths;
    channel_.set_answer_bound(driver_request_timeout());
    channel_.set_later([this](std::function<void()> job) { later_.push(std::move(job)); });
    std::error_code ec;
    std::filesystem::create_directories(paths::run_dir(), ec);
    std::filesystem::create_directories(paths::pipe_dir(), ec);
    std::filesystem::create_directories(paths::volumes_dir(), ec);
    auto pipe_path = paths::pipe_path(drive_pipe_name);
    if (!pipe_path)
        return std::make_error_code(std::errc::invalid_argument);
    pipe_server_ = platform::message_pipe_server::listen(*pipe_path, ec);
    if (ec)
        return ec;
    device_ = platform::message_pipe_server::listen(paths::device_path(), ec);
    if (ec)
        return ec;
    // Both sockets are ours, so no other qmfs serves this folder: volumes left mounted by one that
    // died only stand in the way of new ones.
    detach_mounts_under(paths::volumes_dir());
    // Others are refused at accept anyway; the modes say so to anyone looking.
    ::chmod(paths::device_path().c_str(), 0600);
    ::chmod(pipe_path->c_str(), 0600);
    pipe_thread_ = std::thread([this] { pipe_loop(); });
    device_thread_ = std::thread([this] { device_loop(); });
    return {};
}

bool daemon::stop(int timeout_ms)
{
    stop_.set();
    if (device_thread_.joinable())
        device_thread_.join();
    if (pipe_thread_.joinable())
        pipe_thread_.join();
    device_.close();
    pipe_server_.close();
    channel_.detach();
    volumes_.stop_all();
    return volumes_.wait_all_gone(timeout_ms);
}

std::optional<drv::byte_vector> daemon::handle_call(const drv::ctl_call& call)
{
    switch (call.code) {
    case drv::CTL_REPLY:
        channel_.complete(message_bytes(call.input.begin(), call.input.end()), 0, call.input.size());
        return std::nullopt;
    case drv::CTL_GETNCONN:
        if (!drv::decode_getnconn_request(call.input))
            return answer(drv::error_invalid_parameter);
        return answer_with(call, drv::encode(drv::getnconn_reply{1, volumes_.connections(), drv::interface_version}));
    case drv::CTL_MOUNT_DRIVE: {
        auto record = drv::decode_mount_record(call.input);
        if (!record)
            return answer(drv::error_invalid_parameter);
        const std::uint8_t result = record->mount ? volumes_.mount(*record) : volumes_.remove(*record);
        std::fprintf(stderr, "qmfs: %s drive %u: %s\n", record->mount ? "mount" : "remove", record->drive_index,
            result ? "accepted" : "refused");
        return answer_with(call, drv::encode(drv::ctl_reply{drv::request_kind::mount, result}));
    }
    case drv::CTL_NOTIFY: {
        auto n = drv::decode_notify_request(call.input);
        if (!n)
            return answer(drv::error_invalid_parameter);
        const bool ok = volumes_.notify(n->drive_index, n->handle);
        return answer_with(call, drv::encode(drv::ctl_reply{drv::request_kind::notify, static_cast<std::uint8_t>(ok)}));
    }
    case drv::CTL_SET_WRITE_PROTECT: {
        auto p = drv::decode_write_protect_request(call.input);
        if (!p)
            return answer(drv::error_invalid_parameter);
        const bool ok = volumes_.set_write_protect(p->drive_index, p->protect != 0);
        return answer_with(
            call, drv::encode(drv::ctl_reply{drv::request_kind::write_protect, static_cast<std::uint8_t>(ok)}));
    }
    default:
        return answer(drv::error_invalid_function);
    }
}

// Control calls from any number of service connections, one message at a time.
void daemon::device_loop()
{
    std::vector<std::unique_ptr<platform::message_pipe>> clients;
    for (;;) {
        std::vector<pollfd> fds{{stop_.fd(), POLLIN, 0}, {device_.fd(), POLLIN, 0}};
        for (auto& c : clients)
            fds.push_back({c->fd(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents)
            return;
        // Only the clients polled above; one accepted below waits for the next round.
        std::vector<bool> dead(clients.size(), false);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (!fds[i + 2].revents)
                continue;
            auto msg = read_message(*clients[i]);
            if (!msg) {
                dead[i] = true;
                continue;
            }
            if (ending_.load()) {
                dead[i] = true;
                continue;
            }
            auto call = drv::decode_ctl_call(*msg);
            if (!call)
                continue; // not a call: nothing can be answered
            if (call->code == drv::CTL_REPLY) {
                // The reply stays in the message it came in: a read's data are not copied again.
                const auto offset = static_cast<std::size_t>(call->input.data() - msg->data());
                const std::size_t length = call->input.size();
                channel_.complete(std::move(*msg), offset, length);
                continue;
            }
            if (auto out = handle_call(*call))
                if (clients[i]->write(*out).status != platform::pipe_status::ok)
                    dead[i] = true;
        }
        for (std::size_t i = clients.size(); i-- > 0;)
            if (dead[i])
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        if (fds[1].revents & POLLIN) {
            std::error_code ec;
            platform::message_pipe p = device_.accept(ec);
            if (p.valid() && !ending_.load() && peer_allowed(p)) {
                p.set_nonblocking(false);
                clients.push_back(std::make_unique<platform::message_pipe>(std::move(p)));
            }
        }
    }
}

// One service at a time: its connection carries the requests and their replies (read by the
// callers waiting for them); its end lets every volume go.
void daemon::pipe_loop()
{
    std::shared_ptr<platform::message_pipe> service;
    for (;;) {
        std::vector<pollfd> fds{{stop_.fd(), POLLIN, 0}, {pipe_server_.fd(), POLLIN, 0}};
        // Only the end is watched here: a reply is for the caller that reads it.
        if (service)
            fds.push_back({service->fd(), POLLRDHUP, 0});
        const int ready = ::poll(fds.data(), fds.size(), service ? idle_read_ms : -1);
        if (ready < 0)
            continue;
        if (ready == 0) {
            // Replies that came after their callers stopped waiting, with nobody reading now.
            channel_.read_idle();
            continue;
        }
        if (fds[0].revents)
            return;
        if (fds[1].revents & POLLIN) {
            std::error_code ec;
            platform::message_pipe p = pipe_server_.accept(ec);
            // A second service while one is connected is turned away.
            if (p.valid() && !service && !ending_.load() && peer_allowed(p)) {
                p.set_nonblocking(false);
                p.set_send_buffer(4u << 20);
                service = std::make_shared<platform::message_pipe>(std::move(p));
                channel_.attach(service);
                std::fprintf(stderr, "qmfs: service connected\n");
            }
        }
        if (service && fds.size() > 2 && fds[2].revents) {
            service.reset();
            service_gone();
        }
    }
}

// Nothing serves the volumes any more, and the next service starts a driver of its own: this one
// lets every volume go and ends (main takes the signal and stops).
void daemon::service_gone()
{
    std::fprintf(stderr, "qmfs: service gone, letting every volume go and ending\n");
    ending_.store(true);
    channel_.detach();
    volumes_.stop_all();
    ::kill(::getpid(), SIGTERM);
}

} // namespace qmfs

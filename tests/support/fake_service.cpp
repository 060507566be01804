/*
 * Stands up a fake command service in a fresh temporary root. The constructor makes the folder and
 * points QUILLMAP_ROOT at it. It can also register "qmsvc" as running and start a listening pipe
 * with a thread that runs serve. serve polls the listener and every client and records each
 * request under lock_. It answers from scripts_, taking the front one first, or with the 'gver'
 * reply; test threads add scripts and take requests through the same mutex. The destructor stops
 * the thread before it closes the pipe and removes the root.
 */
#include "tests/support/fake_service.hpp"

#include "platform/bytes.hpp"
#include "platform/message_pipe.hpp"
#include "platform/paths.hpp"
#include "platform/service_manager.hpp"
#include "protocol/cmd_codes.hpp"

#include <cstdlib>
#include <poll.h>
#include <stdexcept>

using platform::pipe_status;

fake_service::fake_service(bool register_service, bool listen)
{
    // mkdtemp replaces the six X's in place, so afterwards tmpl holds the name of the folder it
    // created.
    char tmpl[] = "/tmp/qm-api-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    ::setenv("QUILLMAP_ROOT", tmpl, 1);
    std::filesystem::create_directories(platform::paths::pipe_dir());

    if (register_service) {
        std::error_code ec;
        auto scm = platform::service_manager::open(platform::scm_access::all, ec);
        auto svc = scm ? scm->create_service("qmsvc", "Quillmap Service", platform::service_access::all,
                                             platform::service_type::own_process, platform::start_type::demand_start,
                                             platform::error_control_normal, "/bin/true", ec)
                       : std::nullopt;
        if (!svc) throw std::runtime_error("create_service: " + ec.message());
        platform::service_status running;
        running.state = platform::service_state::running;
        running.controls_accepted = platform::accept_stop;
        // The running status is reported from this process, so the service manager sees the
        // service as running although "/bin/true" is never started here.
        platform::service_status_handle("qmsvc").report(running);
    }
    if (listen) {
        std::error_code ec;
        server_ = platform::message_pipe_server::listen(*platform::paths::pipe_path("corvessa_service_commands"), ec);
        if (!server_.valid()) throw std::runtime_error("listen: " + ec.message());
        // The thread starts last, once server_ is valid, because serve reads server_.fd() from its
        // first round.
        thread_ = std::thread([this] { serve(); });
    }
}

fake_service::~fake_service()
{
    // serve sees stop_ within one 20 ms poll time-out, so join returns; the pipe is closed only
    // afterwards, when no thread uses it.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    server_.close();
    ::unsetenv("QUILLMAP_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

void fake_service::script(std::vector<bytes_t> replies)
{
    std::lock_guard hold(lock_);
    scripts_.push_back(std::move(replies));
}

void fake_service::set_gver_reply(bytes_t reply)
{
    std::lock_guard hold(lock_);
    gver_reply_ = std::move(reply);
}

std::vector<bytes_t> fake_service::take_requests()
{
    std::lock_guard hold(lock_);
    return std::exchange(requests_, {});
}

void fake_service::serve()
{
    std::vector<platform::message_pipe> clients;
    while (!stop_) {
        std::vector<pollfd> fds { { server_.fd(), POLLIN, 0 } };
        for (auto& c : clients)
            fds.push_back({ c.fd(), POLLIN, 0 });
        // A time-out or a poll error just goes round again, and each new round also rechecks
        // stop_.
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        // Only clients that were in fds are handled below. A client accepted in this round has no
        // fds entry yet, so it is polled next round.
        std::size_t polled = clients.size();
        if (fds[0].revents & POLLIN) {
            std::error_code ec;
            auto client = server_.accept(ec);
            if (client.valid()) clients.push_back(std::move(client));
        }
        for (std::size_t i = 0; i < polled; ++i) {
            // POLLHUP is handled like input, so the read on a client that hung up fails and the
            // client is closed.
            if (!(fds[i + 1].revents & (POLLIN | POLLHUP))) continue;
            auto& client = clients[i];
            bytes_t request(platform::max_pipe_message);
            auto r = client.read(request);
            if (r.status != pipe_status::ok) {
                client.close();
                continue;
            }
            request.resize(r.bytes);
            std::vector<bytes_t> replies;
            bool answered = false;
            {
                std::lock_guard hold(lock_);
                requests_.push_back(request);
                platform::byte_reader head(request);
                // Skips the first four bytes and takes the next four as the command code; a
                // request whose second word equals cmd::gver gets the version reply.
                head.skip(4);
                bool is_gver = head.u32() == cmd::gver;
                // 'gver' never consumes a script, so scripted replies stay paired, in order, with
                // the other requests.
                if (!is_gver && !scripts_.empty()) {
                    replies = std::move(scripts_.front());
                    scripts_.pop_front();
                    answered = true;
                } else if (is_gver) {
                    if (gver_reply_) {
                        replies.push_back(*gver_reply_);
                    } else {
                        platform::byte_writer w;
                        // 12 equals the total of the three 4-byte fields written here.
                        w.u32(12);
                        w.u32(cmd::gver);
                        w.u32(version);
                        replies.push_back(w.take());
                    }
                    answered = true;
                }
            }
            // Closing the pipe rather than leaving the request unanswered makes the client see the
            // pipe end at once.
            if (!answered) {
                client.close();
                continue;
            }
            for (const auto& reply : replies)
                client.write(reply);
        }
        // Clients closed above are dropped only here, after the loop, so that clients[i] and fds[i
        // + 1] stay aligned during it.
        std::erase_if(clients, [](const platform::message_pipe& c) { return !c.valid(); });
    }
}

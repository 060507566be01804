/*
 * Runs the service's main loop as one alertable wait. Slot 0 is the stop event, slot 1 the jobs'
 * ready event, then each client not busy with a job, and the listening socket last. A complete
 * message is dispatched inline, or, when takes_long says so, on a command_jobs thread. The client
 * is marked busy until collect_jobs hands its result to finish. finish turns each dispatch_result
 * into dropping the client, keeping a reply to flush, or nothing. accept_clients and drop keep
 * per_user_ in step with the connections of each uid.
 */
#include "service/core/command_server.hpp"

#include "service/core/drv_mgr.hpp"
#include "service/ground/service_log.hpp"
#include "service/core/statistics.hpp"

#include <algorithm>
#include <poll.h>

// The listening socket as a waitable: ready when a client waits to be accepted.
class listener final : public platform::waitable {
public:
    explicit listener(platform::message_pipe_server s) : server(std::move(s)) { }
    int fd() const noexcept override { return server.fd(); }
    bool try_acquire() override
    {
        // Polls with a timeout of 0, so this is true only when accept would not block.
        pollfd p { server.fd(), POLLIN, 0 };
        return ::poll(&p, 1, 0) > 0;
    }
    platform::message_pipe_server server;
};

command_server::command_server(command_context& context, platform::event& stop_event)
    : context_(context)
    , stop_event_(stop_event)
{
}

command_server::~command_server() { close_all(); }

bool command_server::create_pipe_instance(const std::filesystem::path& path)
{
    log_event("Creating new pipe for the GUI...\r\n");
    std::error_code ec;
    // An error making the parent directory is ignored; listen reports any failure.
    std::filesystem::create_directories(path.parent_path(), ec);
    auto server = platform::message_pipe_server::listen(path, ec);
    if (!server.valid()) {
        log_event("Creating new pipe failed...\r\n");
        return false;
    }
    listener_ = std::make_unique<listener>(std::move(server));
    log_event("Pipe created...\r\n");
    return true;
}

command_server::loop_end command_server::run(std::function<void()> on_stop)
{
    std::vector<platform::waitable*> objects;
    std::vector<pipe_client*> order;
    for (;;) {
        // Stopping ends the loop only when no job runs. The first time, on_stop starts as a job,
        // and the loop returns on a later pass once that job has ended too.
        if (stopping_ && jobs_.running() == 0) {
            if (stop_started_ || !on_stop) return loop_end::stopped;
            // Every command has ended: the drives go now, while the loop still answers.
            stop_started_ = true;
            auto stop = [&on_stop] {
                on_stop();
                return dispatch_result::done;
            };
            if (!jobs_.start(nullptr, stop)) stop();
        }
        objects.clear();
        order.clear();
        // Once stopping, the stop event stays set: it is not waited on again.
        objects.push_back(stopping_ ? &never_set_ : &stop_event_);
        objects.push_back(&jobs_.ready());
        // Busy clients are left out, since a running job owns their buffer.
        for (auto& c : clients_) {
            if (c->busy) continue;
            objects.push_back(c.get());
            // order maps wait indexes from 2 back to clients: with two idle clients, index 3 is
            // the second client and the listener is index 4.
            order.push_back(c.get());
        }
        objects.push_back(listener_.get());

        std::size_t index;
        try {
            index = platform::wait_any(objects, platform::infinite, true);
        } catch (const std::exception&) {
            log_event("Main error: WaitForMultipleObjects\r\n");
            return loop_end::failed;
        }
        // An alert delivered during the wait only restarts the loop.
        if (index == platform::wait_io_completion) continue;
        if (index >= objects.size()) {
            log_event("Main error: WaitForMultipleObjects\r\n");
            return loop_end::failed;
        }
        if (index == 0) {
            stopping_ = true;
            continue;
        }
        if (index == 1) {
            collect_jobs();
            continue;
        }
        if (index == objects.size() - 1) {
            accept_clients();
            continue;
        }
        serve(*order[index - 2]);
    }
}

void command_server::collect_jobs()
{
    for (const auto& f : jobs_.collect()) {
        if (!f.client) continue;
        f.client->busy = false;
        finish(*f.client, f.result);
    }
}

void command_server::accept_clients()
{
    std::error_code ec;
    platform::message_pipe pipe = listener_->server.accept(ec);
    if (!pipe.valid()) {
        if (ec) {
            // Out of descriptors or memory for the moment: keep serving the clients there are and
            // let the waiting one try again shortly.
            log_event("Main error: GetOverlappedResult\r\n");
            // An alertable 100 ms sleep, so a connection that keeps failing does not spin the
            // loop.
            platform::sleep_ms(100, true);
        }
        return;
    }
    std::unique_ptr<pipe_client> client;
    try {
        client = std::make_unique<pipe_client>(std::move(pipe), next_client_id_++);
    } catch (const std::exception&) {
        // No descriptor or memory for the client's wait object: it goes, the others stay served.
        log_event("Creating new pipe failed...\r\n");
        return;
    }
    uid_t uid = client->peer.uid;
    // Root has no limit. The 65th connection of any other uid is closed at once, when client goes
    // out of scope.
    if (uid != 0 && per_user_[uid] >= max_clients_per_user) {
        log_event("Too many command pipe clients of user %u\r\n", static_cast<unsigned>(uid));
        return;
    }
    ++per_user_[uid];
    log_event("Creating new pipe for the GUI...\r\n");
    log_event("Pipe created...\r\n");
    clients_.push_back(std::move(client));
}

command_server::read_state command_server::read_message(pipe_client& client)
{
    for (;;) {
        // A request longer than any command needs is not read at all.
        auto size = client.pipe.peek_size();
        if (size.status == platform::pipe_status::would_block) return read_state::waiting;
        // peek_size gives the next chunk's size before anything is read, so a request whose total
        // would pass max_request breaks the client unread.
        if (size.status != platform::pipe_status::ok || client.received + size.bytes > max_request)
            return read_state::broken;
        auto space = std::span(client.buffer).subspan(client.received);
        auto r = client.pipe.read(space);
        switch (r.status) {
        case platform::pipe_status::ok:
            client.received += static_cast<std::uint32_t>(r.bytes);
            return read_state::message;
        case platform::pipe_status::more_data:
            // The message is longer than the buffer: double it and read the rest after what came.
            client.received = static_cast<std::uint32_t>(client.buffer.size());
            client.buffer.resize(client.buffer.size() * 2, 0);
            continue;
        case platform::pipe_status::would_block:
            return read_state::waiting;
        default:
            return read_state::broken;
        }
    }
}

void command_server::serve(pipe_client& client)
{
    // A pending reply is flushed before any new request is read. While it still cannot go out, the
    // client gets no new read.
    if (client.reply_pending) {
        dispatch_result flushed = client.flush_reply();
        if (flushed == dispatch_result::pending) return;
        client.reply_pending = 0;
        if (flushed == dispatch_result::drop) {
            drop(client);
            return;
        }
    }
    client.received = 0;
    switch (read_message(client)) {
    case read_state::waiting:
        return;
    case read_state::broken:
        drop(client);
        return;
    case read_state::message:
        break;
    }
    // Fewer than four bytes carry no command: no reply, and the client stays.
    if (client.received < 4) return;
    auto message = std::span<const std::uint8_t>(client.buffer.data(), client.received);
    // Short commands run inline on the loop's thread.
    if (!takes_long(message)) {
        finish(client, dispatch(message, client, context_));
        return;
    }
    // After the stop event, long commands are refused rather than started.
    if (stopping_) {
        finish(client, refuse(message, client));
        return;
    }
    // The client's buffer stays as it is until the job ends: the loop reads nothing from it meanwhile.
    client.busy = true;
    // The job captures message, a span into client.buffer, and the client by reference. Both stay
    // valid because the loop neither waits on nor serves a busy client until collect_jobs clears
    // busy.
    if (!jobs_.start(&client, [this, &client, message] { return dispatch(message, client, context_); })) {
        client.busy = false;
        finish(client, refuse(message, client));
    }
}

void command_server::finish(pipe_client& client, dispatch_result result)
{
    switch (result) {
    case dispatch_result::drop:
        drop(client);
        return;
    case dispatch_result::pending:
        // The client stays, and serve flushes the reply on its next wake.
        client.reply_pending = 1;
        return;
    case dispatch_result::done:
        return;
    case dispatch_result::handed_over:
        // The pipe now belongs elsewhere, so the client goes without the broken-pipe log.
        drop(client, false);
        return;
    }
}

void command_server::drop(pipe_client& client, bool broken)
{
    if (statistics* stats = context_.drives.get_statistics()) stats->forget_client(client.client_id);
    // Its drives drain before they go; a stopping service removes every drive anyway.
    if (!stopping_) {
        auto forget = [&drives = context_.drives, id = client.client_id] {
            drives.forget_client(id);
            return dispatch_result::done;
        };
        // If no thread can be made, forget runs inline on the loop.
        if (!jobs_.start(nullptr, forget)) forget();
    }
    if (broken) log_event("Pipe seems to be broken (GUI exited/closed the pipe)\r\n");
    auto it = std::find_if(clients_.begin(), clients_.end(), [&](const auto& c) { return c.get() == &client; });
    if (it == clients_.end()) return;
    auto count = per_user_.find(client.peer.uid);
    // A uid whose count falls to 0 leaves per_user_.
    if (count != per_user_.end() && --count->second == 0) per_user_.erase(count);
    clients_.erase(it);
}

void command_server::close_all()
{
    // Jobs are joined first, since they may use the clients and the context that are cleared next.
    jobs_.wait_all();
    clients_.clear();
    per_user_.clear();
    listener_.reset();
}

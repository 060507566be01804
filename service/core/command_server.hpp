#pragma once
// The command pipe's server and the service's main loop: one alertable wait over the stop event,
// every connected client and the listening socket; each complete message goes to the dispatcher,
// one command of a client at a time. Commands that wait on a server or the driver, and the removal
// of a departed client's drives, run on threads of their own while the loop answers the others.

#include "platform/event.hpp"
#include "platform/message_pipe.hpp"
#include "service/core/command_jobs.hpp"
#include "service/core/dispatcher.hpp"
#include "service/core/pipe_client.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>

class command_server {
public:
    // Largest request a client may send; a longer one drops the client.
    static constexpr std::size_t max_request = platform::max_pipe_message;
    // Connections one user other than root may hold at once.
    static constexpr std::size_t max_clients_per_user = 64;

    enum class loop_end { stopped, failed };

    command_server(command_context& context, platform::event& stop_event);
    ~command_server();

    // Creates the listening socket at `path`; false (logged) when it cannot be made.
    bool create_pipe_instance(const std::filesystem::path& path);
    // Runs until the stop event is set (stopped) or the wait itself fails (failed). Once the stop
    // event is set, the running commands finish, then on_stop runs on a thread of its own, and the
    // loop answers the clients meanwhile (refusing new logins, mounts and unmounts).
    loop_end run(std::function<void()> on_stop = {});
    // Closes every client and the listening socket (the stop sequence).
    void close_all();

    std::size_t client_count() const { return clients_.size(); }

private:
    void accept_clients();
    void serve(pipe_client& client);
    // What the main loop does after a command of the client.
    void finish(pipe_client& client, dispatch_result result);
    void collect_jobs();
    // Reads (the rest of) a message; true when a whole one is in the client's buffer.
    enum class read_state { message, waiting, broken };
    read_state read_message(pipe_client& client);
    // broken false: the client's pipe went elsewhere (the progress bridge).
    void drop(pipe_client& client, bool broken = true);

    command_context& context_;
    platform::event& stop_event_;
    std::unique_ptr<class listener> listener_;
    std::list<std::unique_ptr<pipe_client>> clients_;
    std::map<uid_t, std::size_t> per_user_;
    std::uint32_t next_client_id_ = 0;
    bool stopping_ = false;
    platform::event never_set_ { true, false }; // in the stop event's place once stopping
    bool stop_started_ = false;
    // Destroyed first: the jobs use the clients and the context.
    command_jobs jobs_;
};

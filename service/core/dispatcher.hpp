#pragma once
// The command dispatcher: one handler per command code, each reading its request, acting and
// writing its reply on the client's pipe.

#include "protocol/cmd_records.hpp"
#include "service/core/pipe_client.hpp"

#include <functional>
#include <vector>

class drv_mgr;
class automount_store;
class gui_man;

// What the commands reach besides the client that sent them.
struct command_context {
    drv_mgr& drives;
    automount_store* automount = nullptr;  // null: no AutoMount records can be read or written
    std::function<void(uid_t)> show_network_activity_window;  // the caller's window
    std::vector<std::uint8_t>& reply_buffer;  // for replies whose length is known only once built
    gui_man* progress = nullptr;              // null: no progress window can attach
};

dispatch_result dispatch(cmd_bytes message, pipe_client& client, command_context& context);

// Whether the command waits on a server or the driver (logins, mounts, unmounts): the main loop
// runs those off its own thread.
bool takes_long(cmd_bytes message);
// Answers the command's failure reply without running it (the service is stopping).
dispatch_result refuse(cmd_bytes message, pipe_client& client);

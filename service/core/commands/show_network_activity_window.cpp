#include "service/core/commands/commands.hpp"

// 'snaw': show the caller's transfer-progress window.
QM_COMMAND(cmd_show_network_activity_window)
{
    (void)message;
    if (context.show_network_activity_window) context.show_network_activity_window(client.peer.uid);
    return client.send_reply(make_cmd_reply(cmd::snaw, true));
}

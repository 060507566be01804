#include "service/core/commands/commands.hpp"

// 'prxy': the proxy for this client's later logins.
QM_COMMAND(cmd_set_proxy)
{
    auto request = read_prxy(message);
    if (!request) return client.send_reply(make_cmd_reply(cmd::prxy, false));
    context.drives.set_proxy(client.caller(), request->host, request->port, std::nullopt, std::nullopt);
    return client.send_reply(make_cmd_reply(cmd::prxy, true));
}

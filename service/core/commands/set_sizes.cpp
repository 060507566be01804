#include "service/core/commands/commands.hpp"

// 'size': set the total and free size a drive reports.
QM_COMMAND(cmd_set_sizes)
{
    auto request = read_size(message);
    bool ok = request && context.drives.set_sizes(client.caller(), request->letters, request->total, request->free);
    return client.send_reply(make_cmd_reply(cmd::size, ok));
}

#include "service/core/commands/commands.hpp"

#include "service/core/statistics.hpp"

// 'sstg': subscribe this client to the statistics of some drives.
QM_COMMAND(cmd_set_statistics_to_gather)
{
    auto request = read_sstg(message);
    statistics* stats = context.drives.get_statistics();
    if (!request || !stats) return client.send_reply(make_cmd_reply(cmd::sstg, false));
    auto drives = context.drives.find_drives(request->letters);
    if (drives.empty()) return client.send_reply(make_cmd_reply(cmd::sstg, false));
    stats->set_to_gather(client.client_id, request->flags, drives);
    return client.send_reply(make_cmd_reply(cmd::sstg, true));
}

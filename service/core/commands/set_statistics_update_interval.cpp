/*
 * Finds the drives for the requested letters and gives them the new update settings under this
 * client's id. A request that does not parse, a service without statistics, or letters matching no
 * drive all get false.
 */
#include "service/core/commands/commands.hpp"

#include "service/core/statistics.hpp"

// 'ssui': the update settings of this client's statistics subscriptions.
QM_COMMAND(cmd_set_statistics_update_interval)
{
    auto request = read_ssui(message);
    statistics* stats = context.drives.get_statistics();
    if (!request || !stats) return client.send_reply(make_cmd_reply(cmd::ssui, false));
    auto drives = context.drives.find_drives(request->letters);
    if (drives.empty()) return client.send_reply(make_cmd_reply(cmd::ssui, false));
    stats->set_update_interval(client.client_id, request->interval, request->flag, request->identifier, drives);
    return client.send_reply(make_cmd_reply(cmd::ssui, true));
}

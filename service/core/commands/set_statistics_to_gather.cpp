#include "service/core/commands/commands.hpp"

#include "service/core/statistics.hpp"

#include <algorithm>

namespace {

// The activity of a drive names its user's files: another user's drive is as if not mounted.
void keep_own_drives(const drv_mgr& drives, uid_t uid, std::vector<std::shared_ptr<iconnection>>& list)
{
    if (uid == 0) return;
    const auto owners = drives.drives_with_owners();
    std::erase_if(list, [&](const std::shared_ptr<iconnection>& connection) {
        auto found = std::find_if(owners.begin(), owners.end(), [&](const auto& d) { return d.connection == connection; });
        return found == owners.end() || found->owner_uid != uid;
    });
}

} // namespace

// 'sstg': subscribe this client to the statistics of some drives.
QM_COMMAND(cmd_set_statistics_to_gather)
{
    auto request = read_sstg(message);
    statistics* stats = context.drives.get_statistics();
    if (!request || !stats) return client.send_reply(make_cmd_reply(cmd::sstg, false));
    auto drives = context.drives.find_drives(request->letters);
    keep_own_drives(context.drives, client.peer.uid, drives);
    if (drives.empty()) return client.send_reply(make_cmd_reply(cmd::sstg, false));
    stats->set_to_gather(client.client_id, request->flags, drives);
    return client.send_reply(make_cmd_reply(cmd::sstg, true));
}

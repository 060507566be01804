#include "service/core/commands/commands.hpp"

// 'gdsl': the mount points of the caller's drives (every drive for root), run together.
QM_COMMAND(cmd_get_drives_list)
{
    (void)message;
    return client.send_reply(make_gdsl_reply(context.drives.drives_list(client.caller())));
}

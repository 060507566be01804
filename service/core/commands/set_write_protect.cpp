#include "service/core/commands/commands.hpp"

// 'wrpr': write-protect a drive, or lift the protection.
QM_COMMAND(cmd_set_write_protect)
{
    auto request = read_wrpr(message);
    bool ok = request && context.drives.set_write_protect(client.caller(), request->mount_point, request->protect) != 0;
    return client.send_reply(make_cmd_reply(cmd::wrpr, ok));
}

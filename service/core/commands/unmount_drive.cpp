#include "service/core/commands/commands.hpp"

#include "platform/codepage.hpp"

// 'umnt': unmount one drive by its letter or folder.
QM_COMMAND(cmd_unmount_drive)
{
    auto request = cvdtserv_cmds::read_unmount(message);
    if (!request) return dispatch_result::drop;
    bool ok = context.drives.RemoveDrive(client.caller(), platform::utf8_to_utf16(request->mount_point), -1);
    return client.send_reply(make_result_reply(cmd::umnt, ok));
}

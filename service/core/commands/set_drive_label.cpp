#include "service/core/commands/commands.hpp"

#include "platform/codepage.hpp"

// 'labl': give a mounted drive a new volume label.
QM_COMMAND(cmd_set_drive_label)
{
    auto request = cvdtserv_cmds::read_label(message);
    if (!request) return dispatch_result::drop;
    bool ok = context.drives.set_drive_label(client.caller(), platform::utf8_to_utf16(request->mount_point),
                                             request->label);
    return client.send_reply(make_result_reply(cmd::labl, ok));
}

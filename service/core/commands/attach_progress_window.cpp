#include "service/core/commands/commands.hpp"

#include "service/core/gui_man.hpp"
#include "protocol/progress_records.hpp"

// 'pwat': this client becomes its user's progress window; after the answer its pipe belongs to the
// bridge. A user's second window is turned away.
QM_COMMAND(cmd_attach_progress_window)
{
    (void)message;
    gui_man* bridge = context.progress;
    if (!bridge || !bridge->can_attach(client.peer.uid)) return client.send_reply(make_cmd_reply(cmd::pwat, false));
    if (client.send_reply(make_cmd_reply(cmd::pwat, true)) != dispatch_result::done) return dispatch_result::drop;
    return bridge->attach(client.pipe, client.peer.uid) ? dispatch_result::handed_over : dispatch_result::drop;
}

#include "service/core/commands/commands.hpp"

// 'outp': accepted and answered; the service has no use for the path.
QM_COMMAND(cmd_set_output)
{
    (void)context;
    (void)message;
    return client.send_reply(make_cmd_reply(cmd::outp, true));
}

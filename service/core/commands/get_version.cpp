/*
 * Replies with the version, marking clients that request extended statistics.
 */
#include "service/core/commands/commands.hpp"

QM_COMMAND(cmd_get_version)
{
    (void)context;
    if (read_gver(message).extended_statistics) client.extended_statistics = 1;
    return client.send_reply(make_version_reply());
}

#include "service/core/commands/commands.hpp"

#include "platform/bytes.hpp"

QM_COMMAND(cmd_get_version)
{
    (void)context;
    if (read_gver(message).extended_statistics) client.extended_statistics = 1;
    platform::byte_writer w;
    w.u32(12);
    w.u32(cmd::gver);
    w.u32(cmd::service_version);
    return client.send_reply(w.data());
}

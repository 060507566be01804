#include "service/core/dispatcher.hpp"

#include "service/core/commands/commands.hpp"
#include "service/core/progress_records.hpp"
#include "service/core/service_log.hpp"

namespace {

struct command {
    std::uint32_t code;
    const char* log_name;  // null: the command writes no name
    dispatch_result (*handler)(command_context&, pipe_client&, cmd_bytes);
};

constexpr command commands[] = {
    { cmd::gver, "get_version\r\n", cmd_get_version },
    { cmd::mnt, "mount_drive\r\n", cmd_mount_drive },
    { cmd::mnt2, "mount_drive2\r\n", cmd_mount_drive2 },
    { cmd::mntd, "mount_drive2\r\n", cmd_mount_drive2 },
    { cmd::mntf, "mount_drive2\r\n", cmd_mount_drive2 },
    { cmd::umnt, "unmount_drive\r\n", cmd_unmount_drive },
    { cmd::lgin, "manage_login\r\n", cmd_manage_login },
    { cmd::labl, "set_drive_label\r\n", cmd_set_drive_label },
    { cmd::gdsl, "get_drives_list\r\n", cmd_get_drives_list },
    { cmd::gdpr, "get_drive_property\r\n", cmd_get_drive_property },
    { cmd::gadl, nullptr, cmd_get_automount_list },
    { cmd::aumt, "set_auto_mount\r\n", cmd_set_auto_mount },
    { cmd::size, "set_sizes\r\n", cmd_set_sizes },
    { cmd::wrpr, "set_write_protect\r\n", cmd_set_write_protect },
    { cmd::prxy, "set_proxy\r\n", cmd_set_proxy },
    { cmd::outp, "set_output\r\n", cmd_set_output },
    { cmd::snaw, "show_network_activity_window\r\n", cmd_show_network_activity_window },
    { cmd::sstg, nullptr, cmd_set_statistics_to_gather },
    { cmd::ssui, nullptr, cmd_set_statistics_update_interval },
    { cmd::us, nullptr, cmd_obtain_statistics },
    { cmd::pwat, "attach_progress_window\r\n", cmd_attach_progress_window },
};

} // namespace

dispatch_result dispatch(cmd_bytes message, pipe_client& client, command_context& context)
{
    log_event("Processing command: ");
    auto header = read_cmd_header(message);
    // Four to seven bytes hold no whole code: such a client is not speaking the protocol.
    if (!header) {
        log_event("unknown!!!\r\n");
        return dispatch_result::drop;
    }
    for (const auto& c : commands) {
        if (c.code != header->code) continue;
        if (c.log_name) log_event("%s", c.log_name);
        try {
            return c.handler(context, client, message);
        } catch (const std::exception& e) {
            // A command that fails this way has no reply the client could trust: let it go.
            log_event("Command failed: %s\r\n", e.what());
            return dispatch_result::drop;
        }
    }
    log_event("unknown!!!\r\n");
    return dispatch_result::done;
}

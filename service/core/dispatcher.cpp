/*
 * Routes each message by its command code through a table that also holds each code's log name and
 * the kind of reply it fails with. dispatch logs the command, runs its handler and turns an
 * exception into that failure reply. refuse sends the same failure reply without running anything.
 * takes_long tells the caller which commands to run off the main thread. Each of them scans the
 * table in order, so a code listed twice would only ever reach its first entry.
 */
#include "service/core/dispatcher.hpp"

#include "service/core/commands/commands.hpp"
#include "protocol/progress_records.hpp"
#include "service/ground/service_log.hpp"

namespace {

// Each kind names one reply shape in failure_reply; commands whose replies share a shape share a
// kind.
enum class failure { mount, result, flag, drives_list, drive_property, automount_list, statistics, version };

struct command {
    std::uint32_t code;
    const char* log_name;  // null: the command writes no name
    dispatch_result (*handler)(command_context&, pipe_client&, cmd_bytes);
    failure fails_as;      // the reply a client gets when the command could not be carried out
};

// 'mnt2', 'mntd' and 'mntf' share one handler and one log name; the handler tells them apart by
// the code in the header.
constexpr command commands[] = {
    { cmd::gver, "get_version\r\n", cmd_get_version, failure::version },
    { cmd::mnt, "mount_drive\r\n", cmd_mount_drive, failure::mount },
    { cmd::mnt2, "mount_drive2\r\n", cmd_mount_drive2, failure::mount },
    { cmd::mntd, "mount_drive2\r\n", cmd_mount_drive2, failure::mount },
    { cmd::mntf, "mount_drive2\r\n", cmd_mount_drive2, failure::mount },
    { cmd::umnt, "unmount_drive\r\n", cmd_unmount_drive, failure::result },
    { cmd::lgin, "manage_login\r\n", cmd_manage_login, failure::flag },
    { cmd::labl, "set_drive_label\r\n", cmd_set_drive_label, failure::result },
    { cmd::gdsl, "get_drives_list\r\n", cmd_get_drives_list, failure::drives_list },
    { cmd::gdpr, "get_drive_property\r\n", cmd_get_drive_property, failure::drive_property },
    { cmd::gadl, nullptr, cmd_get_automount_list, failure::automount_list },
    { cmd::aumt, "set_auto_mount\r\n", cmd_set_auto_mount, failure::flag },
    { cmd::size, "set_sizes\r\n", cmd_set_sizes, failure::flag },
    { cmd::wrpr, "set_write_protect\r\n", cmd_set_write_protect, failure::flag },
    { cmd::prxy, "set_proxy\r\n", cmd_set_proxy, failure::flag },
    { cmd::outp, "set_output\r\n", cmd_set_output, failure::flag },
    { cmd::snaw, "show_network_activity_window\r\n", cmd_show_network_activity_window, failure::flag },
    { cmd::sstg, nullptr, cmd_set_statistics_to_gather, failure::flag },
    { cmd::ssui, nullptr, cmd_set_statistics_update_interval, failure::flag },
    { cmd::us, nullptr, cmd_obtain_statistics, failure::statistics },
    { cmd::pwat, "attach_progress_window\r\n", cmd_attach_progress_window, failure::flag },
};

// A failed version request still gets the ordinary version reply, which needs nothing from the
// request.
std::vector<std::uint8_t> failure_reply(const command& c)
{
    switch (c.fails_as) {
    case failure::mount:
        return mount_reply { 0, 0, mount_result::mount_failed }.encode();
    case failure::result:
        return make_result_reply(c.code, false);
    case failure::flag:
        return make_cmd_reply(c.code, false);
    case failure::drives_list:
        return make_gdsl_reply(u"");
    case failure::drive_property:
        return make_gdpr_reply(false, false, u"");
    case failure::automount_list:
        return make_gadl_reply(u"", {});
    case failure::statistics:
        return make_us_failure_reply();
    case failure::version:
        break;
    }
    return make_version_reply();
}

const command* find_command(cmd_bytes message)
{
    auto header = read_cmd_header(message);
    if (!header) return nullptr;
    for (const auto& c : commands)
        if (c.code == header->code) return &c;
    return nullptr;
}

} // namespace

// Mount commands are found by their failure kind, not their codes, so any code given
// failure::mount counts as long. An unreadable header or an unknown code counts as short.
bool takes_long(cmd_bytes message)
{
    const command* c = find_command(message);
    if (!c) return false;
    return c->fails_as == failure::mount || c->code == cmd::umnt || c->code == cmd::lgin;
}

// A message with no readable header or an unknown code gets no reply, and the client is kept.
dispatch_result refuse(cmd_bytes message, pipe_client& client)
{
    const command* c = find_command(message);
    return c ? client.send_reply(failure_reply(*c)) : dispatch_result::done;
}

dispatch_result dispatch(cmd_bytes message, pipe_client& client, command_context& context)
{
    // What the command logs counts against its client's user: one user's flood is held back alone.
    const log_source_scope source(client.caller().uid);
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
            // The client stays, and with it the drives it mounted to go when it goes: it hears
            // that this command failed.
            log_event("Command failed: %s\r\n", e.what());
            return client.send_reply(failure_reply(c));
        }
    }
    // An unknown code gets no reply but keeps the client, unlike a header too short to read.
    log_event("unknown!!!\r\n");
    return dispatch_result::done;
}

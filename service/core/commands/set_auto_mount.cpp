#include "service/core/commands/commands.hpp"

#include "service/core/automount_store.hpp"

// 'aumt': remember a mounted drive for the next service start, or forget one record or all of them.
QM_COMMAND(cmd_set_auto_mount)
{
    auto request = read_aumt(message);
    automount_store* store = context.automount;
    if (!request || !store) return client.send_reply(make_cmd_reply(cmd::aumt, false));
    const auto caller = client.caller();
    if (!request->enable) {
        bool ok = request->drive_letter == u' ' ? store->remove_all(caller.uid)
                                                : store->remove(request->drive_letter, caller.uid);
        return client.send_reply(make_cmd_reply(cmd::aumt, ok));
    }
    auto connection = context.drives.last_letter_drive(caller, request->drive_letter);
    bool ok = connection && store->store(request->record_letter, *connection, caller.uid);
    return client.send_reply(make_cmd_reply(cmd::aumt, ok));
}

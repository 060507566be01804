/*
 * Acts on an 'mnt' request by its letter: a space removes all the caller's drives, any other
 * letter mounts the pending login or removes that one drive. The reply's progress is 100 in every
 * case, and ok follows a zero result.
 */
#include "service/core/commands/commands.hpp"

#include "service/core/drv_mgr.hpp"

// 'mnt': mount the pending login on a letter, remove one drive, or (letter " ") remove them all.
QM_COMMAND(cmd_mount_drive)
{
    mount_reply reply { 0, 100, 0 };
    auto request = read_mnt(message);
    if (!request) {
        reply.result = mount_result::failed;
        return client.send_reply(reply.encode());
    }
    drv_mgr& drives = context.drives;
    // The letter byte goes through unsigned char, so a byte above 127 becomes U+0080..U+00FF and
    // never a negative value.
    std::u16string letter(1, static_cast<unsigned char>(request->letter));
    if (request->letter == ' ') {
        bool ok = drives.RemoveAllDrives(client.caller());
        reply.ok = ok;
        reply.result = ok ? 0 : mount_result::failed;
    } else if (request->mount) {
        auto owner = request->bind ? static_cast<std::int32_t>(client.client_id) : -1;
        reply.result = drives.MountDrive(client.caller(), letter, mount_progress_writer(client), owner, u"");
        reply.ok = reply.result == 0;
    } else {
        bool ok = drives.RemoveDrive(client.caller(), letter, -1);
        reply.ok = ok;
        reply.result = ok ? 0 : mount_result::failed;
    }
    return client.send_reply(reply.encode());
}

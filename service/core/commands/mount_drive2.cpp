/*
 * Handles the three mount records, which all share the 'mnt2' base record. The record is read into
 * a variant by its code and checked with mount_record_fault before any field is used. Then the
 * login runs inside login_within, and on success the drive is mounted at once with progress
 * written to the client. For a schedule-only record, the pending login is stored as an AutoMount
 * record instead.
 */
#include "service/core/commands/commands.hpp"

#include "platform/codepage.hpp"
#include "service/core/automount_store.hpp"
#include "service/core/drv_mgr.hpp"
#include "service/core/mount_record_check.hpp"
#include "service/ground/service_log.hpp"

#include <variant>

namespace {

using record = std::variant<cvdtserv_cmds::mount_drive2_cmd, cvdtserv_cmds::mount_dav_cmd,
                            cvdtserv_cmds::mount_ftp_cmd>;

// Any code other than 'mntd' and 'mntf' is read as the base 'mnt2' record; a record that does not
// parse gives nullopt.
std::optional<record> read_record(std::uint32_t code, cmd_bytes message)
{
    if (code == cmd::mntd) {
        if (auto r = cvdtserv_cmds::read_mount_dav(message)) return *r;
    } else if (code == cmd::mntf) {
        if (auto r = cvdtserv_cmds::read_mount_ftp(message)) return *r;
    } else if (auto r = cvdtserv_cmds::read_mount_drive2(message)) {
        return *r;
    }
    return std::nullopt;
}

int log_in(drv_mgr& drives, const command_caller& caller, const record& r)
{
    if (auto* dav = std::get_if<cvdtserv_cmds::mount_dav_cmd>(&r)) return drives.ManageLoginDav(caller, *dav);
    if (auto* ftp = std::get_if<cvdtserv_cmds::mount_ftp_cmd>(&r)) return drives.ManageLoginFtp(caller, *ftp);
    const auto& base = std::get<cvdtserv_cmds::mount_drive2_cmd>(r);
    return drives.ManageLogin(caller, base.URL, 1, base.User, base.Pass, base.Param, base.IsICSorTL != 0);
}

// The lambda's return type converts every alternative to its base record, so DAV and FTP records
// are read through the same fields as 'mnt2'.
const cvdtserv_cmds::mount_drive2_cmd& base_of(const record& r)
{
    return std::visit([](const auto& m) -> const cvdtserv_cmds::mount_drive2_cmd& { return m; }, r);
}

// Null for the base record, which has no extension; DAV and FTP records give their own.
const cvdtserv_cmds::mount_extension* extension_of(const record& r)
{
    if (auto* dav = std::get_if<cvdtserv_cmds::mount_dav_cmd>(&r)) return dav;
    if (auto* ftp = std::get_if<cvdtserv_cmds::mount_ftp_cmd>(&r)) return ftp;
    return nullptr;
}

std::u16string volume_label_of(const record& r)
{
    if (auto* dav = std::get_if<cvdtserv_cmds::mount_dav_cmd>(&r)) return dav->VolumeLabel;
    if (auto* ftp = std::get_if<cvdtserv_cmds::mount_ftp_cmd>(&r)) return ftp->VolumeLabel;
    return {};
}

} // namespace

// 'mnt2', 'mntd', 'mntf': log in to a site, test the login, then mount it or only remember it.
QM_COMMAND(cmd_mount_drive2)
{
    // Starts as failed with progress 0: a refused record is answered as it stands, and a failed
    // login is answered with its own result code.
    mount_reply reply { 0, 0, mount_result::failed };
    auto header = read_cmd_header(message);
    auto r = read_record(header->code, message);
    // A record cut short cannot be trusted for any of its fields.
    if (!r) return dispatch_result::drop;

    drv_mgr& drives = context.drives;
    const auto caller = client.caller();
    const auto& base = base_of(*r);
    const auto* dav = std::get_if<cvdtserv_cmds::mount_dav_cmd>(&*r);
    const auto* ftp = std::get_if<cvdtserv_cmds::mount_ftp_cmd>(&*r);
    if (const std::string fault = mount_record_fault(header->code, base, extension_of(*r),
                                                     dav ? &dav->StorageServer : nullptr,
                                                     ftp ? &ftp->credentials : nullptr);
        !fault.empty()) {
        log_event("Mount record refused: its %s does not parse\r\n", fault.c_str());
        return client.send_reply(reply.encode());
    }
    // 'mnt2' sets the proxy of this and the client's later logins.
    if (std::holds_alternative<cvdtserv_cmds::mount_drive2_cmd>(*r))
        drives.set_proxy(caller, base.ProxyHost, base.ProxyPort, base.ProxyUser, base.ProxyPass);
    // A login only remembered for the next start is not tested.
    reply.result = drives.login_within(caller, base.ScheduleAutoMountOnly == 0,
                                       [&drives, login = *r](const command_caller& slot) {
                                           return log_in(drives, slot, login);
                                       });
    if (reply.result != 0) return client.send_reply(reply.encode());

    if (base.ScheduleAutoMountOnly == 0) {
        std::u16string letter = platform::utf8_to_utf16(base.DriveLetter);
        // With AutoRemove the drive is bound to this client's id, as 'mnt' does with its bind
        // flag; -1 leaves it unbound.
        auto owner = base.AutoRemove ? static_cast<std::int32_t>(client.client_id) : -1;
        reply.result = drives.MountDrive(caller, letter, mount_progress_writer(client), owner, volume_label_of(*r));
        reply.ok = reply.result == 0;
        reply.progress = 100;
        return client.send_reply(reply.encode());
    }

    // Only remember the site for the next service start: nothing is mounted.
    auto pending = drives.pending(caller);
    std::u16string letter = platform::utf8_to_utf16(base.DriveLetter);
    // Storing needs a pending login, an AutoMount store and a non-empty drive letter; only the
    // letter's first unit is kept.
    const bool stored =
        pending && context.automount && !letter.empty() && context.automount->store(letter[0], *pending, caller.uid);
    reply.ok = stored ? 1 : 0;
    reply.result = stored ? mount_result::ok : mount_result::failed;
    // The pending login is released whether or not it was stored, so nothing stays pending for a
    // later 'mnt'.
    drives.release_pending(caller);
    reply.progress = 100;
    return client.send_reply(reply.encode());
}

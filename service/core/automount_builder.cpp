/*
 * Turns a connection's login parameters into the flat UTF-16 fields of an AutoMount record, and
 * turns such a record back into a pending login. The builders write eleven fields. The store puts
 * the owner at index 5, so a full record read back has twelve, and its options start at 6 as the
 * field enum lays them out. log_in_from_record chooses the WebDAV, FTP or plain login from the
 * record's length and its fifth field.
 */
#include "service/core/automount_builder.hpp"

#include "platform/codepage.hpp"
#include "service/core/drv_mgr.hpp"
#include "service/connections/ftp_connection.hpp"
#include "service/connections/webdav_connection.hpp"

#include <charconv>

using platform::utf16_to_utf8;
using platform::utf8_to_utf16;

namespace {

// Where the options stand in a record, after the owner at index 5.
enum field : std::size_t { code_page = 6, connection_flag, volume_label, passive, storage_server, rate_limit, count };

std::u16string number(std::uint32_t n) { return utf8_to_utf16(std::to_string(n)); }

// from_chars reads leading digits only, so "12x" gives 12, while empty, negative or out-of-range
// text leaves n at 0.
std::uint32_t number_of(const std::u16string& text)
{
    const std::string s = utf16_to_utf8(text);
    std::uint32_t n = 0;
    std::from_chars(s.data(), s.data() + s.size(), n);
    return n;
}

// Callers pass the same command object as both cmd and ext; fields[4] is left for them to read.
void fill_base(cvdtserv_cmds::mount_drive2_cmd& cmd, cvdtserv_cmds::mount_extension& ext,
               const std::vector<std::u16string>& fields)
{
    cmd.URL = utf16_to_utf8(fields[0]);
    cmd.User = utf16_to_utf8(fields[1]);
    cmd.Pass = utf16_to_utf8(fields[2]);
    cmd.Param = fields[3];
    ext.CodePage = number_of(fields[code_page]);
    ext.ConnectionFlag = number_of(fields[connection_flag]);
    ext.VolumeLabel = fields[volume_label];
}

} // namespace

std::vector<std::u16string> automount_record_of(const webdav_params& p)
{
    // A hosted drive keeps only the password's digest in `password`: the record needs the one that
    // logs in again. The store puts the owner after the first five fields; the options follow.
    return { utf8_to_utf16(p.url), utf8_to_utf16(p.user), utf8_to_utf16(p.plain_password), p.site_text,
                 p.hosted ? u"sh" : u"not_sh", number(static_cast<std::uint32_t>(p.code_page)), number(p.driver_flag),
                 p.volume_label, u"0", utf8_to_utf16(p.storage_server), number(p.rate) };
}

// The FTP record fills the WebDAV-only slots with an empty storage server and a rate of "0".
std::vector<std::u16string> automount_record_of(const ftp_params& p)
{
    return { utf8_to_utf16(p.url), utf8_to_utf16(p.user), utf8_to_utf16(p.password), p.site_text, u"non_sh",
                 number(static_cast<std::uint32_t>(p.code_page)), number(p.driver_flag), p.volume_label,
                 number(p.passive), u"", u"0" };
}

std::vector<std::u16string> build_automount_record(iconnection& connection)
{
    if (auto* dav = dynamic_cast<webdav_connection*>(&connection)) return automount_record_of(dav->params());
    if (auto* ftp = dynamic_cast<ftp_connection*>(&connection)) return automount_record_of(ftp->params());
    return {};
}

int log_in_from_record(drv_mgr& drives, const command_caller& caller, const std::vector<std::u16string>& fields,
                       std::u16string& label)
{
    label.clear();
    // Records shorter than twelve fields carry only the first five, and the plain login treats
    // "sh" in the fifth as hosted; label stays empty on this path.
    if (fields.size() < field::count)
        return drives.ManageLogin(caller, utf16_to_utf8(fields[0]), 1, utf16_to_utf8(fields[1]),
                                  utf16_to_utf8(fields[2]), fields[3], fields[4] == u"sh");
    label = fields[volume_label];
    if (fields[4] == u"non_sh") {
        cvdtserv_cmds::mount_ftp_cmd cmd;
        fill_base(cmd, cmd, fields);
        cmd.IsPassive = number_of(fields[passive]);
        return drives.ManageLoginFtp(caller, cmd);
    }
    cvdtserv_cmds::mount_dav_cmd cmd;
    fill_base(cmd, cmd, fields);
    // Any fifth field other than "non_sh" arrives here, and IsICSorTL is 1 only for "sh".
    cmd.IsICSorTL = fields[4] == u"sh" ? 1 : 0;
    cmd.StorageServer = fields[storage_server];
    cmd.RateLimit = number_of(fields[rate_limit]);
    return drives.ManageLoginDav(caller, cmd);
}

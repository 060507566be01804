#pragma once
// The AutoMount record fields of a mounted or pending connection, and the login that brings the
// drive back from them.

#include <string>
#include <vector>

class drv_mgr;
class iconnection;
struct command_caller;
struct ftp_params;
struct webdav_params;

// URL, user, password (as the client gave it), site text and "sh"/"not_sh" for a WebDAV
// connection, "non_sh" for an FTP one, then (after the owner the store puts at index 5) the code
// page, the connection flag, the volume label, the FTP passive flag, the storage server and the rate
// limit; empty for any other kind of connection.
std::vector<std::u16string> build_automount_record(iconnection& connection);
std::vector<std::u16string> automount_record_of(const webdav_params& params);
std::vector<std::u16string> automount_record_of(const ftp_params& params);

// Logs in to the record's site as caller, leaving the connection pending, the way the original
// mount did: records with every field take the WebDAV or FTP login with the options they hold,
// older ones the plain login. The login's result; label is the volume label to mount with.
int log_in_from_record(drv_mgr& drives, const command_caller& caller, const std::vector<std::u16string>& fields,
                       std::u16string& label);

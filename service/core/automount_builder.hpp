#pragma once
// The AutoMount record fields of a mounted or pending connection.

#include <string>
#include <vector>

class iconnection;

// URL, user, password (as the client gave it), site text and "sh"/"not_sh" for a WebDAV
// connection, "non_sh" for an FTP one; empty for any other kind of connection.
std::vector<std::u16string> build_automount_record(iconnection& connection);

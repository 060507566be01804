#pragma once
// Whether the fields of a mount record ('mnt2', 'mntd', 'mntf') make sense before anything acts on
// them: a record read whole from bytes that are no mount request (a buffer of one byte repeated)
// must not log in, mount or leave an AutoMount record behind.

#include "protocol/cmd_records.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Empty when the record may be used, else what is wrong with it. ext is null for 'mnt2'; the
// storage server is the WebDAV record's, the credentials the FTP record's. No text of a record may
// hold a NUL or another control character: what is stored must read back whole.
std::string mount_record_fault(std::uint32_t code, const cvdtserv_cmds::mount_drive2_cmd& base,
                               const cvdtserv_cmds::mount_extension* ext,
                               const std::u16string* storage_server = nullptr,
                               const std::vector<cvdtserv_cmds::QMFTPCREDENTIALS_WRAP>* credentials = nullptr);

// A text with a NUL or another control character (C0, DEL, C1).
bool has_control_character(std::u16string_view text);

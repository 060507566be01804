#pragma once
// Whether the fields of a mount record ('mnt2', 'mntd', 'mntf') make sense before anything acts on
// them: a record read whole from bytes that are no mount request (a buffer of one byte repeated)
// must not log in, mount or leave an AutoMount record behind.

#include "protocol/cmd_records.hpp"

#include <cstdint>
#include <string>

// Empty when the record may be used, else what is wrong with it. ext is null for 'mnt2'.
std::string mount_record_fault(std::uint32_t code, const cvdtserv_cmds::mount_drive2_cmd& base,
                               const cvdtserv_cmds::mount_extension* ext);

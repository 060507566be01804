#pragma once
// What the program behind a request may do beyond its user's rights.

#include <sys/types.h>

namespace qmfs {

// Whether the process keeps a file's set-id bits when it writes the file (CAP_FSETID in its
// effective set). A process that cannot be read (gone, or hidden from this driver) counts as
// holding it only when it is root's.
bool keeps_set_ids_on_write(pid_t pid, uid_t uid);

} // namespace qmfs

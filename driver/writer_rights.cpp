#include "driver/writer_rights.hpp"

#include <linux/capability.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>

namespace qmfs {

bool keeps_set_ids_on_write(pid_t pid, uid_t uid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The status file is a few dozen short lines; a longer one is not the kernel's.
    for (int n = 0; n < 200 && std::getline(status, line) && line.size() < 4096; ++n) {
        if (!line.starts_with("CapEff:"))
            continue;
        std::size_t at = line.find_first_not_of(" \t", 7);
        if (at == std::string::npos)
            break;
        std::uint64_t caps = 0;
        if (std::from_chars(line.data() + at, line.data() + line.size(), caps, 16).ec != std::errc())
            break;
        return (caps >> CAP_FSETID) & 1;
    }
    return uid == 0;
}

} // namespace qmfs

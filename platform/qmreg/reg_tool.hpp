#pragma once
// qmreg: reads and changes the registry stand-in from a shell, in the words of the system's own
// registry editor:
//   qmreg query  KEY [/v NAME]                     a value, or a key's values and subkeys
//   qmreg add    KEY /v NAME [/t TYPE] /d DATA     sets a value (the key is made when missing)
//   qmreg delete KEY /v NAME                       deletes a value
// KEY starts with its hive (HKLM, HKCU, HKCR or their long names). The service's rules hold:
// only root changes the machine's hives; everyone reads what the files let them read.

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qmreg {

struct outcome {
    int exit_code = 0;
    std::string out; // what goes to standard output
    std::string err; // what goes to standard error
};

// Runs one command line (without the program name) for a caller with effective user id euid.
outcome run(const std::vector<std::string_view>& args, uid_t euid);

} // namespace qmreg

#pragma once
// Starting the GUI program again after the update, always as an ordinary user: the swapper runs
// as root to replace the files, the GUI never does.

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace swapper {

// Starts `program` detached (own session), with no arguments. True once it runs.
bool launch_program(const std::filesystem::path& program);

// Starts `program` without root's rights: as is when the swapper is not root, else as `user`
// (its groups, home and name) with `session` ("NAME=value") over the swapper's environment.
// Nothing starts when root has no user to run it as, or the user is root. True once it runs.
bool run_as_standard_user(const std::filesystem::path& program, std::optional<uid_t> user,
                          const std::vector<std::string>& session = {});

} // namespace swapper

// What the session's command and toolkit files share: the error record and the sending of one
// binary command.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "service/remote/storage_session.hpp"

namespace storage::detail {

// Sets the session's error code and its text, and says so on the debug output.
void fail(storage_session& s, std::uint32_t error, const char* what);
void clear_error(storage_session& s);

// Sends one command with the session's stamp and the extra bytes after it, and gives the reply's
// data; false with the session's error set. `what` names the command in the debug output.
bool send_command(storage_session& s, std::uint32_t command, const std::string& argument,
                  std::span<const std::uint8_t> extra, std::vector<std::uint8_t>& data, const char* what);

}  // namespace storage::detail

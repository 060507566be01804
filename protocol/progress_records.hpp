#pragma once
// The records between the progress bridge and an attached progress window. A client of the command
// pipe sends 'pwat'; on the answer {12, 'pwat', 1} its pipe belongs to the bridge. From then on the
// service sends the window's operations and the client sends its two callbacks, each one message
// {u32 length, u32 code, fields}. Operations are named by their serial number. Each user's window
// sees and cancels only the transfers of the drives that user mounted.
//
//   service -> window                          window -> service
//   'pwcr' create the window       {}           'pwcn' cancel the operation  {u32 serial}
//   'pwds' destroy the window      {}           'pwer' progress reports      {u8 on}
//   'pwsh' show the window         {}
//   'pwcl' close every window      {}
//   'pwbg' an operation begins     {u32 serial, u32 item kind, u64 total, u32 name units, UTF-16 name}
//   'pwup' an operation progresses {u32 serial, u64 done, u64 total, u32 state}
//   'pwen' an operation ends       {u32 serial}
//   'pwnf' a network failure       {u32 serial, u32 text bytes, narrow text}
//   'pwnc' a cancelled operation   {u32 serial}
//   'pwca' the answer to a cancel  {u32 serial, u32 outcome}

#include "protocol/cmd_codes.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cmd {
inline constexpr std::uint32_t pwat = command_code("pwat");
inline constexpr std::uint32_t pwcr = command_code("pwcr");
inline constexpr std::uint32_t pwds = command_code("pwds");
inline constexpr std::uint32_t pwsh = command_code("pwsh");
inline constexpr std::uint32_t pwcl = command_code("pwcl");
inline constexpr std::uint32_t pwbg = command_code("pwbg");
inline constexpr std::uint32_t pwup = command_code("pwup");
inline constexpr std::uint32_t pwen = command_code("pwen");
inline constexpr std::uint32_t pwnf = command_code("pwnf");
inline constexpr std::uint32_t pwnc = command_code("pwnc");
inline constexpr std::uint32_t pwca = command_code("pwca");
inline constexpr std::uint32_t pwcn = command_code("pwcn");
inline constexpr std::uint32_t pwer = command_code("pwer");
} // namespace cmd

namespace progress_records {

using bytes = std::vector<std::uint8_t>;

// The records the service sends.
bytes write_attach();
bytes write_window(std::uint32_t code);  // 'pwcr', 'pwds', 'pwsh', 'pwcl'
bytes write_begin(std::uint32_t serial, std::uint32_t item_kind, std::uint64_t total, std::u16string_view name);
// done: bytes that reached the server, never less than an earlier update's; total: the file's size
// now (it grows while a file is uploaded as it is written); state: one of update_state.
bytes write_update(std::uint32_t serial, std::uint64_t done, std::uint64_t total, std::uint32_t state);
bytes write_end(std::uint32_t serial);
bytes write_network_fail(std::uint32_t serial, std::string_view text);
bytes write_network_cancelled(std::uint32_t serial);
// outcome: one of cancel_outcome.
bytes write_cancel_answer(std::uint32_t serial, std::uint32_t outcome);

// The records the window sends.
bytes write_cancel(std::uint32_t serial);
bytes write_reports(bool on);

struct window_event {
    std::uint32_t code = 0;  // 'pwcr', 'pwds', 'pwsh' or 'pwcl'
};
struct begin_event {
    std::uint32_t serial = 0;
    std::uint32_t item_kind = 0;
    std::uint64_t total = 0;
    std::u16string name;
};
namespace update_state {
inline constexpr std::uint32_t sending = 0, waiting = 1, retrying = 2;
}
struct update_event {
    std::uint32_t serial = 0;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint32_t state = update_state::sending;
};
struct end_event {
    std::uint32_t serial = 0;
};
struct network_fail_event {
    std::uint32_t serial = 0;
    std::string text;
};
struct network_cancelled_event {
    std::uint32_t serial = 0;
};
// What became of a cancel: no running transfer of this user has the serial; the transfer is being
// stopped (its end follows); or it cannot be stopped and goes on to its end.
namespace cancel_outcome {
inline constexpr std::uint32_t refused = 0, stopping = 1, runs_to_end = 2;
}
struct cancel_answer_event {
    std::uint32_t serial = 0;
    std::uint32_t outcome = cancel_outcome::refused;
};
using service_record = std::variant<window_event, begin_event, update_event, end_event, network_fail_event,
                                    network_cancelled_event, cancel_answer_event>;

struct cancel_request {
    std::uint32_t serial = 0;
};
struct reports_request {
    bool on = false;
};
using window_record = std::variant<cancel_request, reports_request>;

// None when the message is not one whole record of a known code (the length field must match).
std::optional<service_record> read_service_record(std::span<const std::uint8_t> message);
std::optional<window_record> read_window_record(std::span<const std::uint8_t> message);

} // namespace progress_records

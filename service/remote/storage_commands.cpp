// The binary commands of the session's toolkit: the storage server's entry list and the share
// operations, each with the extra bytes that follow the stamp.
#include "service/remote/storage_errors.hpp"
#include "service/remote/storage_session.hpp"
#include "service/remote/storage_session_internal.hpp"

#include <algorithm>
#include <cerrno>

using storage::detail::clear_error;
using storage::detail::fail;
using storage::detail::send_command;

// Clears the error and zeroes count first, so every failure leaves count at 0. On success the
// entries move into the session's entry_lists, which owns them. The returned pointer stays valid
// until storage_free_entries drops it.
const std::vector<storage::entry>* storage_list_entries(storage_session& s, const std::string& argument,
                                                        std::uint32_t& count) {
    clear_error(s);
    count = 0;
    std::vector<std::uint8_t> data;
    if (!send_command(s, storage::cmd_entry_list, argument, {}, data, "entry list")) return nullptr;
    auto reply = storage::decode_entry_list(data);
    if (reply.status != storage::entry_list_status::ok) {
        // A decoder status of no_data is reported as no_data (30002); any other status that is not
        // ok is reported as EPROTO.
        fail(s, reply.status == storage::entry_list_status::no_data ? storage::no_data : EPROTO, "entry list");
        return nullptr;
    }
    count = static_cast<std::uint32_t>(reply.entries.size());
    s.entry_lists.push_back(std::make_unique<std::vector<storage::entry>>(std::move(reply.entries)));
    return s.entry_lists.back().get();
}

void storage_free_entries(storage_session& s, const std::vector<storage::entry>* list) {
    // Removes only the held list at that address; a pointer the session does not hold removes
    // nothing.
    std::erase_if(s.entry_lists, [list](const auto& held) { return held.get() == list; });
}

bool storage_share_operation(storage_session& s, bool other, const std::string& argument,
                             std::span<const std::uint8_t> extra) {
    clear_error(s);
    // The reply bytes are thrown away, so the result is only whether send_command succeeded. other
    // selects the alternate share command code.
    std::vector<std::uint8_t> ignored;
    return send_command(s, other ? storage::cmd_share_operation_other : storage::cmd_share_operation, argument,
                        extra, ignored, "share operation");
}

bool storage_further_operation(storage_session& s, const std::string& argument, std::span<const std::uint8_t> extra) {
    clear_error(s);
    std::vector<std::uint8_t> ignored;
    return send_command(s, storage::cmd_further_operation, argument, extra, ignored, "further operation");
}

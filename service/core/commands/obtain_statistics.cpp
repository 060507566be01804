#include "service/core/commands/commands.hpp"

#include "platform/bytes.hpp"
#include "platform/message_pipe.hpp"
#include "service/core/statistics.hpp"

#include <algorithm>

// 'us': the activity this client's subscriptions collected on some drives.
QM_COMMAND(cmd_obtain_statistics)
{
    auto letters = read_us(message);
    statistics* stats = context.drives.get_statistics();
    if (!letters || !stats) return client.send_reply(make_us_failure_reply());
    // Every requested letter gets its header, a letter without a drive a zero one: the client reads
    // the headers by position.
    auto drives = context.drives.drives_by_letter(*letters);
    if (std::all_of(drives.begin(), drives.end(), [](const auto& d) { return !d; }))
        return client.send_reply(make_us_failure_reply());

    auto& reply = context.reply_buffer;
    reply.assign(us_head_size, 0);
    stats->obtain(reply, client.client_id, client.extended_statistics != 0, drives);
    // A block the pipe cannot carry in one message would reach the client cut: answer failure.
    if (reply.size() > platform::max_pipe_message) return client.send_reply(make_us_failure_reply());
    platform::byte_writer head;
    head.u32(static_cast<std::uint32_t>(reply.size()));
    head.u32(cmd::us);
    head.u8(1);
    std::copy(head.data().begin(), head.data().end(), reply.begin());
    return client.send_reply(reply);
}

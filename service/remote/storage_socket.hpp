// One request and its reply over a fresh TCP connection to the hosted storage service: connect,
// send, receive the reply header and the data it announces, close. Every step waits a bounded time.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "service/remote/storage_record.hpp"

namespace storage {

struct exchange_result {
    std::uint32_t error = 0;  // 0, timed_out, or the system's errno (EPROTO: an unusable reply)
    header reply;
    std::vector<std::uint8_t> data;
};

// A dotted address is used as is; a name with several addresses is reached on one chosen at random.
// The reply must carry the success result; its data may not exceed max_reply_data.
exchange_result exchange(const std::string& host, std::uint16_t port, std::span<const std::uint8_t> request,
                         std::chrono::milliseconds wait);

}  // namespace storage

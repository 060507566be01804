/*
 * Hands out connection ids from one process-wide atomic counter, starting at 0.
 */
#include "service/remote/connection_id.hpp"

#include <atomic>

std::uint32_t take_connection_id() {
    static std::atomic<std::uint32_t> next{0};
    return next.fetch_add(1);
}

/*
 * Learns, per kind of request, the longest request length the server answered and the shortest it
 * refused for length, and judges new lengths from these two bounds. Both bounds are atomics,
 * updated by compare-exchange loops, so concurrent callers may learn and judge.
 */
#include "service/remote/dav_request_room.hpp"

namespace dav {

namespace {

// Lengths up to this count always fit, and a 400 or 403 at or below it is not taken as a length
// refusal.
constexpr std::size_t always_read = 1024;

}  // namespace

request_room::verdict request_room::judge(std::size_t length) const {
    if (length <= always_read || length <= longest_read_.load()) return verdict::fits;
    if (length >= shortest_refused_.load()) return verdict::too_long;
    return verdict::unknown;
}

request_room::verdict request_room::learn(std::size_t length, int status) {
    if (status == 414 || status == 431) {
        std::size_t seen = shortest_refused_.load();
        // Lowers the refused bound only when the new length is shorter; a failed exchange reloads
        // seen and checks again.
        while (length < seen && !shortest_refused_.compare_exchange_weak(seen, length)) {
        }
        return verdict::too_long;
    }
    std::size_t seen = longest_read_.load();
    // A 400 or 403 beyond the longest read length counts as too long for this call but is not
    // recorded, since other causes give these statuses too.
    if ((status == 400 || status == 403) && length > always_read && length > seen) return verdict::too_long;
    // Any other status, 207 or 404 alike, shows the server read the request, so the longest read
    // length may grow.
    while (length > seen && !longest_read_.compare_exchange_weak(seen, length)) {
    }
    return verdict::fits;
}

}  // namespace dav

#include "service/cache/sequential_detector.hpp"

#include <algorithm>

namespace filesys {

sequential_detector::answer sequential_detector::classify(record& r, uint64_t offset, uint32_t length,
                                                           uint64_t position, bool within_limit,
                                                           uint32_t now) const
{
    if (!r.established) {
        // The first read of a file starts a stream at once.
        if (within_limit && (r.expected == none || r.expected == offset)) {
            r.established = true;
            r.last_in_stream = now;
            return start;
        }
        r.expected = offset + length;
        r.last_out_of_stream = now;
        return recorded;
    }
    if (offset == position) {
        r.last_in_stream = now;
        return in_stream;
    }
    // A late read is read elsewhere without counting as a move: the read after it must not
    // start the stream again behind the reader. A reader that really went back that little reads
    // directly until it reaches the stream again, or until the stream gives up.
    if (offset < position && position - offset <= late_window)
        return now - r.last_in_stream > give_up_ms_ ? give_up : recorded;
    // A second read right after a read elsewhere: the reader moved; follow it. Ticks wrap, so
    // "later" is a positive signed difference.
    if (within_limit && offset == r.expected &&
        static_cast<int32_t>(r.last_out_of_stream - r.last_in_stream) > 0) {
        r.last_in_stream = now;
        return start;
    }
    r.expected = offset + length;
    r.last_out_of_stream = now;
    return now - r.last_in_stream > give_up_ms_ ? give_up : recorded;
}

sequential_detector::span sequential_detector::fetch_span(span_record& r, uint64_t block, bool missed, bool may_keep)
{
    if (block >= r.probe_from && block < r.probe_to)
        r.used = true;
    if (!missed)
        return {};
    if (r.probe_from != none) {
        r.blocks = r.used ? std::min(max_span_blocks, r.blocks * 2) : std::max(1u, r.blocks / 2);
        if (!r.used && r.scattered < max_span_blocks * scattered_step)
            ++r.scattered;
    }
    r.probe_from = block + 1;
    r.probe_to = block + std::max(2u, r.blocks);
    r.used = false;
    if (may_keep) {
        uint32_t kept = 1;
        for (uint32_t step = scattered_step; step <= r.scattered && kept < max_span_blocks; step += scattered_step)
            kept *= 2;
        if (kept > r.blocks)
            return {block & ~uint64_t{kept - 1}, kept, true};
    }
    return {block, r.blocks, false};
}

} // namespace filesys

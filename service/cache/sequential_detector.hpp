#pragma once
// Tells a file's reads that continue its stream from reads elsewhere, and when a stream that
// readers left should start again or be given up.

#include <cstdint>

namespace filesys {

class sequential_detector {
public:
    // One stream's history.
    struct record {
        uint32_t last_in_stream = 0;
        uint32_t last_out_of_stream = 0;
        uint64_t expected = none; // where a read continuing the last out-of-stream read starts
        bool established = false;

        void reset()
        {
            *this = record{};
        }
    };
    static constexpr uint64_t none = ~0ull;

    enum answer : int { in_stream = 0, recorded = 1, give_up = 2, start = 3 };

    explicit sequential_detector(uint32_t give_up_ms) : give_up_ms_(give_up_ms) {}

    // A read of length at offset, with the stream's position; now is the current tick.
    answer classify(record& r, uint64_t offset, uint32_t length, uint64_t position, bool within_limit,
                    uint32_t now) const;

    uint32_t give_up_ms() const { return give_up_ms_; }

    // Cache blocks a read that misses fetches from its own block on, after `direct_reads` earlier
    // reads of the file that no stream served: one block at first, doubling every
    // span_doubling_reads such reads up to max_span_blocks. A file read all over then comes in
    // fewer, larger requests, while one read in a place or two costs no more than its block.
    static uint32_t fetch_span(uint32_t direct_reads);
    static constexpr uint32_t max_span_blocks = 16;
    static constexpr uint32_t span_doubling_reads = 4;

private:
    uint32_t give_up_ms_;
};

} // namespace filesys

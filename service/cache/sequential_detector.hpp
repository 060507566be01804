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
    // Reads side by side arrive out of order: one this far behind the stream is a late one whose
    // neighbours the stream already served, not the reader moving back. Starting the stream there
    // would leave it behind those neighbours, which never come again.
    static constexpr uint64_t late_window = 16u << 20;

    enum answer : int { in_stream = 0, recorded = 1, give_up = 2, start = 3 };

    explicit sequential_detector(uint32_t give_up_ms) : give_up_ms_(give_up_ms) {}

    // A read of length at offset, with the stream's position; now is the current tick.
    answer classify(record& r, uint64_t offset, uint32_t length, uint64_t position, bool within_limit,
                    uint32_t now) const;

    uint32_t give_up_ms() const { return give_up_ms_; }

    // Where a file's reads went after its last miss that no stream served, so the next such
    // miss knows whether fetching past its own block would have paid.
    struct span_record {
        uint64_t probe_from = none; // blocks after the last miss's own: its span, at least one block
        uint64_t probe_to = none;
        bool used = false;          // a read came to them
        uint32_t blocks = 1;        // the span of the last miss
        uint32_t scattered = 0;     // misses no read near the miss before them foretold
    };
    static constexpr uint32_t max_span_blocks = 16;
    // Scattered misses before a file kept whole fetches more than a block per miss, and again
    // before its span doubles.
    static constexpr uint32_t scattered_step = 8;

    // What a miss fetches: blocks from first on.
    struct span {
        uint64_t first = 0;
        uint32_t blocks = 0;
        bool keep = false;          // the span is there to stay: the cache should grow to keep it
    };

    // A read at block; missed: no block of it was in the cache. For a miss, the cache blocks to
    // fetch from its own block on: twice the last span when a read came to the blocks after the
    // last miss (its span, or the block after it), else half, between 1 and max_span_blocks. A
    // file read in clusters then comes in few, large requests; one read all over costs no more
    // than its block, as a cache that keeps little of it would drop the rest unread.
    // may_keep: the cache can grow to hold the whole file. A file read all over then fetches a
    // span that doubles every scattered_step scattered misses, aligned to its size, and keeps
    // it: every later read there is served locally, and the file comes in few requests.
    static span fetch_span(span_record& r, uint64_t block, bool missed, bool may_keep);

private:
    uint32_t give_up_ms_;
};

} // namespace filesys

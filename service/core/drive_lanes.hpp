#pragma once
// Which driver requests a worker takes on now: one drive's requests hold at most `cap` workers at
// once, and its further requests wait in the drive's own queue for one of those workers, so a
// drive whose server is slow cannot take the workers every other drive needs.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

class drive_lanes {
public:
    using message = std::vector<std::uint8_t>;

    // Past max_queued waiting requests a drive's next one is taken on at once rather than
    // queued without limit.
    drive_lanes(std::size_t cap, std::size_t max_queued) : cap_(cap), max_queued_(max_queued) { }

    // True: the caller handles the request now, and calls next() when done. False: it was queued
    // for a worker that already serves the drive.
    bool admit(std::uint32_t drive, std::span<const std::uint8_t> request);
    // After a request of the drive: its next queued request, for the same worker; nothing when
    // none waits (the worker then no longer serves the drive).
    std::optional<message> next(std::uint32_t drive);

private:
    struct lane {
        std::size_t busy = 0;
        std::deque<message> waiting;
    };

    const std::size_t cap_;
    const std::size_t max_queued_;
    std::mutex lock_;
    // Only drives with a request in hand: at most one entry per busy worker.
    std::map<std::uint32_t, lane> lanes_;
};

#pragma once

#include <atomic>
#include <cstdint>

// Reader/writer spin word guarding the cache store and each of its blocks. Bit 0x100 marks the
// exclusive holder, bits 0-7 count shared holders; every change is one atomic operation, so shared
// access costs two atomic additions. Waiters yield first and then sleep briefly, because the holder
// may be in the middle of a network fetch.
class spin_word {
public:
    static constexpr std::uint32_t exclusive_bit = 0x100;
    static constexpr std::uint32_t shared_mask = 0xff;

    void lock_shared();
    // Shared only when no exclusive holder is there now; never waits.
    bool try_lock_shared();
    void unlock_shared() { word_.fetch_sub(1, std::memory_order_release); }

    // Takes the word exclusively only when nobody holds it at all; never waits.
    bool try_lock_exclusive();
    // Sets the exclusive bit (waiting for another exclusive holder), then waits for readers to leave.
    void lock_exclusive();
    void unlock_exclusive() { word_.fetch_and(~exclusive_bit, std::memory_order_release); }
    // Exclusive to shared without letting another writer in between.
    void downgrade();
    // Shared to exclusive. True when no other thread held the exclusive bit meanwhile; false when this
    // thread had to wait for another exclusive holder, so what the word guards may have changed.
    bool upgrade();

    std::uint32_t value() const { return word_.load(std::memory_order_acquire); }

private:
    void wait_exclusive_clear() const;
    void wait_readers_gone() const;

    std::atomic<std::uint32_t> word_{0};
};

// Yields for a while, then sleeps a millisecond per round.
class spin_backoff {
public:
    void pause();

private:
    unsigned rounds_ = 0;
};

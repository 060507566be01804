/*
 * Implements the reader/writer word and its backoff. A reader adds one to the low byte and backs
 * out again when the exclusive bit was set. A writer sets the bit first, which turns new readers
 * away, and then waits for the count to drain. Every wait goes through spin_backoff.
 */
#include "service/cache/spin_word.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

void spin_backoff::pause()
{
    // Each backoff object yields on its first 64 calls and sleeps 1 ms on every later one.
    if (rounds_ < 64) {
        ++rounds_;
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void spin_word::wait_exclusive_clear() const
{
    spin_backoff backoff;
    while (word_.load(std::memory_order_acquire) & exclusive_bit)
        backoff.pause();
}

void spin_word::wait_readers_gone() const
{
    spin_backoff backoff;
    while (word_.load(std::memory_order_acquire) & shared_mask)
        backoff.pause();
}

void spin_word::lock_shared()
{
    for (;;) {
        std::uint32_t before = word_.fetch_add(1, std::memory_order_acquire);
        if ((before & shared_mask) == shared_mask) {
            // A 256th holder would carry into the exclusive bit and corrupt the word.
            std::fputs("spin_word: too many shared holders\n", stderr);
            std::abort();
        }
        if (!(before & exclusive_bit))
            return;
        // Backing the count out lets a writer waiting in wait_readers_gone finish.
        word_.fetch_sub(1, std::memory_order_relaxed);
        wait_exclusive_clear();
    }
}

bool spin_word::try_lock_shared()
{
    std::uint32_t expected = word_.load(std::memory_order_relaxed);
    for (;;) {
        if ((expected & exclusive_bit) || (expected & shared_mask) == shared_mask)
            return false;
        if (word_.compare_exchange_weak(expected, expected + 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    }
}

bool spin_word::try_lock_exclusive()
{
    std::uint32_t expected = word_.load(std::memory_order_relaxed);
    for (;;) {
        if (expected & (exclusive_bit | shared_mask))
            return false;
        if (word_.compare_exchange_weak(expected, expected | exclusive_bit, std::memory_order_acquire,
                                        std::memory_order_relaxed))
            return true;
    }
}

void spin_word::lock_exclusive()
{
    spin_backoff backoff;
    // A set bit in the old value means another thread owns it, so this retries until its own call
    // is the one that set the bit.
    while (word_.fetch_or(exclusive_bit, std::memory_order_acquire) & exclusive_bit)
        backoff.pause();
    wait_readers_gone();
}

void spin_word::downgrade()
{
    // The shared count goes up before the bit clears, so no writer finds the word free in between.
    word_.fetch_add(1, std::memory_order_relaxed);
    word_.fetch_and(~exclusive_bit, std::memory_order_release);
}

bool spin_word::upgrade()
{
    if (!(word_.fetch_or(exclusive_bit, std::memory_order_acquire) & exclusive_bit)) {
        // This drops the caller's own shared count, which its wait for readers would otherwise
        // wait on forever.
        word_.fetch_sub(1, std::memory_order_relaxed);
        wait_readers_gone();
        return true;
    }
    // Giving up the shared count first lets the other writer's wait for readers end; keeping it,
    // both would wait on each other.
    word_.fetch_sub(1, std::memory_order_release);
    spin_backoff backoff;
    while (word_.fetch_or(exclusive_bit, std::memory_order_acquire) & exclusive_bit)
        backoff.pause();
    wait_readers_gone();
    return false;
}

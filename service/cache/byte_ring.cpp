/*
 * Copies bytes into the circular buffer, splitting each write where it wraps past capacity;
 * clear() frees the buffer, so the next push allocates it again.
 */
#include "service/cache/byte_ring.hpp"

#include <algorithm>
#include <cstring>

namespace filesys {

std::size_t byte_ring::push(const char* data, std::size_t length)
{
    length = std::min(length, room());
    if (length == 0)
        return 0;
    if (!bytes_)
        bytes_ = std::make_unique_for_overwrite<char[]>(capacity_);
    std::size_t tail = (head_ + size_) % capacity_;
    std::size_t done = 0;
    while (done < length) {
        // Each piece stops at the buffer's end. With capacity 8, head 6 and size 1, the tail is 7,
        // so pushing 3 bytes copies 1 byte there and then 2 at index 0.
        const std::size_t piece = std::min(length - done, capacity_ - tail);
        std::memcpy(bytes_.get() + tail, data + done, piece);
        tail = (tail + piece) % capacity_;
        done += piece;
    }
    size_ += length;
    return length;
}

void byte_ring::clear()
{
    bytes_.reset();
    head_ = 0;
    size_ = 0;
}

} // namespace filesys

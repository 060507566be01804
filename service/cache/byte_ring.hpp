#pragma once
// A fixed-capacity FIFO of bytes: what a stream's fetch took from the server ahead of its readers.
// Storage is taken at the first push and given back by clear().

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace filesys {

class byte_ring {
public:
    explicit byte_ring(std::size_t capacity) : capacity_(capacity) {}

    std::size_t size() const { return size_; }
    std::size_t room() const { return capacity_ - size_; }
    bool empty() const { return size_ == 0; }

    // Appends up to room() bytes; the count appended.
    std::size_t push(const char* data, std::size_t length);
    // Calls sink(piece, piece_length) for the first length bytes (at most size()), in order, and
    // drops them.
    template <class Sink> void pop(std::size_t length, Sink&& sink)
    {
        while (length > 0 && size_ > 0) {
            const std::size_t piece = std::min({length, size_, capacity_ - head_});
            sink(bytes_.get() + head_, piece);
            head_ = (head_ + piece) % capacity_;
            size_ -= piece;
            length -= piece;
        }
    }
    // Calls sink like pop() for length bytes from the from-th on, keeping them.
    template <class Sink> void peek(std::size_t from, std::size_t length, Sink&& sink) const
    {
        if (from >= size_)
            return;
        length = std::min(length, size_ - from);
        std::size_t at = (head_ + from) % capacity_;
        while (length > 0) {
            const std::size_t piece = std::min(length, capacity_ - at);
            sink(bytes_.get() + at, piece);
            at = (at + piece) % capacity_;
            length -= piece;
        }
    }
    void clear();

private:
    std::size_t capacity_;
    std::unique_ptr<char[]> bytes_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

} // namespace filesys

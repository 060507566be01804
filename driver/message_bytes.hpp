#pragma once
// The bytes of one message read from a pipe. Growing the buffer leaves the new bytes unset: the
// read that follows fills them, and a reply carrying a read's data is a megabyte that would
// otherwise be zeroed first, on the one thread that takes every reply.

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace qmfs {

template <class T>
struct unset_allocator : std::allocator<T> {
    using std::allocator<T>::allocator;
    template <class U>
    struct rebind {
        using other = unset_allocator<U>;
    };
    template <class U>
    void construct(U* at) noexcept
    {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args)
    {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

using message_bytes = std::vector<std::uint8_t, unset_allocator<std::uint8_t>>;

} // namespace qmfs

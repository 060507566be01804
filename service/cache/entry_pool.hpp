#pragma once
// Fixed-type object pool: objects come from blocks of 1024 allocated at once and kept until the pool
// goes; a returned object is destroyed and its storage goes back on the free list.

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace filesys {

template <class T>
class entry_pool {
public:
    static constexpr std::size_t block_objects = 1024;

    entry_pool() = default;
    entry_pool(const entry_pool&) = delete;
    entry_pool& operator=(const entry_pool&) = delete;
    // Objects still taken are not destroyed here: the owner returns them first.
    ~entry_pool() = default;

    template <class... Args>
    T* take(Args&&... args)
    {
        void* mem;
        {
            std::lock_guard guard(lock_);
            if (free_.empty())
                add_block();
            mem = free_.back();
            free_.pop_back();
            ++in_use_;
        }
        try {
            return ::new (mem) T(std::forward<Args>(args)...);
        } catch (...) {
            std::lock_guard guard(lock_);
            free_.push_back(mem);
            --in_use_;
            throw;
        }
    }

    void give_back(T* obj)
    {
        if (obj == nullptr)
            return;
        obj->~T();
        std::lock_guard guard(lock_);
        free_.push_back(obj);
        --in_use_;
    }

    std::size_t in_use() const
    {
        std::lock_guard guard(lock_);
        return in_use_;
    }

    // Frees every block once no object is taken, so a pool about to go can hand its memory back
    // before its owner trims the heap.
    void release_blocks()
    {
        std::lock_guard guard(lock_);
        if (in_use_ != 0)
            return;
        std::vector<void*>().swap(free_);
        std::vector<std::unique_ptr<storage[]>>().swap(blocks_);
    }

    std::size_t blocks() const
    {
        std::lock_guard guard(lock_);
        return blocks_.size();
    }

private:
    struct alignas(T) storage {
        std::byte bytes[sizeof(T)];
    };

    void add_block()
    {
        auto block = std::make_unique<storage[]>(block_objects);
        for (std::size_t i = block_objects; i-- > 0;)
            free_.push_back(&block[i]);
        blocks_.push_back(std::move(block));
    }

    mutable std::mutex lock_;
    std::vector<std::unique_ptr<storage[]>> blocks_;
    std::vector<void*> free_;
    std::size_t in_use_ = 0;
};

} // namespace filesys

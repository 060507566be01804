#include "service/core/dismount_slots.hpp"

#include <atomic>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

namespace dismount_slots {

namespace {

enum state : int { free_slot = 0, filling = 1, listed = 2 };

struct slot {
    std::atomic<int> state { free_slot };
    bool is_folder = false;
    char path[path_room] = {};
};

slot slots[slot_count];

} // namespace

int add(std::string_view path, bool is_folder)
{
    if (path.empty() || path.size() >= path_room) return -1;
    for (int i = 0; i < slot_count; ++i) {
        int expected = free_slot;
        if (!slots[i].state.compare_exchange_strong(expected, filling)) continue;
        std::memcpy(slots[i].path, path.data(), path.size());
        slots[i].path[path.size()] = '\0';
        slots[i].is_folder = is_folder;
        slots[i].state.store(listed, std::memory_order_release);
        return i;
    }
    return -1;
}

void remove(int slot_index)
{
    if (slot_index >= 0 && slot_index < slot_count) slots[slot_index].state.store(free_slot, std::memory_order_release);
}

void release_all() noexcept
{
    for (auto& s : slots) {
        if (s.state.load(std::memory_order_acquire) != listed) continue;
        if (s.is_folder)
            ::umount2(s.path, MNT_DETACH | UMOUNT_NOFOLLOW);
        else
            ::unlink(s.path);
    }
}

} // namespace dismount_slots

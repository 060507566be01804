/*
 * Keeps a fixed table of mount points that a crash handler can undo without locks or allocation.
 * add claims a free slot by compare-exchange to filling, so two adders never take the same slot.
 * It writes the fields and then publishes the slot as listed with a release store. release_all
 * acquires each state and acts only on listed slots, and remove frees a slot again.
 */
#include "service/core/dismount_slots.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

namespace dismount_slots {

namespace {

enum state : int { free_slot = 0, filling = 1, listed = 2 };

struct slot {
    std::atomic<int> state { free_slot };
    bool is_folder = false;
    int mount_fd = -1;
    char path[path_room] = {};
};

// "/proc/self/fd/N" without allocation or locale: the mount an open descriptor stands for.
void descriptor_path(int fd, char (&out)[32])
{
    static constexpr char prefix[] = "/proc/self/fd/";
    char digits[12];
    int n = 0;
    // Digits come out least significant first and are copied back in reverse: fd 37 gives "73",
    // then "/proc/self/fd/37". The prefix plus at most 11 digits fits the 32 bytes.
    do {
        digits[n++] = static_cast<char>('0' + fd % 10);
        fd /= 10;
    } while (fd > 0 && n < 11);
    std::size_t k = 0;
    for (; prefix[k] != '\0'; ++k)
        out[k] = prefix[k];
    while (n > 0)
        out[k++] = digits[--n];
    out[k] = '\0';
}

slot slots[slot_count];

} // namespace

int add(std::string_view path, bool is_folder, int mount_fd)
{
    if (path.empty() || path.size() >= path_room || (is_folder && mount_fd < 0)) return -1;
    for (int i = 0; i < slot_count; ++i) {
        int expected = free_slot;
        if (!slots[i].state.compare_exchange_strong(expected, filling)) continue;
        std::memcpy(slots[i].path, path.data(), path.size());
        slots[i].path[path.size()] = '\0';
        slots[i].is_folder = is_folder;
        slots[i].mount_fd = mount_fd;
        slots[i].state.store(listed, std::memory_order_release);
        return i;
    }
    return -1;
}

void remove(int slot_index)
{
    if (slot_index >= 0 && slot_index < slot_count) slots[slot_index].state.store(free_slot, std::memory_order_release);
}

bool release_all() noexcept
{
    bool all = true;
    for (auto& s : slots) {
        if (s.state.load(std::memory_order_acquire) != listed) continue;
        if (s.is_folder) {
            // The descriptor's magic link leads to our mount wherever it now is, and to nothing else.
            char through[32];
            descriptor_path(s.mount_fd, through);
            // Each listed slot is tried even after an earlier failure; all only records that one
            // failed.
            all = ::umount2(through, MNT_DETACH) == 0 && all;
        } else
            all = (::unlink(s.path) == 0 || errno == ENOENT) && all;
    }
    return all;
}

} // namespace dismount_slots

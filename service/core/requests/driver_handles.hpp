#pragma once
// The handles the driver holds open on one drive: how many opens of each entry it was given and has
// not closed yet. A request naming any other handle (never given, closed, stale, forged) is refused
// before it reaches the tree, a close the driver does not owe is ignored, and a close that arrives
// while another request still works on the entry is carried out when that request ends.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

class iconnection;
namespace filesys {
class geometry;
struct entry;
} // namespace filesys

namespace requests {

class driver_handles {
public:
    // A request's hold on an open handle; empty for a handle the driver does not hold.
    class use {
    public:
        use() = default;
        use(use&& other) noexcept;
        use& operator=(use&&) = delete;
        ~use();

        filesys::entry* entry() const { return entry_; }

    private:
        friend class driver_handles;
        use(driver_handles* owner, filesys::geometry* geo, std::uint32_t handle, filesys::entry* e)
            : owner_(owner), geo_(geo), handle_(handle), entry_(e)
        {
        }

        driver_handles* owner_ = nullptr;
        filesys::geometry* geo_ = nullptr;
        std::uint32_t handle_ = 0;
        filesys::entry* entry_ = nullptr;
    };

    // The driver was given one more open of the entry with this handle.
    void opened(std::uint32_t handle, filesys::entry* e);
    use acquire(std::uint32_t handle, filesys::geometry& geo);
    // The driver gives one open back; false when it held none. The tree's close runs now, or when
    // the last request using the entry ends.
    bool close(std::uint32_t handle, filesys::geometry& geo);
    // Opens the driver holds, over all handles.
    std::size_t held() const;

private:
    struct record {
        filesys::entry* e = nullptr;
        std::uint32_t opens = 0;    // given to the driver, not yet closed
        std::uint32_t busy = 0;     // requests working on the entry now
        std::uint32_t deferred = 0; // closes waiting for those requests
    };

    void release(std::uint32_t handle, filesys::geometry& geo);

    mutable std::mutex lock_;
    std::unordered_map<std::uint32_t, record> records_;
};

// The driver's handles on a drive: made at the drive's first request, gone with its connection.
std::shared_ptr<driver_handles> handles_of(const std::shared_ptr<iconnection>& drive);

} // namespace requests

#pragma once
// Times and mode bits programs set on a drive's entries. The service has no place for them, so the
// driver keeps them, by path, while the drive is mounted and the service shows the entry as it was
// when they were set. A change the server shows (another modification time or size) ends them;
// changes made through this driver do not: their own trip to the server gives the entry the
// server's time a little later, and a time a program set after its last write must outlive that.
// A file's data written here get the moment of the write, to the clock's full resolution, kept the
// same way: the service's times are whole seconds, and a build tool must see a header changed in
// the same second as the object built from it as the later of the two.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qmfs {

class kept_attributes {
public:
    using clock = std::chrono::steady_clock;

    // Entries kept at once; past it the one set or changed longest ago goes.
    static constexpr std::size_t max_entries = 100000;
    // After a change through this driver, how long every new look of the service is taken as the
    // change on its way to the server (uploads and moves replayed one after the other); after that
    // only the first new look is, and the next one is the server's own change.
    static constexpr clock::duration settle_time = std::chrono::minutes(5);

    // What the service shows of an entry: its modification time (FILETIME, -1 for none) and size.
    struct service_view {
        std::int64_t mtime = -1;
        std::uint64_t size = 0;
        bool operator==(const service_view&) const = default;
    };

    // What a program sets; an empty field stays as it was.
    struct change {
        std::optional<mode_t> mode;
        std::optional<struct timespec> mtime;
        std::optional<struct timespec> atime;
    };

    // What stands for an entry: each field overrides the service's.
    struct kept {
        std::optional<mode_t> mode;
        std::optional<struct timespec> mtime;
        std::optional<struct timespec> atime;
        std::optional<struct timespec> ctime; // when a program last set something
    };

    // A program set `c` on the entry at path, which the service shows as `view`; `wall_now` is the
    // change time.
    void set(const std::string& path, service_view view, const change& c, struct timespec wall_now,
             clock::time_point now);
    // The entry was changed through this driver. `content`: its entries changed, so its
    // modification time is now the service's again (the mode stays).
    void changed_here(const std::string& path, bool content, clock::time_point now);
    // The file's data were written (made, truncated) through this driver at `wall_now`: that is its
    // modification and change time now (the mode stays), until the server changes it.
    void written_here(const std::string& path, struct timespec wall_now, clock::time_point now);
    // A file was written by a program without the right to keep set-id bits: the setuid bit goes,
    // and the setgid bit of a group-executable file, as on a local disk. True when a bit went.
    bool drop_set_ids(const std::string& path, struct timespec wall_now);
    // Whether a setuid or setgid bit is kept for the entry.
    bool has_set_ids(const std::string& path) const;
    // What stands for the entry the service shows as `view`; nullopt when nothing does (nothing set,
    // or the server changed the entry since, which also forgets what was set).
    std::optional<kept> answer(const std::string& path, service_view view, clock::time_point now);

    // The entry and everything below it now live at `to`; what was kept at `to` goes.
    void rename(const std::string& from, const std::string& to);
    // The entry and everything below it are gone.
    void remove(const std::string& path);

    std::size_t size() const;

private:
    struct record {
        kept values;
        service_view basis;        // the service's view these values stand on
        bool basis_known = false;  // false: the next view becomes the basis
        bool armed = false;        // a change of ours may still show as a new view
        clock::time_point settle_until{};
        std::uint64_t order = 0;   // in age_
    };

    // The record at path, made (and the oldest let go when full) when missing, now the youngest.
    // Caller holds mu_.
    record& touch(const std::string& path);
    // touch, and what the service shows next may be this change of ours on its way.
    record& arm(const std::string& path, clock::time_point now);
    // Whether the record still stands with the service showing `view`; false once it went.
    bool stands(std::map<std::string, record>::iterator it, service_view view, clock::time_point now);
    void erase_range(const std::string& path);

    mutable std::mutex mu_;
    std::map<std::string, record> by_path_;        // ordered, so a folder's subtree is one range
    std::map<std::uint64_t, std::string> age_;    // least recently set or changed first
    std::uint64_t next_order_ = 0;
};

} // namespace qmfs

#pragma once
// Folders whose every entry this driver knows for a while: one it made itself is empty, and names
// come into it only through this driver until the attribute time-out passes (the service lists a
// folder again only when asked for its listing). A lookup of any other name there is answered
// "no such entry" without a round trip to the service: a copy into a new folder asks that of every
// name it is about to create.
//
// Names are only ever added: an entry deleted or moved away still counts as one that may exist,
// which only sends its lookup to the service.

#include <fuse_lowlevel.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace qmfs {

class known_folders {
public:
    using clock = std::chrono::steady_clock;

    // Past this many names a folder is no longer kept: its lookups go to the service.
    static constexpr std::size_t max_names = 16384;
    // Folders kept at once; those past their time go first, then the one whose time ends soonest.
    static constexpr std::size_t max_folders = 64;

    // The folder was just made through this driver, empty; known until `until`.
    void made(fuse_ino_t folder, clock::time_point until);
    // A name that may exist in the folder from now on: called before the request that may make it
    // (create, make folder, rename into it) goes to the service. A record past its time goes.
    void may_exist(fuse_ino_t folder, std::string_view name, clock::time_point now);
    // The folder may hold entries this driver has not seen (its listing is asked for again).
    void drop(fuse_ino_t folder);
    // True when the name surely is not in the folder at `now`.
    bool surely_absent(fuse_ino_t folder, std::string_view name, clock::time_point now) const;

private:
    struct record {
        clock::time_point until;
        std::unordered_set<std::string> names;
    };

    mutable std::mutex mu_;
    std::unordered_map<fuse_ino_t, record> folders_;
};

} // namespace qmfs

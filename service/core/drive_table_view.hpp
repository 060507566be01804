#pragma once
// The drive table as the progress bridge walks it: its lock (taken before any operation-list
// lock) and the drives with the uid of the user who mounted each.

#include <memory>
#include <mutex>
#include <sys/types.h>
#include <vector>

class iconnection;

class drive_table_view {
public:
    struct owned_drive {
        std::shared_ptr<iconnection> connection;
        uid_t owner_uid = 0;
    };
    virtual std::unique_lock<std::recursive_mutex> hold_table() const = 0;
    virtual std::vector<owned_drive> drives_with_owners() const = 0;

protected:
    ~drive_table_view() = default;
};

// Which modification times two correct file systems must agree on. A time a program set stands
// until the entry changes (a write or truncation of a file, an entry coming, going or moving in a
// folder) and moves with renames: while it stands, both must show it to the nanosecond. Once it
// no longer stands, the time is the moment of the change on either side, which no two file systems
// share; but it must be recent, never the old time that was set. A file's data changed (made,
// written, truncated) show the change's own moment to the clock's resolution, as a local disk does:
// no earlier than the operation began, no later than the stat, and it too moves with renames.
#pragma once

#include <map>
#include <set>
#include <string>

#include "tests/random_ops/operation.hpp"
#include "tests/random_ops/outcome.hpp"

namespace random_ops {

class time_model {
public:
    // run_start: the run's first moment; set times lie years before it.
    explicit time_model(stamp run_start) : run_start_(run_start) {}

    // Follows an operation as the reference answered it; began: read from the coarse clock file
    // systems stamp changes with, before either side ran it.
    void after(const operation& op, const outcome& reference, stamp began);
    // Empty when the times of a stat of path, made before `now`, agree as they must, else what
    // differs.
    std::string difference(const std::string& path, const outcome& target, const outcome& reference, stamp now) const;

private:
    void changed(const std::string& path);            // its time is the change's
    void written(const std::string& path, stamp began); // its data changed: at or after began
    void entries_changed_in_folder_of(const std::string& path);
    void removed(const std::string& path);             // the entry and everything below it
    void moved(const std::string& from, const std::string& to);

    stamp run_start_;
    std::set<std::string> standing_;        // paths whose set time stands
    std::map<std::string, stamp> written_;  // files whose data changed at or after the moment
};

}  // namespace random_ops

/*
 * Reads the mount points from /proc/self/mountinfo, checks a path against them, and polls a
 * condition until a deadline.
 */
#include "tests/support/mounts.hpp"

#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

std::vector<std::string> mount_points()
{
    std::ifstream in("/proc/self/mountinfo");
    std::vector<std::string> points;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        // The mount point is the fifth field of each mountinfo line; the first four are read only
        // to get past them.
        fields >> id >> parent >> devno >> root >> point;
        points.push_back(point);
    }
    return points;
}

bool is_mount_point(const std::filesystem::path& p)
{
    // Exact string comparison, so p must be spelled as mountinfo spells it, with no trailing
    // slash.
    for (const auto& m : mount_points())
        if (m == p.string())
            return true;
    return false;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        if (condition())
            return true;
    // One last check after the deadline, so a zero limit still asks once.
    return condition();
}

}  // namespace testsupport

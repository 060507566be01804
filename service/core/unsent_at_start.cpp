/*
 * Files whose changes had not reached the server when the service stopped are set aside from the
 * cache folder and later either handed back to their drive or kept in a recovery folder.
 * set_aside_unsent pulls the leftovers out of the cache folder and logs through log_line.
 * settle_unsent_files runs once drives are back. It matches each leftover to a live connection by
 * owner uid, normalized mount point and site text. filesys::settle_unsent then delivers each file
 * or keeps it, and leftovers with no returned drive are settled first.
 */
#include "service/core/unsent_at_start.hpp"

#include "platform/codepage.hpp"
#include "service/cache/cache_types.hpp"
#include "service/cache/geometry.hpp"
#include "service/core/drv_mgr.hpp"
#include "service/ground/service_log.hpp"
#include "service/ground/settings.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

namespace {

void log_line(const std::string& line) { log_event("%s", line.c_str()); }

} // namespace

std::vector<filesys::unsent_leftover> set_aside_unsent(const service_settings& settings)
{
    return filesys::take_unsent_leftovers(settings.cache_folder().string(), log_line);
}

void settle_unsent_files(drv_mgr& drives, const std::vector<filesys::unsent_leftover>& leftovers)
{
    // With nothing set aside, no settings are read and no recovery folder is built.
    if (leftovers.empty())
        return;
    const filesys::geometry_config config = filesys::config_from_settings(global_settings(), 0);
    // A max_cache_size of uint32 max means the recovery folder has no byte limit; otherwise the
    // block count is widened to 64 bits before multiplying, so with a block size of 4096, 1000
    // blocks give 4,096,000 bytes without 32-bit overflow.
    const std::uint64_t limit = config.max_cache_size == std::numeric_limits<std::uint32_t>::max()
        ? std::numeric_limits<std::uint64_t>::max()
        : std::uint64_t { config.max_cache_size } * cache_block_size;
    const filesys::recovery_folder keeper(config.recovery_root, limit);
    // The same drive of the same owner on the same site, when it came back.
    const auto drive_of = [&](const filesys::unsent_drive& drive) -> std::shared_ptr<iconnection> {
        // The hold lasts until the lambda returns, covering the whole scan of the table.
        auto hold = drives.hold_table();
        // An unmounting connection counts as gone, and the mount point is normalized and converted
        // to UTF-8 before comparing with the remembered drive text.
        for (const auto& d : drives.drives_with_owners())
            if (d.connection && !d.connection->is_unmounting() && d.owner_uid == drive.owner
                && platform::utf16_to_utf8(drv_mgr::normalize_mount_point(d.connection->get_mount_point()))
                    == drive.drive
                && d.connection->get_site_text() == drive.site)
                return d.connection;
        return nullptr;
    };
    const auto deliver = [&](const filesys::unsent_drive& drive, const filesys::unsent_file& file,
                             const filesys::unsent_block_reader& read, std::string& why) {
        const std::shared_ptr<iconnection> found = drive_of(drive);
        // A matching connection without a geometry is treated as a drive that did not come back.
        filesys::geometry* tree = found ? found->get_geometry() : nullptr;
        if (!tree) {
            why = "its drive did not come back";
            return false;
        }
        return tree->deliver_unsent(file, read, why);
    };
    // What only goes into recovery folders first: deliveries wait on their servers.
    std::vector<const filesys::unsent_leftover*> order;
    for (const auto& leftover : leftovers) order.push_back(&leftover);
    // Leftovers with no live drive move to the front, and each group keeps its order; deliver
    // looks the drive up again, so a drive that returns after this still gets delivery.
    std::stable_partition(order.begin(), order.end(),
                          [&](const filesys::unsent_leftover* l) { return !drive_of(l->contents.drive); });
    for (const auto* l : order) {
        const filesys::unsent_leftover& leftover = *l;
        log_event("Changes not yet on the server when the service ended, drive %s: %u\r\n",
                  leftover.contents.drive.drive.c_str(), static_cast<unsigned>(leftover.contents.files.size()));
        // Each leftover is settled with the current time, and a failed delivery reports its reason
        // through why.
        filesys::settle_unsent(leftover, deliver, keeper, log_line, std::time(nullptr));
    }
}

/*
 * Builds the cache tree's configuration from the service's global settings and gives geometry a
 * constructor that uses it. Each setting is copied across, with a zero modifying-ops queue size
 * raised to 1, and the cache folder, the "recovered" folder under the state directory and a log
 * sink that writes through log_event are added.
 */
#include "service/cache/geometry.hpp"

#include "platform/paths.hpp"
#include "service/ground/service_log.hpp"
#include "service/ground/settings.hpp"

namespace filesys {

geometry_config config_from_settings(const service_settings& s, unsigned cache_number)
{
    geometry_config c;
    c.use_outdating_only_for_listing = s.UseOutdatingOnlyForListing;
    c.use_folder_stamps = s.UseFolderStamps;
    c.folder_contents_outdate_time = s.FolderContentsOutdateTime;
    // A setting of 0 would leave no room in the queue, so it becomes 1; any other value, such as
    // 8, is kept as it is.
    c.modifying_ops_queue_size = s.ModifyingOpsQueueSize == 0 ? 1 : s.ModifyingOpsQueueSize;
    c.max_cache_size = s.MaxCacheSize;
    c.initial_cache_size = s.InitialCacheSize;
    c.cache_size_increment = s.CacheSizeIncrement;
    c.cache_size_relative_increment = static_cast<int32_t>(s.CacheSizeRelativeIncrement);
    c.read_buffer_size = s.ReadBufferSize;
    c.use_sync_reading = s.UseSyncReading;
    c.allow_synchronous_upload = s.AllowSynchronousUpload;
    c.cache_folder = s.cache_folder().string();
    c.cache_number = cache_number;
    c.replay_retries.drain_limit = std::chrono::milliseconds(s.UnmountWaitLimit);
    c.recovery_root = (platform::paths::state_dir() / "recovered").string();
    c.log = [](const std::string& line) { log_event("%s", line.c_str()); };
    return c;
}

// Reads global_settings() each time a geometry is built this way, so a later change to the
// settings reaches only geometries built after it.
geometry::geometry(common_connection* owner, igeometry_callback* cb, inetwork_layer* layer, unsigned cache_number)
    : geometry(owner, cb, layer, config_from_settings(global_settings(), cache_number))
{
}

} // namespace filesys

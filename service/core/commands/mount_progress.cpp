#include "service/core/commands/commands.hpp"

drv_mgr::progress_callback mount_progress_writer(pipe_client& client)
{
    return [&client](std::uint32_t percent) {
        mount_reply progress { 1, percent, 0 };
        // Progress is advisory: a client with no room for it misses it rather than stalling the
        // service, and a vanished client never stops the mount.
        client.pipe.write(progress.encode());
        return true;
    };
}

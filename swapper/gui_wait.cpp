#include "swapper/gui_wait.hpp"

#include "platform/message_pipe.hpp"
#include "swapper/messages.hpp"

#include <set>

namespace swapper {

std::optional<uid_t> wait_for_gui_exit(const std::filesystem::path& pipe, std::chrono::milliseconds limit)
{
    std::optional<uid_t> gui_uid;
    std::set<pid_t> waited_for;
    for (bool first = true;; first = false) {
        std::error_code ec;
        auto connection = platform::message_pipe::connect(pipe, ec);
        if (!connection.valid()) break;
        const auto peer = connection.peer();
        // A pipe holder already waited for answers no second time: that pipe counts as busy.
        if (!waited_for.insert(peer.pid).second) break;
        if (!gui_uid && peer.uid != static_cast<uid_t>(-1)) gui_uid = peer.uid;
        // Only the first wait lasts; nothing is ever written, so readable means the other end went.
        if (!connection.wait_readable(first ? static_cast<int>(limit.count()) : 0) && first)
            throw swap_error("Timed out waiting for Quillmap to exit");
    }
    return gui_uid;
}

} // namespace swapper

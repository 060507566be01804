#include "swapper/gui_wait.hpp"

#include "platform/message_pipe.hpp"
#include "swapper/messages.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>

namespace swapper {
namespace {

// What a desktop program needs to reach the user's display, bus and language.
constexpr std::array<std::string_view, 7> session_variables = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "LANG", "LC_ALL",
};

std::vector<std::string> session_environment(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        std::string_view entry(all.data() + at, end - at);
        for (auto name : session_variables)
            if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') out.emplace_back(entry);
        at = end + 1;
    }
    return out;
}

} // namespace

std::optional<gui_session> wait_for_gui_exit(const std::filesystem::path& pipe, std::chrono::milliseconds limit)
{
    std::optional<gui_session> gui;
    std::set<pid_t> waited_for;
    for (bool first = true;; first = false) {
        std::error_code ec;
        auto connection = platform::message_pipe::connect(pipe, ec);
        if (!connection.valid()) break;
        const auto peer = connection.peer();
        // A pipe holder already waited for answers no second time: that pipe counts as busy.
        if (!waited_for.insert(peer.pid).second) break;
        if (!gui && peer.pid > 0) gui = gui_session { peer.uid, session_environment(peer.pid) };
        // Only the first wait lasts; nothing is ever written, so readable means the other end went.
        if (!connection.wait_readable(first ? static_cast<int>(limit.count()) : 0) && first)
            throw swap_error("Timed out waiting for Quillmap to exit");
    }
    return gui;
}

} // namespace swapper

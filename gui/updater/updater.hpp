#pragma once
// CUpdater keeps the installed program files current: on request its worker downloads the signed
// update list, picks the installed files older than the server's, asks the user, downloads the
// chosen files into a fresh "qmudp" folder (each checked against the list's SHA-256) and hands over
// to the installed swapper, which replaces the files once this program has ended.

#include "gui/updater/http_download.hpp"
#include "gui/updater/swapper_launch.hpp"
#include "gui/updater/update_user.hpp"
#include "platform/event.hpp"
#include "platform/message_pipe.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace update {
struct update_list;
}

namespace updater {

// What the updater posts to the main window.
inline constexpr std::uint32_t wm_update_outcome = 0x0419; // WM_USER+25: wParam text id, lParam 1 = append log path
inline constexpr std::uint32_t wm_command = 0x0111;
inline constexpr std::uintptr_t exit_command = 50010;
inline constexpr int text_nothing_to_update = 182;
inline constexpr int text_update_failed = 183;
inline constexpr int text_updates_not_set_up = 712;

// The setting with the update base address (the server's "/UPDATE/" folder), beside the public key
// the update list's signature is checked with.
inline constexpr std::string_view base_address_value = "UpdateBaseUrl";

class update_owner {
public:
    virtual ~update_owner() = default;
    // Called on the worker thread: queue the message to the GUI thread.
    virtual void Post(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) = 0;
};

struct updater_config {
    std::filesystem::path install_folder; // empty: the folder of the running program
    download_limits limits;
    // Ends the process after the hand-over; empty: wait 5 s for the GUI's own exit, then exit 0.
    std::function<void()> end_process;
    // How the swapper is started: directly as root, else through pkexec.
    launch_options launch;
};

// Set once the swapper has been started: the exit that follows skips saving the site list.
bool UpdateExitRequested();

class CUpdater {
public:
    using user_t = update_user;
    using ask_callback = std::function<void(user_t&)>;

    CUpdater(update_owner& owner, ask_callback ask, updater_config config = {});
    ~CUpdater();
    CUpdater(const CUpdater&) = delete;
    CUpdater& operator=(const CUpdater&) = delete;

    // A manual check reports its outcome; a check during a check runs one more after it.
    void Check(bool manual);

    // The update log: the user's temporary folder + "qm_update.log".
    static std::filesystem::path LogPath();
    static void Log(std::string_view text);

private:
    enum class outcome { not_set_up, nothing_to_update, offered, handed_over };

    void Run();
    outcome CheckForUpdates();
    void DownloadFiles(user_t& user, const std::vector<std::string>& names, const std::filesystem::path& temp,
                       const update::update_list& list, const std::string& base);
    void RunSwapper(const std::filesystem::path& temp, bool restart_service);
    static std::filesystem::path CreateTempFolder();
    static void DeleteTempFolder(const std::filesystem::path& temp);

    update_owner& owner_;
    ask_callback ask_;
    updater_config config_;
    std::filesystem::path install_folder_;
    platform::event wake_ { false, false };
    platform::event cancel_ { true, false };
    std::atomic<bool> stop_ { false };
    std::atomic<bool> report_ { false };
    // The swapper watches it to learn that this program has ended; never accepted or written.
    platform::message_pipe_server swapper_pipe_;
    std::thread thread_;
};

} // namespace updater

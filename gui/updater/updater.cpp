/*
 * Runs update checks on one worker thread that Check wakes. Each check reads the base address,
 * fetches and verifies the signed list into a fresh temporary folder, selects older installed
 * files and asks the user. When the user accepts, the files are downloaded while progress goes to
 * the shared update_user record, and then the installed swapper is started and the process ends.
 * The temporary folder is removed on every path except a successful hand-over. Failures arrive as
 * exceptions and are logged; they are posted to the owner only when a report is pending.
 */
#include "gui/updater/updater.hpp"

#include "gui/updater/download_check.hpp"
#include "gui/updater/file_selection.hpp"
#include "gui/updater/swapper_launch.hpp"
#include "gui/updater/updater_exception.hpp"
#include "gui/updater/version.hpp"
#include "platform/codepage.hpp"
#include "platform/paths.hpp"
#include "platform/registry.hpp"
#include "platform/tick.hpp"
#include "platform/unique_fd.hpp"
#include "platform/wait.hpp"
#include "update/gui_pipe.hpp"
#include "update/messages.hpp"
#include "update/update_list.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace updater {
namespace fs = std::filesystem;

namespace {

// Raised just before the exit command is posted and never lowered; any thread reads it through
// UpdateExitRequested.
std::atomic<bool> update_exit { false };

constexpr std::size_t max_log_message = 1024;

std::string base_address()
{
    auto key = platform::registry_key::open(platform::registry_hive::local_machine, update::settings_key);
    auto text = key ? key->query_string(base_address_value) : std::nullopt;
    std::string base = text ? platform::utf16_to_utf8(*text) : std::string();
    // A trailing slash is added so that names can be appended directly: "…/UPDATE" becomes
    // "…/UPDATE/". An empty setting stays empty and means not set up.
    if (!base.empty() && base.back() != '/') base += '/';
    return base;
}

// The text of the downloaded "update.ini" whose signature "update.ini.sig" holds; a list whose
// signature does not hold under the configured key is no list at all. The files are read once, so
// what is selected from is exactly what was checked.
std::string read_checked_text(const fs::path& temp)
{
    try {
        return update::read_signed_update_text(temp, update::configured_update_key());
    } catch (const update::update_error&) {
        // A failed read or a failed signature check gives the same text as a failed download.
        throw CUpdaterException(error_connecting_server);
    }
}

bool is_downloadable(const update::update_list& list, const std::string& name)
{
    // The list, its signature and the pipe are the update folder's own files, never replaced by a download.
    return list.find(name) && name != update::update_list_name && name != update::update_signature_name
        && name != update::gui_pipe_name;
}

} // namespace

bool UpdateExitRequested() { return update_exit.load(); }

CUpdater::CUpdater(update_owner& owner, ask_callback ask, updater_config config)
    : owner_(owner), ask_(std::move(ask)), config_(std::move(config)),
      install_folder_(config_.install_folder.empty() ? platform::paths::program_dir() : config_.install_folder)
{
    // The worker starts at once but sleeps until Check or the destructor sets wake_.
    thread_ = std::thread([this] { Run(); });
}

CUpdater::~CUpdater()
{
    // stop_ must be set before the wake, or the worker would start another check. cancel_ is the
    // event that each Download and StartSwapper call is given.
    stop_ = true;
    wake_.set();
    cancel_.set();
    if (thread_.joinable()) thread_.join();
}

void CUpdater::Check(bool manual)
{
    // report_ is consumed only by exchange when an outcome is posted; the offered and handed_over
    // outcomes leave it raised.
    if (manual) report_ = true;
    wake_.set();
}

void CUpdater::Run()
{
    for (;;) {
        wake_.wait(platform::infinite);
        if (stop_) return;
        try {
            const outcome done = CheckForUpdates();
            // An installation without an update address has nothing to check: that is no failure.
            if (done == outcome::not_set_up && report_.exchange(false))
                owner_.Post(wm_update_outcome, text_updates_not_set_up, 0);
            else if (done == outcome::nothing_to_update && report_.exchange(false))
                owner_.Post(wm_update_outcome, text_nothing_to_update, 0);
        } catch (const std::exception& e) {
            // Cancellation is checked first, so any exception after a Cancel stays silent. cancel_
            // is reset so that the next check starts clear.
            if (cancel_.is_set()) {
                cancel_.reset(); // the user cancelled: nothing to report
                continue;
            }
            // The text is cut to 1024 characters. lParam 1 makes the owner append the log path.
            Log("Update failed. " + std::string(e.what()).substr(0, max_log_message) + "\n");
            if (report_.exchange(false)) owner_.Post(wm_update_outcome, text_update_failed, 1);
        }
    }
}

CUpdater::outcome CUpdater::CheckForUpdates()
{
    const std::string base = base_address();
    // Without a base address nothing is downloaded and no folder is made.
    if (base.empty()) return outcome::not_set_up;
    const fs::path temp = CreateTempFolder();
    try {
        // These two downloads get no progress record. Either failure counts as a connection error.
        if (!Download(base + "update.ini", temp / update::update_list_name, nullptr, 0, 0, cancel_, config_.limits)
            || !Download(base + "update.ini.sig", temp / update::update_signature_name, nullptr, 0, 0, cancel_,
                         config_.limits))
            throw CUpdaterException(error_connecting_server);
        // The verified text is read once, and the same string feeds both the list, with its
        // digests, and the ini view used for selection.
        const std::string text = read_checked_text(temp);
        const update::update_list list = update::parse_update_list(text);
        const update::update_ini ini(text);

        const std::uint16_t language = UserDefaultLanguage();
        const update_selection selection = SelectFiles(
            ini, [&](const std::string& name) { return is_downloadable(list, name); },
            [&](const std::string& name) { return ReadInstalledVersion(install_folder_ / name, language); });
        if (selection.files.empty()) {
            DeleteTempFolder(temp);
            return outcome::nothing_to_update;
        }

        // The record lives on this stack while the dialog holds a pointer to it. On its own paths,
        // DownloadFiles waits for dialog_closed before returning or throwing.
        user_t user(cancel_);
        ask_(user);
        if (user.accepted) {
            // Once the user has accepted, a failure is reported even from an automatic check.
            report_ = true;
            DownloadFiles(user, selection.files, temp, list, base);
            // On success the folder stays in place, because the swapper is handed its path.
            RunSwapper(temp, selection.restart_service);
            return outcome::handed_over; // only when the process was not ended
        }
        DeleteTempFolder(temp);
        return outcome::offered;
    } catch (...) {
        DeleteTempFolder(temp);
        throw;
    }
}

void CUpdater::DownloadFiles(user_t& user, const std::vector<std::string>& names, const fs::path& temp,
                             const update::update_list& list, const std::string& base)
{
    user.ReportProgress(0);
    const int n = static_cast<int>(names.size());
    for (int i = 0; i < n; ++i) {
        const std::string& name = names[static_cast<std::size_t>(i)];
        // Each file owns a slice of the bar. With 3 files the slices are 0–33, 33–66 and 66–99,
        // because the top is held at 99. Only the final report of 100 reaches 100, and that closes
        // the dialog.
        const int low = i * 100 / n;
        int high = (i + 1) * 100 / n;
        if (high == 100) high = 99;
        const update::listed_file& listed = *list.find(name);

        const fs::path packed = temp / (name + ".bz2");
        // The compressed copy is tried first and is checked against the packed digest (true). If
        // it fails, it is deleted and the plain file is tried.
        bool ok = Download(base + EscapeUrlPath(name) + ".bz2", packed, &user, low, high, cancel_, config_.limits)
            && MatchesDigest(packed, true, listed);
        std::error_code ec;
        if (!ok) {
            fs::remove(packed, ec);
            const fs::path plain = temp / name;
            ok = Download(base + EscapeUrlPath(name), plain, &user, low, high, cancel_, config_.limits)
                && MatchesDigest(plain, false, listed);
            if (!ok) {
                fs::remove(plain, ec);
                // -1 makes the dialog close itself. The wait keeps this record alive until the
                // dialog is destroyed.
                user.ReportProgress(-1);
                user.dialog_closed().wait(platform::infinite);
                throw CUpdaterException(error_downloading_files);
            }
        }
        // With 4 files, this reports 50 after the second file.
        user.ReportProgress((i + 1) * 100 / n);
    }
    // Waits for the dialog to be destroyed, either by the user or by itself at 100, before the
    // hand-over.
    user.dialog_closed().wait(platform::infinite);
    // A Cancel that came after the last file still stops the hand-over.
    if (cancel_.is_set()) throw CUpdaterException(error_downloading_files);
}

void CUpdater::RunSwapper(const fs::path& temp, bool restart_service)
{
    // Always the installed swapper: a downloaded one is installed by it, never run from the
    // user's temporary folder.
    const fs::path program = install_folder_ / platform::paths::linux_file_name("qmswapper.exe").value_or("qmswapper");
    struct stat st;
    // The program must be a regular file that this process may execute, and it is checked before
    // the pipe is created.
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0)
        throw CUpdaterException(error_executing_swapper);

    // The swapper waits until this end of the pipe is gone, that is until this process has ended.
    // The pipe lies in the update folder, this user's own, which the swapper is told of.
    std::error_code ec;
    swapper_pipe_ = platform::message_pipe_server::listen(update::gui_pipe_path(temp), ec);
    if (!swapper_pipe_.valid()) throw CUpdaterException(error_executing_swapper);

    // The literal "_swap_", the download folder, the install folder, and "1" or "0" for restarting
    // the service.
    const std::vector<std::string> args { "_swap_", temp.string(), install_folder_.string(), restart_service ? "1" : "0" };
    const swapper_launch launched = StartSwapper(program, args, swapper_pipe_, cancel_, config_.launch);
    if (launched != swapper_launch::started) {
        swapper_pipe_.close();
        throw CUpdaterException(std::string(error_executing_swapper) + ": " + std::string(LaunchFailureText(launched)));
    }

    // Raised before the exit command is posted, so the GUI's exit handling already sees it.
    update_exit = true;
    owner_.Post(wm_command, exit_command, 0);
    if (config_.end_process) {
        config_.end_process();
        return;
    }
    // Without end_process the GUI gets 5 seconds to exit on its own; then _exit ends the process
    // without running static destructors.
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    ::_exit(0);
}

fs::path CUpdater::CreateTempFolder()
{
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    // The tick count varies the prefix. mkdtemp replaces the six X's with a unique suffix and
    // creates the folder with mode 0700.
    std::string pattern = (base / ("qmudp" + std::to_string(platform::tick_count()) + "_XXXXXX")).string();
    if (ec || !::mkdtemp(pattern.data())) throw CUpdaterException(error_creating_temp_folder);
    return pattern;
}

void CUpdater::DeleteTempFolder(const fs::path& temp)
{
    std::error_code ec;
    // Errors are ignored, so cleanup never replaces the check's own outcome.
    fs::remove_all(temp, ec);
}

fs::path CUpdater::LogPath()
{
    std::error_code ec;
    return fs::temp_directory_path(ec) / "qm_update.log";
}

void CUpdater::Log(std::string_view text)
{
    // The temporary folder may be shared: never through a link, never into another user's file.
    platform::unique_fd fd(::open(LogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat st;
    // Nothing is written unless the file is a regular file owned by this effective user.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    // The stamp is 20 characters and fits in 32. If strftime returns 0, the line goes out without
    // a stamp.
    const std::size_t n = std::strftime(stamp, sizeof stamp, "[%y.%m.%d %H:%M:%S] ", &local);
    const std::string line = std::string(stamp, n) + std::string(text);
    // With O_APPEND, the single write lands at the end of the file; a short or failed write is
    // ignored.
    [[maybe_unused]] ssize_t written = ::write(fd.get(), line.data(), line.size());
}

} // namespace updater

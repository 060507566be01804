#include "swapper/swapper_main.hpp"

#include "platform/paths.hpp"
#include "swapper/command_line.hpp"
#include "swapper/gui_wait.hpp"
#include "swapper/install.hpp"
#include "swapper/messages.hpp"
#include "swapper/relaunch.hpp"
#include "update/update_list.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace swapper {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view update_folder_prefix = "qmudp";

void show_failure(const std::exception& e) { message_box(std::string(failure_lead) + e.what()); }

fs::path gui_program(const fs::path& install_folder)
{
    return install_folder / platform::paths::linux_file_name("quillmap.exe").value_or("quillmap");
}

bool inside(const fs::path& inner, const fs::path& outer)
{
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
}

// The swapper runs as root and deletes the update folder and writes into the install folder, so
// both must be what the updater hands over: an update folder it made ("qmudp..."), a real folder,
// and the install folder of this system, neither inside the other. Gives the update folder's owner.
uid_t check_folders(const swap_command& c)
{
    struct stat st;
    const fs::path& update = c.update_folder;
    if (!update.is_absolute() || ::lstat(update.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)
        || !update.filename().string().starts_with(update_folder_prefix))
        throw swap_error("Refusing update folder " + quoted(update) + ": not an update folder");
    const uid_t owner = st.st_uid;

    const fs::path& install = c.install_folder;
    std::error_code ec;
    if (!install.is_absolute() || ::lstat(install.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw swap_error("Refusing install folder " + quoted(install) + ": not a folder");
    const fs::path real_install = fs::canonical(install, ec);
    auto same_folder = [&](const fs::path& folder) {
        std::error_code e;
        return !ec && !folder.empty() && folder.is_absolute() && fs::canonical(folder, e) == real_install && !e;
    };
    const auto service = configured_service_program();
    if (!(service && same_folder(service->parent_path())) && !same_folder(platform::paths::program_dir()))
        throw swap_error("Refusing install folder " + quoted(install) + ": not the folder of this installation");

    const fs::path real_update = fs::canonical(update, ec);
    if (ec || inside(real_update, real_install) || inside(real_install, real_update))
        throw swap_error("Refusing update folder " + quoted(update) + ": it overlaps the install folder");
    return owner;
}

int stop_only(const swapper_timing& timing)
{
    try {
        stop_or_start_service(false, timing.service);
    } catch (const std::exception& e) {
        show_failure(e);
        return 1;
    }
    message_box("All ok");
    return 0;
}

int swap(const swap_command& c, const swapper_timing& timing)
{
    uid_t folder_owner;
    try {
        folder_owner = check_folders(c);
    } catch (const std::exception& e) {
        show_failure(e); // a folder that is not ours is left as it is
        return 1;
    }

    std::optional<gui_session> gui;
    bool service_stopped = false;
    try {
        gui = wait_for_gui_exit(gui_pipe_path(c.update_folder), timing.gui_exit);

        // Everything is unpacked and checked before the service stops or a file is replaced.
        const auto key = update::configured_update_key();
        const update::update_list list = update::read_signed_update_list(c.update_folder, key);
        install_set files(c.update_folder, c.install_folder, list);
        for (const auto& name : list_update_folder(c.update_folder)) files.stage(name);

        if (c.stop_service) {
            service_stopped = true;
            stop_or_start_service(false, timing.service);
        }
        const fs::path gui_file = gui_program(c.install_folder);
        int error = 0;
        if (!wait_until_writable(gui_file, timing.gui_file_poll, timing.gui_file_limit, error))
            throw_last_error("Unable to open " + quoted(gui_file) + " file for writing", error);
        files.replace_all();
    } catch (const std::exception& e) {
        show_failure(e);
        delete_update_folder(c.update_folder);
        // Nothing was replaced (or all of it was put back): the old install runs again.
        if (service_stopped) {
            try {
                stop_or_start_service(true, timing.service);
            } catch (const std::exception&) {
            }
        }
        return 1;
    }
    delete_update_folder(c.update_folder);

    try {
        stop_or_start_service(true, timing.service);
    } catch (const std::exception&) {
    }
    // The GUI comes back in the session of the user who ran it, or else as the update folder's owner.
    // The pipe lies in that owner's folder, so only a holder of the owner's (or root's) rights counts.
    if (gui && gui->uid != 0 && gui->uid == folder_owner)
        run_as_standard_user(gui_program(c.install_folder), gui->uid, gui->environment);
    else run_as_standard_user(gui_program(c.install_folder), folder_owner);
    return 0;
}

} // namespace

int swapper_main(std::span<const std::string> args, const swapper_timing& timing)
{
    const command c = parse_command_line(args);
    if (std::holds_alternative<stop_command>(c)) return stop_only(timing);
    if (const auto* s = std::get_if<swap_command>(&c)) return swap(*s, timing);
    return 0;
}

} // namespace swapper

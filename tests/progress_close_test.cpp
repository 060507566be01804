// The bridge's window message with the user's real window (host and plug-in): a hide closes the
// window as its user would close it, and a toggle brings it back. The command pipe's part (the
// attach) is played here; the bridge is the service's own.

#include "platform/message_pipe.hpp"
#include "platform/paths.hpp"
#include "progress/progress_host.hpp"
#include "protocol/progress_records.hpp"
#include "service/core/gui_man.hpp"
#include "tests/support/temp_folder.hpp"

#include <QApplication>
#include <QWidget>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace pr = progress_records;

class no_drives final : public drive_table_view {
public:
    std::unique_lock<std::recursive_mutex> hold_table() const override { return std::unique_lock(lock_); }
    std::vector<owned_drive> drives_with_owners() const override { return {}; }

private:
    mutable std::recursive_mutex lock_;
};

QWidget* ProgressDialog()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "IDD_PROGRESS_DLG") return w;
    return nullptr;
}

bool Shown()
{
    QWidget* dialog = ProgressDialog();
    return dialog && dialog->isVisible();
}

// Hands the bridge's records to the window and runs Qt's events until done holds.
bool Serve(ProgressHost& window, const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until || window.Gone()) return false;
        window.ServeOne(10);
        QCoreApplication::processEvents();
    }
    return true;
}

TEST(ProgressWindowMessage, HideClosesTheWindowAsItsUserWouldAndToggleBringsItBack)
{
    testsupport::temp_folder root("qm_progress_close");
    ::setenv("QUILLMAP_ROOT", root.path.c_str(), 1);
    const auto pipe_path = *platform::paths::pipe_path("corvessa_service_commands");
    std::filesystem::create_directories(pipe_path.parent_path());
    std::error_code ec;
    auto server = platform::message_pipe_server::listen(pipe_path, ec);
    ASSERT_TRUE(server.valid()) << ec.message();

    no_drives table;
    platform::event stop(true, false);
    gui_man bridge;
    bridge.start(table, stop, true);
    std::thread command_pipe([&] {
        // The server's accept does not wait: the window may not have connected yet.
        pollfd waiting{server.fd(), POLLIN, 0};
        if (::poll(&waiting, 1, 10000) != 1) return;
        std::error_code accept_ec;
        auto client = server.accept(accept_ec);
        if (!client.valid() || !client.wait_readable(10000)) return;
        client.set_nonblocking(false);
        std::vector<std::uint8_t> request(64);
        if (client.read(request).status != platform::pipe_status::ok) return;
        const std::vector<std::uint8_t> yes { 12, 0, 0, 0, 't', 'a', 'w', 'p', 1, 0, 0, 0 };
        client.write(yes);
        bridge.attach(client, 0);
    });
    std::string why;
    auto window = ProgressHost::Attach(why);
    command_pipe.join();
    ASSERT_TRUE(window) << why;
    ASSERT_TRUE(window->LoadPlugin(QM_QMGUI, why)) << why;

    bridge.post_window_message(gui_man::window_message::show, 0);
    ASSERT_TRUE(Serve(*window, Shown)) << "shown";
    bridge.post_window_message(gui_man::window_message::hide, 0);
    ASSERT_TRUE(Serve(*window, [] { return !Shown(); })) << "closed";

    // The window turned its reports off as it closed; once the bridge has that, a toggle shows it.
    EXPECT_TRUE(Serve(*window, [&] {
        bridge.post_window_message(gui_man::window_message::toggle, 0);
        return Serve(*window, Shown, 300ms);
    })) << "toggled back";
    // Shown again with its reports on: the toggle closes it.
    EXPECT_TRUE(Serve(*window, [&] {
        bridge.post_window_message(gui_man::window_message::toggle, 0);
        return Serve(*window, [] { return !Shown(); }, 300ms);
    })) << "toggled closed";

    window->Operations().DestroyProgressWindow(nullptr);
    window.reset();
    bridge.stop();
    ::unsetenv("QUILLMAP_ROOT");
}

} // namespace

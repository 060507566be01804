// qmprogress: the user's progress window. It attaches to the running service as this user's
// progress window (it shows the uploads of the drives the user mounted), loads libqmgui.so from
// its own folder, grabs the plug-in's hot key, asks the service to show the window and runs until
// the service goes. Started while the user's window is attached, it asks the service to show that
// one.

#include "platform/paths.hpp"
#include "progress/hot_key.hpp"
#include "progress/progress_host.hpp"

#include <QApplication>
#include <QWidget>

#include <cstdio>

namespace {

// The plug-in's progress window when it is on the screen.
QWidget* ShownWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("IDD_PROGRESS_DLG") && w->isVisible()) return w;
    return nullptr;
}

// A hot key: showing goes through the service, which makes the window when it has none.
void OnHotKey(hot_key::action what)
{
    QWidget* shown = ShownWindow();
    if (shown && what != hot_key::action::show)
        shown->close();
    else if (!shown && what != hot_key::action::hide && !ProgressHost::RequestShow())
        std::fprintf(stderr, "qmprogress: the service did not take the show request\n");
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The window comes and goes (its close button, the hot key); the program ends with the service.
    QApplication::setQuitOnLastWindowClosed(false);
    std::string why;
    auto host = ProgressHost::Attach(why);
    if (!host) {
        const bool asked = ProgressHost::RequestShow();
        std::fprintf(stderr, "qmprogress: %s%s\n", why.c_str(),
                     asked ? "; the service was asked to show this user's window that is attached" : "");
        return asked ? 0 : 1;
    }
    const auto plugin = platform::paths::program_dir() / platform::paths::linux_file_name("qmgui.dll").value();
    if (!host->LoadPlugin(plugin, why)) {
        std::fprintf(stderr, "qmprogress: %s\n", why.c_str());
        return 1;
    }
    std::fprintf(stderr, "qmprogress: attached to the service\n");
    host->ServeFromEventLoop([] { QCoreApplication::quit(); });
    hot_key::grab hotKey(OnHotKey);
    hot_key::start(hotKey, host->HotKeys(),
                   [](const std::string& line) { std::fprintf(stderr, "qmprogress: %s\n", line.c_str()); });
    if (!ProgressHost::RequestShow()) std::fprintf(stderr, "qmprogress: the service did not take the show request\n");
    const int rc = app.exec();
    // The windows go while Qt still runs.
    host->Operations().DestroyProgressWindow(nullptr);
    return rc;
}

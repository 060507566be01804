// The GUI program `quillmap`: the start-up steps (command line, single instance, language pack,
// client library), then the main window until its exit command ends it.

#include "desktop/lang_pack.hpp"
#include "desktop/option.hpp"
#include "gui/app/startup_sequence.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/main/drive_api.hpp"
#include "gui/main/main_window.hpp"
#include "gui/main/qt_text.hpp"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>

#include <cstdio>
#include <string_view>
#include <vector>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The window hides to the tray; only the exit command ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    const std::vector<std::string_view> arguments(argv, argv + argc);
    StartupHooks hooks;
    hooks.debugLine = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); };
    hooks.messageBox = [](std::u16string_view text, bool error) {
        RunMessageBox(nullptr, error ? QMessageBox::Critical : QMessageBox::NoIcon,
                      QString::fromLatin1(app_name.data(), static_cast<qsizetype>(app_name.size())), ToQ(text));
    };
    hooks.loadLanguagePack = [](std::string_view pack) {
        return lang::load_language(pack == LanguagePackFile(lang::korean) ? lang::korean : 0);
    };
    hooks.clientStartup = ClientLibraryStartup;
    StartupOutcome outcome = RunStartup(arguments, hooks);
    if (!outcome.instance) return outcome.exitCode;

    COption options;
    main_window::QmapiDriveApi api;
    COpenQuillmapDlg window(options, api, COpenQuillmapDlg::DefaultEnvironment(), outcome.showMainWindow);
    if (!window.Initialize()) return -1;
    window.ShowAtStart();

    QEventLoop loop;
    QObject::connect(&window, &QDialog::finished, &loop, &QEventLoop::quit);
    loop.exec();
    return 0;
}

#pragma once
// Opens a folder, a file or a web address with the desktop's opener. The opener answers late (it
// may run the program it chose until that ends), so its answer comes back on the GUI thread: a
// desktop with no browser or file manager for the target must not fail without a word.

#include <QPointer>
#include <QProcess>
#include <QString>

#include <functional>

namespace main_window {

// Runs `opener` (the desktop's "xdg-open" when empty) with the target as its one argument, no
// shell between. `failed` runs on the GUI thread when the opener cannot start or ends with an
// error; never when it opened the target. The process object returned goes once the opener's
// answer has been taken (and `failed` run, where it failed).
QPointer<QProcess> OpenOnDesktop(const QString& target, std::function<void()> failed, const QString& opener = {});

} // namespace main_window

/*
 * Starts the desktop opener as a free-standing process and turns its answer, an exit or a failure
 * to start, into at most one call of the failure callback on the GUI thread, after which the
 * process object deletes itself.
 */
#include "gui/main/desktop_opener.hpp"

#include <QProcess>

namespace main_window {

QPointer<QProcess> OpenOnDesktop(const QString& target, std::function<void()> failed, const QString& opener)
{
    // Not parented: the program the opener starts outlives this window, and the process object
    // goes when the opener has answered.
    auto* process = new QProcess;
    process->setProgram(opener.isEmpty() ? QStringLiteral("xdg-open") : opener);
    process->setArguments({ target });
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    // Both handlers share this holder and empty it once they answer, so failed runs at most once.
    auto answer = std::make_shared<std::function<void()>>(std::move(failed));
    QObject::connect(process, &QProcess::finished, process, [process, answer](int code, QProcess::ExitStatus status) {
        if ((status != QProcess::NormalExit || code != 0) && *answer) (*answer)();
        *answer = nullptr;
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, answer](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        if (*answer) (*answer)();
        *answer = nullptr;
        process->deleteLater();
    });
    process->start();
    return process;
}

} // namespace main_window

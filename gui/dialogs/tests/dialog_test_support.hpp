#pragma once
// What the dialog tests share: the English pack loaded for each test, serving the GUI thread's
// events until something holds, and running an action that opens a message box while another
// part of the event loop reads and closes that box.

#include "desktop/lang_pack.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <functional>

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(lang::load_language(0)); }
    void TearDown() override { lang::unload_language(); }

    // Serves events until `done` holds; false after a minute, which only a stuck dialog needs on a
    // loaded machine.
    static bool serve_until(const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    // Runs `action`; every message box it shows is closed with OK and its text collected (after
    // `look` saw the box, when given).
    static QStringList messages_of(const std::function<void()>& action,
                                   const std::function<void(QMessageBox&)>& look = {})
    {
        QStringList texts;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                if (look) look(*box);
                texts << box->text();
                box->accept();
            }
        });
        watch.start(10);
        action();
        return texts;
    }

    // A left click in the middle of a control.
    static void click(QWidget* control)
    {
        ASSERT_NE(control, nullptr);
        QTest::mouseClick(control, Qt::LeftButton, {}, control->rect().center());
    }
};

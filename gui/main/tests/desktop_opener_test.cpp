// The desktop opener with real programs in its place: one that opens (ends well), one that finds
// nothing to open with (ends as the desktop's opener does then), and one that is not there.

#include "gui/main/desktop_opener.hpp"

#include "desktop/tests/temp_root.hpp"

#include <QTest>

#include <gtest/gtest.h>

#include <fstream>

namespace main_window {
namespace {

namespace fs = std::filesystem;

// A program that records its argument and ends with `code`.
fs::path Opener(const fs::path& folder, const std::string& name, int code)
{
    const fs::path program = folder / name;
    // Written aside and renamed, so the record is whole once it is there.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.part\" && mv \"$0.part\" \"$0.arg\"\nexit "
                           << code << "\n";
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

TEST(DesktopOpener, OnlyAnOpenerThatFailedOrIsMissingIsReported)
{
    TempRoot root;
    struct Case {
        std::string name;
        int code;
        bool reported;
    };
    // 3: what the desktop's opener answers when no program can open the target.
    for (const auto& c : { Case { "opens", 0, false }, Case { "no-method", 3, true }, Case { "missing", -1, true } }) {
        const fs::path program = c.code < 0 ? root.dir() / "not-there" : Opener(root.dir(), c.name, c.code);
        int reported = 0;
        QPointer<QProcess> answering = OpenOnDesktop(QStringLiteral("/some folder/with 'quotes' & $HOME"),
                                                     [&] { ++reported; }, QString::fromStdString(program.string()));
        // The opener answers on the event loop: its process object goes once the answer is taken,
        // whether or not the answer was a failure. A loaded machine may take its time.
        ASSERT_TRUE(QTest::qWaitFor([&] { return answering.isNull(); }, 60000)) << c.name;
        QCoreApplication::processEvents();
        EXPECT_EQ(reported, c.reported ? 1 : 0) << c.name;
        if (c.code >= 0) {
            std::ifstream in(program.string() + ".arg");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "/some folder/with 'quotes' & $HOME")
                << "the target reaches the opener as one argument, no shell between";
        }
    }
}

// The desktop's own opener, where it is installed, answering with an error is heard too.
TEST(DesktopOpener, TheDesktopsOpenerFailingIsReported)
{
    if (!fs::exists("/usr/bin/xdg-open")) GTEST_SKIP() << "no desktop opener";
    TempRoot root;
    int reported = 0;
    QPointer<QProcess> answering =
        OpenOnDesktop(QString::fromStdString((root.dir() / "not here" / "page.html").string()), [&] { ++reported; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return answering.isNull(); }, 60000));
    EXPECT_EQ(reported, 1);
}

} // namespace
} // namespace main_window

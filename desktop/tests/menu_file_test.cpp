/*
 * Checks build_menu against small menu files. Each built menu is flattened into one outline string
 * and compared. Files that must be refused are expected to give no menu and at least one problem.
 */
#include "desktop/menu_file.hpp"

#include <gtest/gtest.h>

#include <QAction>

namespace lang {
namespace {

// "label[command]" per action, pop-ups as "label{...}", separators as "-".
QString outline(const QMenu* menu)
{
    QStringList parts;
    // Pop-ups recurse, so nesting shows as braces within braces.
    for (const QAction* action : menu->actions()) {
        // Separators are tested first; the command number comes from the action's data.
        if (action->isSeparator())
            parts << QStringLiteral("-");
        else if (action->menu())
            parts << action->text() + u'{' + outline(action->menu()) + u'}';
        else
            parts << QStringLiteral("%1[%2]").arg(action->text()).arg(action->data().toInt());
    }
    return parts.join(u',');
}

struct menu_case {
    const char* name;
    const char* content;
    const char* expected; // nullptr: no menu
};

class MenuFile : public ::testing::TestWithParam<menu_case> {};

TEST_P(MenuFile, BuildsOrRefuses)
{
    const menu_case& c = GetParam();
    QStringList problems;
    const auto menu = build_menu(QByteArray(c.content), nullptr, &problems);
    // A refusal must come with a reason.
    if (!c.expected) {
        EXPECT_EQ(menu, nullptr);
        EXPECT_FALSE(problems.isEmpty());
        return;
    }
    // When a menu is wrongly refused, the problems are printed to show why.
    ASSERT_NE(menu, nullptr) << problems.join(u'\n').toStdString();
    EXPECT_EQ(outline(menu.get()), QString::fromUtf8(c.expected));
}

// The nested case indents its entries with tabs, so leading tabs must be accepted. Each test's
// name comes from the case's name field.
INSTANTIATE_TEST_SUITE_P(Entries, MenuFile,
    ::testing::Values(
        menu_case { "nested", "popup\tMenu\n\tpopup\tLanguage\n\t\titem\t60000\tKO\n\tend\n\tseparator\n\titem\t50010\tExit\nend\n",
            "Menu{Language{KO[60000]},-,Exit[50010]}" },
        menu_case { "comments_and_blank_lines", "// c\n\nitem\t1\tOne\n", "One[1]" },
        menu_case { "label_with_blanks", "item\t2\tOpen the drive\n", "Open the drive[2]" },
        menu_case { "popup_left_open", "popup\tMenu\nitem\t1\tOne\n", nullptr },
        menu_case { "end_without_popup", "item\t1\tOne\nend\n", nullptr },
        menu_case { "command_not_number", "item\tx\tOne\n", nullptr },
        menu_case { "item_without_label", "item\t1\n", nullptr },
        menu_case { "unknown_entry", "button\t1\tOne\n", nullptr }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace lang

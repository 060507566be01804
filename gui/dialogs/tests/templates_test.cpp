/*
 * Checks, for both language packs, that each dialog template builds and that every control id a
 * dialog binds is found as the widget class it is bound as. The templates table lists, per
 * template id, the ids grouped by that class; a generic lambda walks each group and fails with the
 * language, template, kind and id of any missing control. Two further checks per pack cover the
 * password edit's echo mode and the entry count of combo 1049. The language is unloaded at the
 * end.
 */
#include "gui/dialogs/tests/dialog_test_support.hpp"
#include "gui/skin/bitmap_progress.hpp"
#include "gui/skin/dialog_base.hpp"

#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>

namespace {

// The controls each dialog binds, by kind.
struct Template {
    int id;
    // One id list per widget class; an empty list means the template binds none of that kind.
    std::vector<int> buttons, checks, labels, edits, combos, lists, bars;
};

const Template templates[] = {
    {102, {1007, 1008, 1102, 1112}, {1074}, {1133, 1015, 1016, 1017, 1018, 1053}, {1002, 1003, 1004}, {}, {}, {}},
    {103, {1013, 1014, 1102, 1112}, {1114, 1115}, {1132, 1116, 1117, 1118}, {1046, 1047}, {1049}, {}, {}},
    {105, {1065, 1128, 1067, 1129, 1102, 1112}, {}, {1139, 1135, 1136, 1138}, {}, {1137}, {1011}, {}},
    {107, {1119, 1120, 1102, 1112, 1063, 1064, 1066}, {1050, 1051, 1052, 1055, 1061}, {1130}, {1062, 1068}, {}, {}, {}},
    {347, {2}, {}, {1142, 1130}, {}, {}, {}, {1141}},
    {348, {}, {}, {1142, 1130}, {}, {}, {}, {1141}},
};

TEST(DialogTemplates, BothPacksHoldEveryControlTheDialogsBind)
{
    for (int language : {0, lang::korean}) {
        ASSERT_TRUE(lang::load_language(language));
        for (const Template& t : templates) {
            CDialogBase dlg(t.id);
            // Stops the run for this language, since a template that failed to build has no
            // controls to check.
            ASSERT_TRUE(dlg.created()) << language << " " << t.id;
            // The typed null pointer only carries the class to look for, as a generic lambda
            // cannot be given template arguments at the call.
            const auto has = [&](const std::vector<int>& ids, auto* kind, const char* what) {
                using T = std::remove_pointer_t<decltype(kind)>;
                for (int id : ids)
                    EXPECT_NE(dlg.control<T>(id), nullptr) << language << " " << t.id << " " << what << " " << id;
            };
            has(t.buttons, static_cast<CxSkinButton*>(nullptr), "button");
            has(t.checks, static_cast<CButtonST*>(nullptr), "check box");
            has(t.labels, static_cast<CLabel*>(nullptr), "label");
            has(t.edits, static_cast<QLineEdit*>(nullptr), "edit");
            has(t.combos, static_cast<CBitComboBox*>(nullptr), "combo");
            has(t.lists, static_cast<QListWidget*>(nullptr), "list");
            has(t.bars, static_cast<CProgressCtrlST*>(nullptr), "progress");
        }
        // The password is never shown.
        CDialogBase login(102);
        EXPECT_EQ(login.control<QLineEdit>(1003)->echoMode(), QLineEdit::Password) << language;
        // The transfer types to choose from.
        CDialogBase advanced(103);
        EXPECT_EQ(advanced.control<QComboBox>(1049)->count(), 3) << language;
    }
    // Unloaded so later tests do not start with the last pack still loaded.
    lang::unload_language();
}

} // namespace

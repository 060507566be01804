/*
 * Checks the validation helpers the dialogs share: integer parsing, range checks with their
 * prompts, the logging group of the options, and the wrap-around prefix search used to find
 * entries. Each test runs a table of inputs and expected results in a loop and streams the input
 * into any failure message.
 */
#include "gui/dialogs/dialog_checks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DialogChecks, IntegerTexts)
{
    struct Case {
        const char* text;
        std::optional<int> value;
    };
    // Surrounding spaces and one sign are allowed and leading zeros are ignored. The value must
    // fit a 32-bit int, so 2147483648 fails, and only ASCII digits count.
    const Case cases[] = {
        {"0", 0}, {"42", 42}, {"  7 ", 7}, {"+5", 5}, {"-3", -3}, {"007", 7},
        {"2147483647", 2147483647}, {"-2147483648", -2147483648LL},
        {"2147483648", std::nullopt}, {"99999999999999999999", std::nullopt},
        {"", std::nullopt}, {"   ", std::nullopt}, {"-", std::nullopt}, {"1 2", std::nullopt},
        {"12a", std::nullopt}, {"0x10", std::nullopt}, {"1.5", std::nullopt}, {"\u0663", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseIntText(QString::fromUtf8(c.text)), c.value) << c.text;
}

TEST(DialogChecks, RangesOfTheAdvancedOptions)
{
    struct Case {
        const char* text;
        int min, max;
        std::optional<int> value;
        QString prompt;
    };
    const QString time_prompt = "Please enter an integer between 1 and 60.";
    const QString num_prompt = "Please enter an integer between 1 and 10.";
    // Success leaves the prompt empty. A non-integer gets the plain prompt, and an out-of-range
    // integer gets the prompt naming min and max, for example 61 against 1 and 60.
    const Case cases[] = {
        {"1", conn_time_min, conn_time_max, 1, {}},
        {"60", conn_time_min, conn_time_max, 60, {}},
        {"0", conn_time_min, conn_time_max, std::nullopt, time_prompt},
        {"61", conn_time_min, conn_time_max, std::nullopt, time_prompt},
        {"10", conn_num_min, conn_num_max, 10, {}},
        {"11", conn_num_min, conn_num_max, std::nullopt, num_prompt},
        {"-1", conn_num_min, conn_num_max, std::nullopt, num_prompt},
        {"ten", conn_num_min, conn_num_max, std::nullopt, "Please enter an integer."},
        {"", 1, 65535, std::nullopt, "Please enter an integer."},
        {"65535", 1, 65535, 65535, {}},
        {"65536", 1, 65535, std::nullopt, "Please enter an integer between 1 and 65535."},
    };
    for (const Case& c : cases) {
        IntField f = CheckIntRange(c.text, c.min, c.max);
        EXPECT_EQ(f.value, c.value) << c.text;
        EXPECT_EQ(f.prompt, c.prompt) << c.text;
    }
}

TEST(DialogChecks, LoggingGroupOfTheOptions)
{
    struct Case {
        bool write;
        const char* folder;
        int size;
        int text;
    };
    // With logging off, any folder and size pass. With logging on, the folder is checked before
    // the size, so an empty folder with size 0 gives 186, not 286.
    const Case cases[] = {
        {false, "", 0, 0}, {false, "", -1, 0}, {true, "/var/tmp/logs", 1, 0},
        {true, "", 1, 186}, {true, "", 0, 186}, {true, "/logs", 0, 286}, {true, "/logs", -4, 286},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckLogOptions(c.write, c.folder, c.size), c.text) << c.write << " '" << c.folder << "' " << c.size;
    // The record holds 259 bytes of the folder's UTF-8 form: a longer one is refused either way.
    const QString fits = "/" + QString(258, u'a');
    const QString too_long = fits + "b";
    // Each é takes two bytes in UTF-8: 1 + 129 × 2 = 259, the same as fits with 1 + 258.
    const QString wide = "/" + QString(129, QChar(0x00e9)); // 259 bytes
    for (bool write : {false, true}) {
        EXPECT_EQ(CheckLogOptions(write, fits, 1), 0) << write;
        EXPECT_EQ(CheckLogOptions(write, wide, 1), 0) << write;
        EXPECT_EQ(CheckLogOptions(write, wide + "x", 1), 186) << write;
        EXPECT_EQ(CheckLogOptions(write, too_long, 1), 186) << write;
    }
}

TEST(DialogChecks, PrefixSearchStartsAfterTheEntryAndWraps)
{
    // Both "z:" and "Z:" are present, so a case-insensitive match must choose by position from the
    // start entry.
    const QStringList drives = {"M:", "z:", "X:", "Z:", "Q:"};
    struct Case {
        int after;
        const char* text;
        int found;
    };
    const Case cases[] = {
        {0, "Z:", 1},  // case does not matter
        {1, "Z:", 3},  // the next one after the start
        {3, "z:", 1},  // wraps past the end
        {0, "M:", 0},  // the start entry itself comes last
        {0, "m", 0},   // a prefix
        {0, "Y:", -1},
        {-1, "M", 0},  // the whole list from the first
        {4, "Q:", 4},
        {9, "X", 2},   // beyond the list: from the first
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindStringPrefix(drives, c.after, c.text), c.found) << c.after << " " << c.text;
    EXPECT_EQ(FindStringPrefix({}, 0, "Z:"), -1);
}

} // namespace

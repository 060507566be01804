/*
 * Feeds one small file per case to string_table::add. It checks the text stored under one id, or
 * its absence, and the count of problems. A last test runs two files into one table.
 */
#include "desktop/string_table.hpp"

#include <gtest/gtest.h>

namespace lang {
namespace {

struct table_case {
    const char* name;
    const char* content;
    int id;
    const char* expected; // nullptr: the id is absent
    // The number of problems the file must report.
    int problems;
};

class StringTable : public ::testing::TestWithParam<table_case> {};

TEST_P(StringTable, ReadsLinesAndReportsFaults)
{
    const table_case& c = GetParam();
    string_table table;
    table.add(QByteArray(c.content), QStringLiteral("t.txt"));
    // On a mismatch the problems are printed.
    EXPECT_EQ(table.problems.size(), c.problems) << table.problems.join(u'\n').toStdString();
    if (c.expected) {
        ASSERT_TRUE(table.texts.contains(c.id));
        EXPECT_EQ(table.texts.value(c.id), QString::fromUtf8(c.expected));
    } else {
        EXPECT_FALSE(table.texts.contains(c.id));
    }
}

// In the escapes case the file holds backslash-n, backslash-t and a doubled backslash, while %s
// means nothing to the table and stays as written.
INSTANTIATE_TEST_SUITE_P(Lines, StringTable,
    ::testing::Values(
        table_case { "plain", "141\tQuillmap\n", 141, "Quillmap", 0 },
        table_case { "crlf_and_comments", "# c\r\n\r\n141\tQuillmap\r\n", 141, "Quillmap", 0 },
        table_case { "empty_text", "129\t\n", 129, "", 0 },
        table_case { "escapes", "150\ta %s.\\n\\t%s \\\\ end\n", 150, "a %s.\n\t%s \\ end", 0 },
        table_case { "tab_inside_text_kept", "1\ta\tb\n", 1, "a\tb", 0 },
        table_case { "utf8", "141\t퀼맵\n", 141, "퀼맵", 0 },
        table_case { "no_tab", "141 Quillmap\n", 141, nullptr, 1 },
        table_case { "id_not_number", "x1\tQuillmap\n", 1, nullptr, 1 },
        table_case { "negative_id", "-1\tQuillmap\n", -1, nullptr, 1 },
        table_case { "unknown_escape", "1\ta\\qb\n", 1, nullptr, 1 },
        table_case { "escape_at_end", "1\tab\\\n", 1, nullptr, 1 },
        table_case { "repeated_id_keeps_first", "7\tfirst\n7\tsecond\n", 7, "first", 1 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StringTableFiles, ProblemsNameFileAndLine)
{
    string_table table;
    table.add("1\tone\n", QStringLiteral("a.txt"));
    table.add("\n1\tagain\n", QStringLiteral("b.txt"));
    ASSERT_EQ(table.problems.size(), 1);
    EXPECT_TRUE(table.problems[0].startsWith(QStringLiteral("b.txt:2: "))) << table.problems[0].toStdString();
    // The repeat in the second file is reported, and the first file's text is kept.
    EXPECT_EQ(table.texts.value(1), QStringLiteral("one"));
}

} // namespace
} // namespace lang

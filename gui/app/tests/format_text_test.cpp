/*
 * Checks that FormatText fills only placeholders that match their arguments, and that
 * FormatTextOrRaw returns any text that does not fit unchanged.
 */
#include "gui/app/format_text.hpp"

#include <gtest/gtest.h>

TEST(FormatText, FillsMatchingPlaceholders)
{
    using namespace std::literals;
    EXPECT_EQ(FormatText(u"Could not connect drive %s.\n%s", {u"Z:"sv, u"Internal error"sv}),
              u"Could not connect drive Z:.\nInternal error");
    EXPECT_EQ(FormatText(u"%s\n(Error code: %d)", {u"Operation failed."sv, -15LL}),
              u"Operation failed.\n(Error code: -15)");
    EXPECT_EQ(FormatText(u"100%% done", {}), u"100% done");
    // An argument that contains "%s" is inserted as it is.
    EXPECT_EQ(FormatText(u"%s", {u"50%s"sv}), u"50%s"); // arguments are never formats
}

TEST(FormatText, MismatchedTextsAreNotFormatted)
{
    using namespace std::literals;
    // Each of these is given the single string argument "x".
    const std::u16string_view bad[] = {
        u"%s and %s",      // too few arguments
        u"no placeholder", // too many
        u"%d",             // wrong kind
        u"%n",             // unknown
        u"%08x",           // widths and other conversions are not known
        u"trailing %",
    };
    for (std::u16string_view format : bad) {
        EXPECT_FALSE(FormatText(format, {u"x"sv})) << std::string(format.begin(), format.end());
        EXPECT_EQ(FormatTextOrRaw(format, {u"x"sv}), format);
    }
}

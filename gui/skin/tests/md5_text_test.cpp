/*
 * Checks that Cmd5Capi gives the MD5 of a string's bytes as 32 lowercase hex digits, embedded NUL
 * bytes included, and that an object built with no text gives an empty digest.
 */
#include "gui/skin/md5_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Md5Text, DigestsBytesAsLowercaseHex)
{
    struct vector_case {
        std::string text;
        const char* digest;
    };
    const vector_case cases[] = {
        { "", "d41d8cd98f00b204e9800998ecf8427e" },
        { "abc", "900150983cd24fb0d6963f7d28e17f72" },
        { "The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6" },
        { std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b" }, // every byte, NULs included
    };
    for (const vector_case& c : cases) EXPECT_EQ(Cmd5Capi(c.text).GetDigest().toStdString(), c.digest) << c.text;
    EXPECT_TRUE(Cmd5Capi().GetDigest().isEmpty());
}

} // namespace

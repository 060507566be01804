/*
 * Tests how update_ini reads initialisation text. They cover comments, trimming, case-insensitive
 * sections and keys, and merged repeated sections. They also check the 63-character default cut on
 * values and FILES names, and that whole values and embedded NULs come through when max_chars is
 * std::string::npos.
 */
#include "update/update_ini.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace update {
namespace {

TEST(UpdateIni, ReadsLikeAnInitialisationFile)
{
    // The 70-character REL value shows the default cut: Value returns its first
    // profile_value_chars (63) characters. "[FILES]" after "[files]" merges into the first
    // section, so key 3 is listed after keys 1 and 2.
    const update_ini ini("; comment\r\n[files]\r\n1 = first \r\n2=second\r\n[FILES]\r\n3=ignored\r\n"
                         "[first]\r\nversion=1.0.0.1\r\nVERSION=9.9.9.9\r\n"
                         "[long]\r\nREL=" + std::string(70, 'x') + "\r\n");
    EXPECT_EQ(ini.Value("FILES", "1"), "first");
    EXPECT_EQ(ini.Value("First", "Version"), "1.0.0.1"); // the first of duplicate keys
    EXPECT_EQ(ini.Value("FILES", "3"), "ignored");       // a repeated section continues the first
    EXPECT_EQ(ini.Value("nowhere", "1"), "");
    EXPECT_EQ(ini.Value("long", "REL"), std::string(63, 'x'));
    EXPECT_EQ(ini.Files(), (std::vector<std::string> { "first", "second", "ignored" }));
}

TEST(UpdateIni, WholeValuesAndNulsWhenAskedFor)
{
    using namespace std::string_literals;
    const std::string digest(64, 'a');
    // The "s literal keeps its embedded NUL, so key 2's value is the four characters "app\0" and
    // the FILES list does not stop there.
    const update_ini ini("[FILES]\n1=" + std::string(70, 'n') + "\n2=app\0\n3=last\n[app]\nSHA256="s + digest + "\n");
    EXPECT_EQ(ini.Value("app", "SHA256"), digest.substr(0, profile_value_chars));
    EXPECT_EQ(ini.Value("app", "SHA256", std::string::npos), digest);
    // A NUL is not trimmed: the name is not taken for "app".
    EXPECT_EQ(ini.Files(std::string::npos), (std::vector<std::string> { std::string(70, 'n'), "app\0"s, "last" }));
    // The default cut applies to names too: the 70-character first name comes back as 63
    // characters.
    EXPECT_EQ(ini.Files(), (std::vector<std::string> { std::string(63, 'n'), "app\0"s, "last" }));
}

} // namespace
} // namespace update

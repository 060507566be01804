#include "gui/updater/update_ini.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace updater {
namespace {

TEST(UpdateIni, ReadsLikeAnInitialisationFile)
{
    const update_ini ini("; comment\r\n[files]\r\n1 = first \r\n2=second\r\n[FILES]\r\n3=ignored\r\n"
                         "[first]\r\nversion=1.0.0.1\r\nVERSION=9.9.9.9\r\n"
                         "[long]\r\nREL=" + std::string(70, 'x') + "\r\n");
    EXPECT_EQ(ini.Value("FILES", "1"), "first");
    EXPECT_EQ(ini.Value("First", "Version"), "1.0.0.1"); // the first of duplicate keys
    EXPECT_EQ(ini.Value("FILES", "3"), "ignored");       // a repeated section continues the first, as the swapper reads it
    EXPECT_EQ(ini.Value("nowhere", "1"), "");
    EXPECT_EQ(ini.Value("long", "REL"), std::string(63, 'x'));
    EXPECT_EQ(ini.Files(), (std::vector<std::string> { "first", "second", "ignored" }));
}

} // namespace
} // namespace updater

/*
 * Tests the INI reader and writer: how lookups treat letter case, blanks, quotes, repeated keys
 * and sections, and numbers; which texts are refused with a message naming the fault and its line;
 * and that everything written reads back unchanged.
 */
#include "gui/sites/profile_file.hpp"

#include <gtest/gtest.h>

TEST(ProfileFile, LookupsFollowTheProfileRules)
{
    auto file = ProfileFile::Parse("; comment\n"
                                   "[Work]\r\n"
                                   "  Addr =  ftp.example  \r\n"
                                   "addr=second\n"
                                   "Quoted=\"  spaced  \"\n"
                                   "Port=2121xyz\n"
                                   "Neg=-5\n"
                                   "Empty=\n"
                                   "Junk=abc\n"
                                   "\n"
                                   "[ work ]\n"
                                   "Late=1\n"
                                   "[Other]\n");
    // The merged "[ work ]" and the empty [Other] leave exactly two sections.
    ASSERT_EQ(file.Sections().size(), 2u);
    const ProfileSection* s = file.Find("WORK");
    ASSERT_TRUE(s);
    // Names match regardless of letter case, blanks around key and value are trimmed, and of two
    // keys differing only in case the first one wins.
    EXPECT_EQ(s->GetString("ADDR"), "ftp.example");
    // Surrounding quotes are removed and the blanks inside them kept.
    EXPECT_EQ(s->GetString("quoted"), "  spaced  ");
    EXPECT_EQ(s->GetString("missing", "dflt"), "dflt");
    // GetInt takes the leading number of "2121xyz"; an empty or non-numeric value gives the
    // default instead.
    EXPECT_EQ(s->GetInt("Port", 21), 2121);
    EXPECT_EQ(s->GetInt("Neg", 21), -5);
    EXPECT_EQ(s->GetInt("Empty", 21), 21);
    EXPECT_EQ(s->GetInt("Junk", 21), 21);
    EXPECT_EQ(s->GetInt("Missing", 3), 3);
    EXPECT_EQ(s->GetInt("Late", 0), 1); // the second [work] is merged into the first
    EXPECT_EQ(file.Sections()[1].name, "Other");
}

TEST(ProfileFile, ForeignOrDamagedTextIsRefusedWithTheLine)
{
    const std::pair<std::string_view, std::string_view> cases[] = {
        {std::string_view("[A]\nName=x\0y\n", 13), "NUL"},
        {"[A]\nName=\xff\xfe\n", "ANSI"},
        {"Name=x\n[A]\n", "line 1: a key before the first section"},
        {"[A]\n[B\n", "line 2: a section header without ']'"},
        {"[A]\nName=x\njust words\n", "line 3: neither"},
        {"\x7f" "ELF\x02\x01", "line 1"},
    };
    for (auto [text, message] : cases) {
        try {
            ProfileFile::Parse(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const ProfileError& e) {
            // Only a fragment of each message is checked, so the wording around it may change.
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

TEST(ProfileFile, WritesCrlfAndRefusesWhatWouldReadBackOtherwise)
{
    ProfileFile file;
    ProfileSection& s = file.AddSection("Work");
    ProfileFile::AddKey(s, "Addr", "host");
    ProfileFile::AddKey(s, "Empty", "");
    EXPECT_EQ(file.Serialize(), "[Work]\r\nAddr=host\r\nEmpty=\r\n");
    // Each of these names would read back as another name, or not as a header at all.
    for (std::string_view bad : {"", "a]b", "[a", " lead", "trail ", ";semi", "two\nlines", "\"q\""})
        EXPECT_THROW(file.AddSection(bad), ProfileError) << bad;
    EXPECT_THROW(file.AddSection("WORK"), ProfileError);
    // A line break in a value would become a key of its own on reading.
    EXPECT_THROW(ProfileFile::AddKey(s, "Addr", "a\r\nEvil=1"), ProfileError);
    EXPECT_EQ(ProfileFile::Parse(file.Serialize()).Serialize(), file.Serialize());
}

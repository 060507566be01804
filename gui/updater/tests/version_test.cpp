/*
 * Tests the updater's version handling. It parses four-part versions, compares them, picks a
 * translation from a table, and reads the version of an installed program from its embedded
 * record. Parsing and comparison are checked from tables of cases. InstalledVersion writes
 * programs with make_versioned_program into a fresh temporary folder per test and reads them back
 * through ReadInstalledVersion, and every failure must surface as CUpdaterException with the
 * expected error text. The last test calls read_version_record directly on cut and altered copies
 * of a good ELF file.
 */
#include "update/elf_version_record.hpp"
#include "gui/updater/tests/versioned_program.hpp"
#include "gui/updater/updater_exception.hpp"
#include "gui/updater/version.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace updater {
namespace {

namespace fs = std::filesystem;

struct parse_case {
    const char* text;
    four_part_version expected;
};

TEST(UpdaterVersion, ParsesFourPartsWhateverTheSeparators)
{
    // Any run of spaces, commas or dots separates numbers, and leading separators are skipped.
    // Numbers past the fourth are ignored, 2147483647 is accepted, and a minus sign is kept.
    const parse_case cases[] = {
        { "4, 0, 6, 2", { 4, 0, 6, 2 } },
        { "4.0.6.2", { 4, 0, 6, 2 } },
        { " ,.1..2,, 3 4", { 1, 2, 3, 4 } },
        { "1.2.3.4.5.6", { 1, 2, 3, 4 } },
        { "10 20 30 2147483647", { 10, 20, 30, 2147483647 } },
        { "-1.0.0.0", { -1, 0, 0, 0 } },
    };
    for (const auto& c : cases) EXPECT_EQ(ParseVersion(c.text), c.expected) << c.text;
}

TEST(UpdaterVersion, RefusesFewerThanFourNumbers)
{
    // Refused inputs include fewer than four numbers, letters, a number with a letter attached,
    // 99999999999 (above the accepted 2147483647) and semicolons, which are not separators.
    for (const char* text : { "", "4.0.6", "4, 0, 6,", "a.b.c.d", "1.2.3.4x", "1.2.3.99999999999", "1;2;3;4" }) {
        try {
            ParseVersion(text);
            ADD_FAILURE() << "parsed: " << text;
        } catch (const CUpdaterException& e) {
            EXPECT_EQ(std::string(e.what()), error_parsing_version) << text;
        }
    }
}

TEST(UpdaterVersion, ComparesPartByPartSigned)
{
    struct less_case {
        four_part_version a, b;
        bool less;
    };
    // The first part that differs decides. {1,2,0,9} is less than {1,2,1,0} because 0 < 1 in the
    // third part, whatever the fourth holds. Parts compare signed, so -1 < 0.
    const less_case cases[] = {
        { { 1, 0, 0, 1 }, { 1, 0, 0, 2 }, true },
        { { 1, 0, 0, 2 }, { 1, 0, 0, 2 }, false },
        { { 1, 0, 0, 3 }, { 1, 0, 0, 2 }, false },
        { { 1, 9, 9, 9 }, { 2, 0, 0, 0 }, true },
        { { 2, 0, 0, 0 }, { 1, 9, 9, 9 }, false },
        { { 1, 2, 0, 9 }, { 1, 2, 1, 0 }, true },
        { { -1, 0, 0, 0 }, { 0, 0, 0, 0 }, true },
    };
    for (const auto& c : cases) EXPECT_EQ(VersionLess(c.a, c.b), c.less);
}

TEST(UpdaterVersion, FindsTranslationExactThenByPrimaryLanguage)
{
    // 0x0412 matches an entry exactly. 0x0C09 matches nothing exactly and, with the fallback flag,
    // gets 0x04B00409 by primary language. 0x0012 gets 0x03B50812, the earlier of two entries
    // sharing its primary language. 0x0007 matches nothing.
    const std::uint32_t table[] = { 0x04B00409, 0x03B50812, 0x04B00412 };
    std::uint32_t got = 0;
    EXPECT_TRUE(FindVersionTranslation(table, 0x0412, got, false));
    EXPECT_EQ(got, 0x04B00412u);
    EXPECT_FALSE(FindVersionTranslation(table, 0x0C09, got, false));
    EXPECT_TRUE(FindVersionTranslation(table, 0x0C09, got, true));
    EXPECT_EQ(got, 0x04B00409u);
    EXPECT_TRUE(FindVersionTranslation(table, 0x0012, got, true));
    EXPECT_EQ(got, 0x03B50812u); // first entry with primary language 0x12
    EXPECT_FALSE(FindVersionTranslation(table, 0x0007, got, true));
}

class InstalledVersion : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qmverXXXXXX").string();
        // mkdtemp replaces the Xs in place. TearDown removes the whole folder.
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    four_part_version read(const std::string& record, std::uint16_t language)
    {
        const fs::path file = dir_ / "program";
        test::make_versioned_program(file, record);
        // The file is rewritten on each call, so the same path serves every record.
        return ReadInstalledVersion(file, language);
    }

    void expect_unreadable(const fs::path& file)
    {
        try {
            ReadInstalledVersion(file, 0x0409);
            ADD_FAILURE() << "read a version of " << file;
        } catch (const CUpdaterException& e) {
            // Every kind of unreadable file must give the same error_reading_version text.
            EXPECT_EQ(std::string(e.what()), error_reading_version);
        }
    }

    fs::path dir_;
};

TEST_F(InstalledVersion, ReadsTheFileVersionOfTheChosenTranslation)
{
    // The Translation line lists the table, and each listed entry has its own FileVersion line
    // under StringFileInfo.
    const std::string record = "\\VarFileInfo\\Translation=04090000 04120000\n"
                               "\\StringFileInfo\\04090000\\FileVersion=1, 0, 0, 9\n"
                               "\\StringFileInfo\\04120000\\FileVersion=2.0.0.1\n";
    EXPECT_EQ(read(record, 0x0412), (four_part_version { 2, 0, 0, 1 }));
    EXPECT_EQ(read(record, 0x0409), (four_part_version { 1, 0, 0, 9 }));
    EXPECT_EQ(read(record, 0x0809), (four_part_version { 1, 0, 0, 9 })); // primary language 9
    EXPECT_EQ(read(record, 0x0407), (four_part_version { 1, 0, 0, 9 })); // no match: language 9
    // The table has a single entry that matches nothing, and that entry's version is still
    // returned.
    const std::string korean_only = "\\VarFileInfo\\Translation=04120000\n\\StringFileInfo\\04120000\\FileVersion=3.1.4.1\n";
    EXPECT_EQ(read(korean_only, 0x0407), (four_part_version { 3, 1, 4, 1 })); // else the first entry
}

TEST_F(InstalledVersion, ReadsTheRecordTheBuildWrites)
{
    // QM_VERSIONED_SAMPLE carries the record the build itself writes, not one made by
    // make_versioned_program.
    EXPECT_EQ(ReadInstalledVersion(QM_VERSIONED_SAMPLE, 0x0412), (four_part_version { 4, 0, 6, 2 }));
}

TEST_F(InstalledVersion, FilesWithoutAReadableRecordAreUnreadable)
{
    expect_unreadable(dir_ / "missing");
    std::ofstream(dir_ / "script") << "#!/bin/sh\n";
    expect_unreadable(dir_ / "script");
    expect_unreadable("/bin/true"); // an ELF program without the section
    test::make_versioned_program(dir_ / "no-table", "\\StringFileInfo\\04090000\\FileVersion=1.0.0.1\n");
    expect_unreadable(dir_ / "no-table");
    test::make_versioned_program(dir_ / "no-string", "\\VarFileInfo\\Translation=04090000\n");
    expect_unreadable(dir_ / "no-string");
    // The table entry has four hex digits where the others have eight.
    test::make_versioned_program(dir_ / "bad-table", "\\VarFileInfo\\Translation=0409\n");
    expect_unreadable(dir_ / "bad-table");
}

TEST_F(InstalledVersion, CutOrCorruptElfFilesAreRefusedSafely)
{
    const fs::path good = dir_ / "good";
    test::make_versioned_program(good, test::english_record("1.0.0.1"));
    std::ifstream in(good, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The uncut file must read, so each refusal below comes from the cutting alone.
    ASSERT_TRUE(update::read_version_record(good));
    // Cut at every size up to the header and the section table, and with the table offset spoiled.
    for (std::size_t size : { std::size_t { 0 }, std::size_t { 4 }, std::size_t { 63 }, bytes.size() / 2, bytes.size() - 1 }) {
        const fs::path cut = dir_ / "cut";
        std::ofstream(cut, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(size));
        EXPECT_FALSE(update::read_version_record(cut)) << size;
    }
    std::string spoiled = bytes;
    // Eight bytes from offset 0x28, the table offset the loop's comment names, become 0xFF. The
    // record must then still be refused.
    for (int i = 0; i < 8; ++i) spoiled[0x28 + i] = '\xFF';
    std::ofstream(dir_ / "spoiled", std::ios::binary).write(spoiled.data(), static_cast<std::streamsize>(spoiled.size()));
    EXPECT_FALSE(update::read_version_record(dir_ / "spoiled"));
}

} // namespace
} // namespace updater

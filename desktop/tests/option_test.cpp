/*
 * Checks the options record byte for byte: where each field and default lands in the 828-byte
 * block, how reserved ints and long text are handled, and which files Load accepts. It also checks
 * what Save writes along with the start-at-login entry, and how the entry's Exec line quotes the
 * program. Files go to a TempRoot folder.
 */
#include "desktop/option.hpp"
#include "desktop/run_at_startup.hpp"
#include "desktop/tests/temp_root.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Reads a little-endian int. The top byte is widened to unsigned first, so a byte of 0x80 or more
// is not shifted into the sign bit of int.
std::int32_t IntAt(const std::vector<std::uint8_t>& b, std::size_t off)
{
    return static_cast<std::int32_t>(b[off] | b[off + 1] << 8 | b[off + 2] << 16 | std::uint32_t{b[off + 3]} << 24);
}

void WriteFile(const fs::path& p, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> ReadFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    // The whole file, or empty when it cannot be opened.
    return {std::istreambuf_iterator<char>(in), {}};
}

// A block unlike the defaults in every field, reserved bytes included.
std::vector<std::uint8_t> DistinctBlock()
{
    std::vector<std::uint8_t> b(COption::record_size);
    for (std::size_t i = 4; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // Version 0, so FromBytes accepts the block.
    b[0] = b[1] = b[2] = b[3] = 0;
    // The last bytes of the two text fields, at 299 and 559, are zero, so each text ends inside
    // its field.
    b[40 + 259] = 0;
    b[300 + 259] = 0;
    return b;
}

} // namespace

TEST(OptionRecord, DefaultsSitAtTheirOffsets)
{
    auto b = COption().ToBytes();
    ASSERT_EQ(b.size(), 828u);
    const std::pair<std::size_t, std::int32_t> ints[] = {
        {0, 0}, {4, 1}, {8, 0}, {12, 1}, {16, 0}, {20, 1}, {24, 0}, {28, 0}, {32, 0}, {36, 0}, {560, 0}, {564, 0}};
    for (auto [off, v] : ints)
        EXPECT_EQ(IntAt(b, off), v) << "offset " << off;
    // Both text fields and the reserved block start all zero.
    for (std::size_t i = 40; i < 560; ++i)
        ASSERT_EQ(b[i], 0) << i;
    for (std::size_t i = 568; i < 828; ++i)
        ASSERT_EQ(b[i], 0) << i;
}

TEST(OptionRecord, FieldsLandAtTheirOffsets)
{
    COption o;
    o.SetOpenExplorer(false);
    o.SetSelectInStatus(true);
    o.SetRunAtStartup(false);
    o.SetTrayShowsAlways(false);
    o.SetWriteLog(true);
    o.SetMaxLogSizeKB(512);
    o.SetLanguage(1);
    o.SetLogFolder(u"/var/log/qm");
    o.SetLastSite(u"Работа");
    auto b = o.ToBytes();
    EXPECT_EQ(IntAt(b, 4), 0);
    EXPECT_EQ(IntAt(b, 8), 1);
    EXPECT_EQ(IntAt(b, 12), 0);
    EXPECT_EQ(IntAt(b, 20), 0);
    EXPECT_EQ(IntAt(b, 36), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[40])), "/var/log/qm");
    // Cyrillic text is stored as its UTF-8 bytes and read back unchanged.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[300])), "Работа");
    EXPECT_EQ(IntAt(b, 560), 512);
    EXPECT_EQ(IntAt(b, 564), 1);
    EXPECT_EQ(COption::FromBytes(b)->GetLastSite(), u"Работа");
}

TEST(OptionRecord, ReservedIntsAreReadAndWrittenAtTheirOffsets)
{
    COption o;
    o.SetReserved(0, 7);
    o.SetReserved(1, -2);
    o.SetReserved(2, 0x01020304);
    o.SetReserved(3, 99); // past the three: nothing changes
    auto b = o.ToBytes();
    // The neighbours at 20 and 36 show that the three ints stay within offsets 24 to 35.
    EXPECT_EQ(IntAt(b, 20), 1) << "the field before stays";
    EXPECT_EQ(IntAt(b, 24), 7);
    EXPECT_EQ(IntAt(b, 28), -2);
    EXPECT_EQ(IntAt(b, 32), 0x01020304);
    EXPECT_EQ(IntAt(b, 36), 0) << "the field after stays";
    EXPECT_EQ(o.GetReserved(3), 0);

    // Values read from a file come back through the getters.
    auto block = DistinctBlock();
    auto read = COption::FromBytes(block);
    ASSERT_TRUE(read);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(read->GetReserved(i), IntAt(block, 24 + 4 * i)) << i;
}

TEST(OptionRecord, LongTextIsCutWithinItsFieldAtACharacterBoundary)
{
    COption o;
    o.SetLogFolder(std::u16string(200, u'й')); // 400 bytes in the ANSI code page
    auto folder = o.GetLogFolder();
    // Byte 259 would be the second half of character 130, so the cut backs up to 258 bytes, or 129
    // characters.
    EXPECT_EQ(folder, std::u16string(129, u'й'));
    // The zero at offset 298 ends the text right after the cut.
    EXPECT_EQ(o.ToBytes()[40 + 258], 0);
}

TEST(OptionFile, ReadsOnlyWholeVersionZeroBlocks)
{
    TempRoot root;
    struct Case {
        const char* name;
        std::size_t size;
        std::uint8_t first;
        bool taken;
    } cases[] = {
        {"one byte short", 827, 0, false},
        {"version 1", 828, 1, false},
        {"exact", 828, 0, true},
        {"longer file", 900, 0, true},
        {"empty", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto block = DistinctBlock();
        // Smaller sizes truncate the block; larger ones pad it with 0x5A past byte 828.
        block.resize(c.size, 0x5A);
        if (!block.empty())
            block[0] = c.first;
        WriteFile(root.dir() / "Option.cfg", block);
        COption o;
        EXPECT_EQ(o.Load(root.dir()), c.taken);
        if (c.taken) {
            // The padding past the block does not reach the record.
            auto expected = DistinctBlock();
            EXPECT_EQ(o.ToBytes(), expected);
        } else {
            // A refused file leaves the record at its defaults.
            EXPECT_EQ(o, COption());
        }
    }
}

TEST(OptionFile, MissingFileKeepsTheRecord)
{
    TempRoot root;
    COption o;
    o.SetLanguage(1);
    EXPECT_FALSE(o.Load(root.dir()));
    EXPECT_EQ(o.GetLanguage(), 1);
}

TEST(OptionFile, SaveWritesTheBlockAndTheLoginEntry)
{
    TempRoot root;
    // A 2000-byte file must end up as exactly the new 828-byte block.
    WriteFile(root.dir() / "Option.cfg", std::vector<std::uint8_t>(2000, 0xEE)); // replaced whole
    auto block = DistinctBlock();
    // Little-endian 1 in the run-at-startup int at offset 12.
    block[12] = 1; // run at startup
    block[13] = block[14] = block[15] = 0;
    COption o = *COption::FromBytes(block);
    ASSERT_TRUE(o.Save(root.dir()));
    EXPECT_EQ(ReadFile(root.dir() / "Option.cfg"), block);
    struct stat st {};
    ASSERT_EQ(::stat((root.dir() / "Option.cfg").c_str(), &st), 0);
    // The options file is owner-only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(fs::exists(RunEntryPath()));
    auto entry = ReadFile(RunEntryPath());
    // The Exec line ends in the quoted program followed by -tray.
    EXPECT_NE(std::string(entry.begin(), entry.end()).find("\" -tray\n"), std::string::npos);

    // Turning the option off removes the login entry on the next Save.
    o.SetRunAtStartup(false);
    ASSERT_TRUE(o.Save(root.dir()));
    EXPECT_FALSE(fs::exists(RunEntryPath()));
}

TEST(OptionFile, UnwritableLoginFolderStillSavesTheOptions)
{
    TempRoot root;
    fs::create_directories(RunEntryPath().parent_path().parent_path());
    // A file in place of the autostart folder makes the entry unwritable.
    WriteFile(RunEntryPath().parent_path(), {1}); // a file where the autostart folder belongs
    COption o;
    // Save still succeeds, since the entry's failure is not reported.
    EXPECT_TRUE(o.Save(root.dir()));
    EXPECT_EQ(ReadFile(root.dir() / "Option.cfg"), o.ToBytes());
}

TEST(OptionFile, UnwritableFolderSavesNothingAndLeavesTheLoginEntry)
{
    TempRoot root;
    COption o;
    // The options file cannot be written, so Save stops before the login entry is touched.
    EXPECT_FALSE(o.Save(root.dir() / "missing"));
    EXPECT_FALSE(fs::exists(RunEntryPath()));
}

TEST(RunEntry, ExecLineQuotesTheProgram)
{
    // '$' gets a backslash, which is then doubled, and '%' is doubled; the space needs nothing
    // inside the quotes.
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/quillmap/quillmap", "Exec=\"/opt/quillmap/quillmap\" -tray\n"},
        {"/opt/my app/q$x", "Exec=\"/opt/my app/q\\\\$x\" -tray\n"},
        {"/opt/100%/q", "Exec=\"/opt/100%%/q\" -tray\n"},
    };
    for (auto [program, exec] : cases) {
        std::string text = RunEntryText(program);
        EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
        EXPECT_NE(text.find(exec), std::string::npos) << text;
    }
}

/*
 * Byte-table tests for the service's command records. Two groups are covered: the mount commands
 * of cvdtserv_cmds, built from one shared sample whose bytes the helpers below lay out by hand,
 * and the fixed-layout requests and replies read and written by free functions. Each table is
 * checked in both directions: the writer must produce exactly those bytes and the reader must
 * return the fields. Other cases cut records short, state lengths past the data or use another
 * command code, and expect the reader to refuse them.
 */
#include "protocol/cmd_records.hpp"

#include "tests/support/byte_tables.hpp"

#include <gtest/gtest.h>

namespace {

using namespace byte_tables;


// Writes a one-byte length followed by the characters, with no terminator. The cast keeps only the
// low eight bits of the length, so the helper suits texts under 256 characters.
bytes_t narrow(std::string_view s)
{
    bytes_t b(1 + s.size());
    b[0] = static_cast<std::uint8_t>(s.size());
    std::copy(s.begin(), s.end(), b.begin() + 1);
    return b;
}

// Writes three fixed bytes 0xFF 0xFE 0xFF, a one-byte unit count, then each unit low byte first.
// The count has the same eight-bit limit as in narrow.
bytes_t wide(std::u16string_view s)
{
    bytes_t b { 0xFF, 0xFE, 0xFF, static_cast<std::uint8_t>(s.size()) };
    for (char16_t c : s) {
        b.push_back(static_cast<std::uint8_t>(c));
        b.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return b;
}

// The tables are built with le32(0) at the front, and this writes the real size there. For
// example, a 30-byte table gets 30 as its first word. The message must already hold those four
// placeholder bytes.
bytes_t with_length(bytes_t message)
{
    auto n = le32(static_cast<std::uint32_t>(message.size()));
    std::copy(n.begin(), n.end(), message.begin());
    return message;
}

// One base record shared by the mount tests; sample_base_bytes spells out its bytes by hand.
cvdtserv_cmds::mount_drive2_cmd sample_base()
{
    cvdtserv_cmds::mount_drive2_cmd m;
    m.DriveLetter = "X";
    m.URL = "http://h/d";
    m.User = "u";
    m.Pass = "p";
    m.ProxyHost = "px";
    m.ProxyPort = 8080;
    m.Param = u"Site";
    m.AutoRemove = 1;
    m.IsICSorTL = 1;
    return m;
}

// Lists the fields in the order the writer emits them. First come the three head words and the
// narrow letter, URL, user and password. Then come two empty narrow texts and the proxy host,
// followed by port 8080 as a word, the wide Param and three more words.
bytes_t sample_base_bytes(std::uint32_t code)
{
    return le32(0) + le32(code) + le32(60) + narrow("X") + narrow("http://h/d") + narrow("u") + narrow("p")
        + narrow("") + narrow("") + narrow("px") + le32(8080) + wide(u"Site") + le32(1) + le32(0) + le32(1);
}

TEST(CommandCodes, TravelWithTheFirstLetterLast)
{
    // The le32 bytes of a code show its letters reversed: the last letter sits in the lowest byte.
    // A code shorter than four letters leaves its top bytes zero.
    EXPECT_EQ(le32(cmd::mntd), (bytes_of({ 'd', 't', 'n', 'm' })));
    EXPECT_EQ(le32(cmd::mnt), (bytes_of({ 't', 'n', 'm', 0 })));
    EXPECT_EQ(le32(cmd::us), (bytes_of({ 's', 'u', 0, 0 })));
}

TEST(CommandRecords, MountDrive2ByteTable)
{
    // The reader must return every field of the exact table the writer produced.
    bytes_t expected = with_length(sample_base_bytes(cmd::mnt2));
    EXPECT_EQ(cvdtserv_cmds::write_mount_drive2(sample_base()), expected);
    auto back = cvdtserv_cmds::read_mount_drive2(expected);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->URL, "http://h/d");
    EXPECT_EQ(back->ProxyHost, "px");
    EXPECT_EQ(back->ProxyPort, 8080u);
    EXPECT_EQ(back->Param, u"Site");
    EXPECT_EQ(back->AutoRemove, 1u);
    EXPECT_EQ(back->IsICSorTL, 1u);
}

TEST(CommandRecords, MountDavExtensionDependsOnVersion)
{
    struct version_case {
        std::uint32_t version;
        bytes_t tail;
        std::u16string label;
        std::u16string storage;
        std::uint32_t rate;
        std::uint32_t flag;
    };
    // Each newer version appends fields: version 1 adds none, 3 adds a word and the label, 4 also
    // the storage text, and 6 also the rate. The struct sets every field in all cases, so the
    // lower versions' tables show the writer dropping fields its version lacks. For those fields
    // the reader returns empty text or zero.
    const version_case cases[] = {
        { 1, {}, u"", u"", 0, 0 },
        { 3, le32(1) + wide(u"Lbl"), u"Lbl", u"", 0, 1 },
        { 4, le32(1) + wide(u"Lbl") + wide(u"st"), u"Lbl", u"st", 0, 1 },
        { 6, le32(1) + wide(u"Lbl") + wide(u"st") + le32(500), u"Lbl", u"st", 500, 1 },
    };
    for (const auto& c : cases) {
        cvdtserv_cmds::mount_dav_cmd m;
        static_cast<cvdtserv_cmds::mount_drive2_cmd&>(m) = sample_base();
        m.Version = c.version;
        m.CodePage = 949;
        m.ConnectionFlag = 1;
        m.VolumeLabel = u"Lbl";
        m.StorageServer = u"st";
        m.RateLimit = 500;
        // The layout is the base, then the version, a zero word and code page 949, then the
        // version's tail.
        bytes_t expected = with_length(sample_base_bytes(cmd::mntd) + le32(c.version) + le32(0) + le32(949) + c.tail);
        EXPECT_EQ(cvdtserv_cmds::write_mount_dav(m), expected) << c.version;
        auto back = cvdtserv_cmds::read_mount_dav(expected);
        ASSERT_TRUE(back) << c.version;
        EXPECT_EQ(back->CodePage, 949u);
        EXPECT_EQ(back->ConnectionFlag, c.flag);
        EXPECT_EQ(back->VolumeLabel, c.label);
        EXPECT_EQ(back->StorageServer, c.storage);
        EXPECT_EQ(back->RateLimit, c.rate);
    }
}

TEST(CommandRecords, MountFtpArraysByteTable)
{
    cvdtserv_cmds::mount_ftp_cmd m;
    static_cast<cvdtserv_cmds::mount_drive2_cmd&>(m) = sample_base();
    m.URL = "ftp://h";
    m.Version = 6;
    m.IsPassive = 1;
    cvdtserv_cmds::QMFTPRESTRICTIONS r;
    // Each restriction byte holds its own index, so any shift or reordering in the copy shows up.
    for (std::size_t i = 0; i < r.bytes.size(); ++i)
        r.bytes[i] = static_cast<std::uint8_t>(i);
    m.restrictions = { r };
    m.credentials = { { 3, "a", "b" }, { 0x1FF, "", "" } };

    bytes_t base = sample_base_bytes(cmd::mntf);
    base = bytes_t(base.begin(), base.begin() + 12) + narrow("X") + narrow("ftp://h")
        + bytes_t(base.begin() + 12 + 2 + 11, base.end());
    // bytes_of({1, 0}) and bytes_of({2, 0}) are two-byte counts that match one restriction and two
    // credentials. Each credential is a word followed by two narrow texts.
    bytes_t expected = with_length(base + le32(6) + le32(0) + le32(0) + le32(0) + wide(u"") + le32(1)
                                   + bytes_of({ 1, 0 }) + bytes_t(r.bytes.begin(), r.bytes.end()) + bytes_of({ 2, 0 })
                                   + le32(3) + narrow("a") + narrow("b") + le32(0x1FF) + narrow("") + narrow(""));
    EXPECT_EQ(cvdtserv_cmds::write_mount_ftp(m), expected);
    auto back = cvdtserv_cmds::read_mount_ftp(expected);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->URL, "ftp://h");
    EXPECT_EQ(back->IsPassive, 1u);
    ASSERT_EQ(back->restrictions.size(), 1u);
    EXPECT_EQ(back->restrictions[0].bytes, r.bytes);
    ASSERT_EQ(back->credentials.size(), 2u);
    EXPECT_EQ(back->credentials[0].user, "a");
    EXPECT_EQ(back->credentials[1].type_mask, 0x1FFu);
}

TEST(CommandRecords, ArchiveRecordsCutShortOrWithAnotherCodeAreRejected)
{
    bytes_t full = with_length(sample_base_bytes(cmd::mnt2));
    // Every prefix must be refused, including the empty one.
    for (std::size_t n = 0; n < full.size(); ++n)
        EXPECT_FALSE(cvdtserv_cmds::read_mount_drive2(bytes_t(full.begin(), full.begin() + static_cast<long>(n))))
            << n;
    // The dav reader refuses a whole mnt2 record because its command code differs.
    EXPECT_FALSE(cvdtserv_cmds::read_mount_dav(full));
    // A huge restriction count with nothing behind it.
    cvdtserv_cmds::mount_ftp_cmd m;
    bytes_t ftp = cvdtserv_cmds::write_mount_ftp(m);
    // The last four bytes of an empty ftp record are replaced by six bytes, so the reader must
    // judge the count by the bytes left, and nothing follows it.
    ftp.resize(ftp.size() - 4);
    ftp = ftp + bytes_of({ 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F });
    EXPECT_FALSE(cvdtserv_cmds::read_mount_ftp(ftp));
}

TEST(CommandRecords, UnmountAndLabel)
{
    bytes_t umnt = with_length(le32(0) + le32(cmd::umnt) + narrow("Z:"));
    // umnt carries its mount point as one narrow text; labl carries a narrow name and then a wide
    // label.
    EXPECT_EQ(cvdtserv_cmds::write_unmount({ "Z:" }), umnt);
    EXPECT_EQ(cvdtserv_cmds::read_unmount(umnt)->mount_point, "Z:");
    bytes_t labl = with_length(le32(0) + le32(cmd::labl) + narrow("z") + wide(u"New"));
    EXPECT_EQ(cvdtserv_cmds::write_label({ "z", u"New" }), labl);
    auto l = cvdtserv_cmds::read_label(labl);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->label, u"New");
}

TEST(CommandReplies, ByteTables)
{
    EXPECT_EQ(make_cmd_reply(cmd::aumt, true), le32(12) + le32(cmd::aumt) + bytes_of({ 1, 0, 0, 0 }));
    // A mount reply is 20 bytes. The -3 in the third field is written as its two's complement,
    // 0xFFFFFFFD.
    EXPECT_EQ((mount_reply { 1, 100, 0 }.encode()), le32(20) + le32(cmd::mnt) + bytes_of({ 1, 0, 0, 0 }) + le32(100) + le32(0));
    EXPECT_EQ((mount_reply { 0, 0, -3 }.encode()), le32(20) + le32(cmd::mnt) + bytes_t(4, 0) + le32(0) + le32(0xFFFFFFFD));
    // A false result goes out as the word -1 after four zero bytes, making 16 bytes.
    EXPECT_EQ(make_result_reply(cmd::umnt, false), le32(16) + le32(cmd::umnt) + bytes_t(4, 0) + le32(0xFFFFFFFF));
    // The two flags take one byte each, and the text follows with a two-byte NUL. An empty text
    // therefore adds only that NUL, and "ab" adds six bytes.
    EXPECT_EQ(make_gdpr_reply(false, true, u""), le32(12) + le32(cmd::gdpr) + bytes_of({ 0, 1, 0, 0 }));
    EXPECT_EQ(make_gdpr_reply(true, false, u"ab"), le32(16) + le32(cmd::gdpr) + bytes_of({ 1, 0, 'a', 0, 'b', 0, 0, 0 }));
    // The us failure reply is 28 bytes, and all 20 bytes after the head are zero.
    EXPECT_EQ(make_us_failure_reply(), le32(28) + le32(cmd::us) + bytes_t(20, 0));
}

TEST(CommandReplies, DrivesListIsCutAt255Characters)
{
    auto short_list = make_gdsl_reply(u"XC:\\sites\\a");
    // The reply is 524 bytes whatever the length of the list.
    ASSERT_EQ(short_list.size(), 524u);
    // The text starts at byte 10, so the NUL after the 11 units of "XC:\sites\a" sits at byte 10 +
    // 2 * 11.
    EXPECT_EQ(bytes_t(short_list.begin(), short_list.begin() + 12), le32(524) + le32(cmd::gdsl) + bytes_of({ 1, 0, 'X', 0 }));
    EXPECT_EQ(short_list[10 + 2 * 11], 0);

    auto long_list = make_gdsl_reply(std::u16string(300, u'Q'));
    ASSERT_EQ(long_list.size(), 524u);
    // From 300 units, units 0 to 254 are kept and unit 255 is the NUL, so the list is cut to 255
    // characters.
    EXPECT_EQ(long_list[10 + 2 * 254], 'Q');
    EXPECT_EQ(long_list[10 + 2 * 255], 0);
}

TEST(CommandReplies, AutomountListCarriesLettersThenTexts)
{
    auto r = make_gadl_reply(u"BD", { u"one", u"" });
    // n = "one" + NUL + "" + NUL = 5 units.
    ASSERT_EQ(r.size(), 524u + 2 * 5);
    // The length word is 534, which is 524 plus 2 * 5.
    EXPECT_EQ(bytes_t(r.begin(), r.begin() + 8), le32(534) + le32(cmd::gadl));
    EXPECT_EQ(r[8], 1);
    // The letters sit at bytes 10 and 12 with a NUL at 14, and the texts run from byte 522 to the
    // end.
    EXPECT_EQ(r[10], 'B');
    EXPECT_EQ(r[12], 'D');
    EXPECT_EQ(r[14], 0);
    EXPECT_EQ(bytes_t(r.begin() + 522, r.end()), (bytes_of({ 'o', 0, 'n', 0, 'e', 0, 0, 0, 0, 0, 0, 0 })));
}

// One fixed-layout request together with whether its reader should accept it.
struct fixed_case {
    const char* what;
    bytes_t message;
    bool accepted;
};

TEST(FixedRequests, EveryFieldIsBoundedByTheBytesReceived)
{
    bytes_t head_wrpr = le32(0) + le32(cmd::wrpr);
    bytes_t lgin_head = le32(0) + le32(cmd::lgin);
    // In the "folder past the end" case the length word states 400 while far fewer bytes arrive.
    // The reader must bound the folder by the bytes received, not by the length word.
    const fixed_case wrpr_cases[] = {
        { "letter", with_length(head_wrpr + bytes_of({ 'X', 0, 1, 0 })), true },
        { "folder", with_length(head_wrpr + bytes_of({ 0, 0, 1, 0, '/', 0, 'a', 0 })), true },
        { "folder past the end", le32(400) + le32(cmd::wrpr) + bytes_of({ 0, 0, 1, 0, '/', 0 }), false },
        { "short", head_wrpr + bytes_of({ 'X' }), false },
    };
    for (const auto& c : wrpr_cases)
        EXPECT_EQ(read_wrpr(c.message).has_value(), c.accepted) << c.what;
    // In the folder case, the text after the four leading bytes reads as "/a".
    EXPECT_EQ(read_wrpr(wrpr_cases[1].message)->mount_point, u"/a");

    // In the wrapping case, the two 0x80000000 lengths add to 0 in 32 bits, and the reader must
    // still refuse the request.
    const fixed_case lgin_cases[] = {
        { "empty strings", lgin_head + le32(0) + le32(0) + le32(0) + le32(0) + bytes_of({ 1, 0 }), true },
        { "lengths whose sum wraps", lgin_head + le32(0x80000000) + le32(0x80000000) + le32(1) + le32(0) + bytes_of({ 0, 0, 'a', 0 }), false },
        { "url past the end", lgin_head + le32(0) + le32(0) + le32(3) + le32(0) + bytes_of({ 0, 0, 'a', 0 }), false },
    };
    for (const auto& c : lgin_cases)
        EXPECT_EQ(read_lgin(c.message).has_value(), c.accepted) << c.what;

    bytes_t prxy = le32(140) + le32(cmd::prxy) + bytes_t(128, 'h') + le32(80);
    // The 128 'h' bytes fill the host with no NUL before the port.
    EXPECT_FALSE(read_prxy(prxy)) << "host without its NUL";
    // A zero at byte 12, four bytes into the host, cuts the host to "hhhh", and the port still
    // reads 80.
    prxy[8 + 4] = 0;
    ASSERT_TRUE(read_prxy(prxy));
    EXPECT_EQ(read_prxy(prxy)->host, "hhhh");
    EXPECT_EQ(read_prxy(prxy)->port, 80u);

    // sstg needs a NUL after its letters: 18 bytes without it fail, and 19 bytes with it pass.
    EXPECT_FALSE(read_sstg(le32(18) + le32(cmd::sstg) + le32(256) + bytes_of({ 'X', 'Y' })));
    EXPECT_EQ(read_sstg(le32(19) + le32(cmd::sstg) + le32(256) + bytes_of({ 'X', 'Y', 0 }))->letters, "XY");
    EXPECT_EQ(read_ssui(le32(22) + le32(cmd::ssui) + le32(7) + le32(1000) + bytes_of({ 1, 'Q', 0 }))->identifier, 7u);
    // A us text without its NUL is refused as well.
    EXPECT_FALSE(read_us(le32(10) + le32(cmd::us) + bytes_of({ 'X', 'Y' })));

    bytes_t size = le32(32) + le32(cmd::size) + bytes_t(16, 0) + bytes_of({ 'Z', 0 }) + bytes_t(6, 0);
    EXPECT_EQ(read_size(size)->letters, u"Z");
    // A stated length of 4000 against 26 bytes received is refused.
    EXPECT_FALSE(read_size(le32(4000) + le32(cmd::size) + bytes_t(16, 0) + bytes_of({ 'Z', 0 })));

    // read_gver returns a record rather than a refusal. extended_statistics is true only for a
    // 12-byte message holding 1; a length word of 16, or a missing value, leaves it false.
    EXPECT_TRUE(read_gver(le32(12) + le32(cmd::gver) + le32(1)).extended_statistics);
    EXPECT_FALSE(read_gver(le32(12) + le32(cmd::gver) + le32(0)).extended_statistics);
    EXPECT_FALSE(read_gver(le32(16) + le32(cmd::gver) + le32(1)).extended_statistics);
    EXPECT_FALSE(read_gver(le32(12) + le32(cmd::gver)).extended_statistics);
}

} // namespace

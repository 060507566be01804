// The client's records against the service's readers and writers: what one side writes, the other
// reads back, at the sizes the protocol fixes.

#include "protocol/cmd_client_records.hpp"
#include "tests/support/byte_tables.hpp"

#include <gtest/gtest.h>

namespace {

using namespace byte_tables;

// Reads the first four bytes as a little-endian length. The top byte is cast before its shift by
// 24 so that the value does not land in the sign bit of int. The message needs at least four
// bytes.
std::uint32_t length_field(const bytes_t& m) { return m[0] | m[1] << 8 | m[2] << 16 | static_cast<std::uint32_t>(m[3]) << 24; }

TEST(ClientRequests, SizesAreTheProtocolsAndTheLengthFieldMatches)
{
    struct size_case {
        const char* what;
        bytes_t message;
        std::size_t size;
    };
    // Each size counts the whole message, including the length word. The prxy and outp sizes stay
    // the same however long the given text is, so those fields have a fixed width and the writer
    // cuts longer input. In wrpr, a folder adds 12 bytes for the six units of "/srv/a", while a
    // letter adds nothing.
    const size_case cases[] = {
        { "gver", write_gver(0), 12 },
        { "mnt", write_mnt('X', true, false), 12 },
        { "lgin", write_lgin(u"ab", u"c", u"http://h", u"", true), 36 + 2 * 11 },
        { "gdsl", write_header_only(cmd::gdsl), 8 },
        { "gdpr", write_gdpr(u'X'), 12 },
        { "aumt", write_aumt(u'X', true, u'Y'), 16 },
        { "size", write_size(u'X', 1, 2), 32 },
        { "wrpr letter", write_wrpr(u"X", true), 12 },
        { "wrpr folder", write_wrpr(u"/srv/a", true), 12 + 12 },
        { "prxy", write_prxy(std::string(200, 'h'), 80), 140 },
        { "outp", write_outp(std::u16string(300, u'p')), 264 },
        { "sstg", write_sstg(256, "XY"), 2 + 16 },
        { "ssui", write_ssui(1, 2, 0, "XYZ"), 3 + 20 },
        { "us", write_us("X"), 1 + 12 },
    };
    // Both the vector's size and the length word the writer put in front must equal the expected
    // size.
    for (const auto& c : cases) {
        EXPECT_EQ(c.message.size(), c.size) << c.what;
        EXPECT_EQ(length_field(c.message), c.size) << c.what;
    }
    EXPECT_EQ(write_mnt('X', true, false), le32(12) + le32(cmd::mnt) + bytes_of({ 'X', 1, 0, 0 }));
    // Each of aumt's two letters takes two bytes, whereas mnt's letter and flags take one byte
    // each.
    EXPECT_EQ(write_aumt(u'X', true, u'Y'), le32(16) + le32(cmd::aumt) + bytes_of({ 'X', 0, 1, 0, 'Y', 0, 0, 0 }));
}

TEST(ClientRequests, TheServiceReadsWhatTheClientWrites)
{
    EXPECT_TRUE(read_gver(write_gver(1)).extended_statistics);
    // A space as the letter passes unchanged through write and read.
    auto mnt = read_mnt(write_mnt(' ', false, true));
    ASSERT_TRUE(mnt);
    EXPECT_EQ(mnt->letter, ' ');
    EXPECT_TRUE(mnt->bind);
    auto lgin = read_lgin(write_lgin(u"user", u"pw", u"http://h/d", u"Site", true));
    ASSERT_TRUE(lgin);
    EXPECT_EQ(lgin->url, u"http://h/d");
    EXPECT_EQ(lgin->site_text, u"Site");
    EXPECT_TRUE(lgin->hosted);
    EXPECT_EQ(read_gdpr(write_gdpr(u'K')), u'K');
    auto aumt = read_aumt(write_aumt(u'D', false, u'E'));
    ASSERT_TRUE(aumt);
    EXPECT_EQ(aumt->record_letter, u'E');
    auto size = read_size(write_size(u'Z', 1000, 10));
    ASSERT_TRUE(size);
    EXPECT_EQ(size->letters, u"Z");
    EXPECT_EQ(size->free, 10u);
    EXPECT_EQ(read_wrpr(write_wrpr(u"/srv/a", true))->mount_point, u"/srv/a");
    EXPECT_EQ(read_wrpr(write_wrpr(u"Q", false))->mount_point, u"Q");
    auto prxy = read_prxy(write_prxy(std::string(200, 'h'), 3128));
    ASSERT_TRUE(prxy);
    // The 200-character host comes back cut to 127 characters, which fits the writer's fixed
    // field.
    EXPECT_EQ(prxy->host, std::string(127, 'h'));
    EXPECT_EQ(prxy->port, 3128u);
    EXPECT_EQ(read_sstg(write_sstg(512, "XY"))->letters, "XY");
    auto ssui = read_ssui(write_ssui(9, 100, 1, "Q"));
    ASSERT_TRUE(ssui);
    EXPECT_EQ(ssui->identifier, 9u);
    EXPECT_EQ(ssui->letters, "Q");
    EXPECT_EQ(read_us(write_us("AB")), "AB");
}

TEST(ClientReplies, TheClientReadsWhatTheServiceWrites)
{
    EXPECT_EQ(read_cmd_reply(make_cmd_reply(cmd::sstg, true), cmd::sstg), true);
    // A reply is checked against the command it answers, so the sstg reply read as ssui gives no
    // value.
    EXPECT_FALSE(read_cmd_reply(make_cmd_reply(cmd::sstg, true), cmd::ssui)) << "another command's reply";
    auto m = read_mount_reply(mount_reply { 1, 60, 0 }.encode());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->progress, 60u);
    auto r = read_result_reply(make_result_reply(cmd::umnt, false), cmd::umnt);
    ASSERT_TRUE(r);
    // A false result reads back as -1.
    EXPECT_EQ(r->result, -1);
    EXPECT_EQ(read_gdsl_reply(make_gdsl_reply(u"XY/srv/a")), u"XY/srv/a");
    auto p = read_gdpr_reply(make_gdpr_reply(true, true, u"Site"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->site_text, u"Site");
    EXPECT_TRUE(p->automount);
    auto a = read_gadl_reply(make_gadl_reply(u"BD", { u"b site", u"" }));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->letters, u"BD");
    EXPECT_EQ(a->site_texts, (std::vector<std::u16string> { u"b site", u"" }));

    // A gver reply built by hand from its three words: length 12, the code and the version, which
    // comes back unchanged.
    bytes_t version = le32(12) + le32(cmd::gver) + le32(0x00040006);
    EXPECT_EQ(read_gver_reply(version), 0x00040006u);
}

TEST(ClientReplies, ShortOrUnterminatedRepliesAreRefused)
{
    auto gdpr = make_gdpr_reply(true, false, u"ab");
    // Dropping the last two bytes removes the text's terminating unit. Byte 0 is set to the new
    // size so the length word still agrees and only the missing NUL can cause the refusal. One
    // byte is enough because the size stays under 256.
    gdpr.resize(gdpr.size() - 2);
    gdpr[0] = static_cast<std::uint8_t>(gdpr.size());
    EXPECT_FALSE(read_gdpr_reply(gdpr)) << "site text without its NUL";
    auto gdsl = make_gdsl_reply(u"X");
    gdsl.pop_back();
    EXPECT_FALSE(read_gdsl_reply(gdsl));
    auto gadl = make_gadl_reply(u"BD", { u"one", u"two" });
    // Six bytes are cut from the end of the texts. The size is over 255 here, so both low bytes of
    // the length word are rewritten to keep it consistent.
    gadl.resize(gadl.size() - 6);
    gadl[0] = static_cast<std::uint8_t>(gadl.size());
    gadl[1] = static_cast<std::uint8_t>(gadl.size() >> 8);
    EXPECT_FALSE(read_gadl_reply(gadl)) << "fewer texts than letters";
    // Nineteen zero bytes are one short of the 20-byte mount reply shown in the command reply byte
    // tables.
    EXPECT_FALSE(read_mount_reply(bytes_t(19, 0)));
    // An empty buffer has no length word and is refused.
    EXPECT_FALSE(read_cmd_reply(bytes_t(), cmd::gver));
}

} // namespace

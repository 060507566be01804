// Byte tables of the driver records: every layout checked against its offsets, decoders against
// short and inconsistent input.

#include "protocol/driver_records.hpp"

#include <gtest/gtest.h>

#include "tests/support/param_name.hpp"

#include <functional>
#include <string>

namespace {

using drv::byte_vector;

// "10 00 00 00" -> bytes; spaces and line breaks are ignored.
byte_vector hex(std::string_view text)
{
    // Only digits and lowercase a to f count as hex digits. Every other character is skipped,
    // including uppercase hex, so "1C" yields only the pending 1, which is then dropped. Two
    // digits make one byte, high digit first: "1c 00" gives 0x1c, 0x00. An odd last digit is
    // dropped.
    byte_vector out;
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            continue;
        // nibble holds the first digit of a pair until the second arrives; -1 means no digit is
        // pending.
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

// Fills request_header in field order. generation keeps its default, which the create round trip
// checks as 0.
drv::request_header req(drv::request_kind kind, std::uint32_t index, std::uint32_t id, std::uint32_t handle)
{
    return {kind, index, id, handle};
}

// The parameters take the id before the index, but the header is filled in the order kind, index,
// id. The index defaults to 0.
drv::reply_header rep(drv::request_kind kind, std::uint32_t id, std::uint32_t index = 0)
{
    return {kind, index, id};
}

// One case holds an encoded record, the hex text of its expected bytes, and a name used in
// messages.
struct layout_case {
    const char* name;
    byte_vector encoded;
    std::string expected;
};

// Lets googletest print a case by its name instead of its bytes.
void PrintTo(const layout_case& c, std::ostream* os)
{
    *os << c.name;
}

class record_layout : public testing::TestWithParam<layout_case> {};

// The expected text is converted to bytes with hex() before the comparison.
TEST_P(record_layout, matches_byte_table)
{
    EXPECT_EQ(GetParam().encoded, hex(GetParam().expected)) << GetParam().name;
}

// A three-byte payload shared by the write, read and control records.
const std::uint8_t abc[] = {'a', 'b', 'c'};

// The cases are named through testsupport::named_by from layout_case::name. In the hex texts,
// spaces only group bytes for reading. The mount record's label fills the rest of its fixed field
// with zeros, written as a run of '0' characters.
INSTANTIATE_TEST_SUITE_P(
    records, record_layout,
    testing::Values(
        layout_case{"read request",
            drv::encode(drv::read_request{req(drv::request_kind::read, 3, 0x11223344, 0x55), 0x0102030405060708, 0x1000}),
            "1c000000 30000000 44332211 55000000 0807060504030201 00100000"},
        layout_case{"write request",
            drv::encode(drv::write_request{req(drv::request_kind::write, 1, 7, 9), 5, abc}),
            "1f000000 11000000 07000000 09000000 0500000000000000 03000000 616263"},
        layout_case{"volume info request",
            drv::encode(drv::volume_info_request{req(drv::request_kind::volume_info, 2, 1, 0), 3, 2}),
            "18000000 22000000 01000000 00000000 03000000 02 000000"},
        layout_case{"open request",
            drv::encode(drv::create_request{req(drv::request_kind::create, 0, 2, 0), 1, 0x10, 0,
                drv::disposition::open_or_create, u"\\a"}),
            "30000000 04000000 02000000 00000000 01000000 10000000 00000000 03000000"
            "0000000000000000 04000000 5c006100"},
        layout_case{"list request",
            drv::encode(drv::query_request{req(drv::request_kind::query, 0, 3, 0x400), -1}),
            "14000000 05000000 03000000 00040000 ffffffff"},
        layout_case{"delete",
            drv::encode(drv::set_info_request{req(drv::request_kind::set_info, 0, 4, 8), 1, 1}),
            "1c000000 06000000 04000000 08000000 01000000 00000000 01000000"},
        layout_case{"set size",
            drv::encode(drv::set_info_request{req(drv::request_kind::set_info, 0, 4, 8), 4, 0, 0x100000000}),
            "20000000 06000000 04000000 08000000 04000000 00000000 0000000001000000"},
        layout_case{"rename",
            drv::encode(drv::set_info_request{req(drv::request_kind::set_info, 5, 4, 8), 7, 0, 0, 1, 5, 0x21, u"b"}),
            "26000000 56000000 04000000 08000000 07000000 00000000 01 05 0000 21000000 02000000 6200"},
        layout_case{"close", drv::encode_header_only(req(drv::request_kind::close, 0, 9, 0x21)),
            "10000000 08000000 09000000 21000000"},
        layout_case{"drive gone", drv::encode_header_only(req(drv::request_kind::dismount, 0xabc, 9, 0)),
            "10000000 c9ab0000 09000000 00000000"},
        layout_case{"cleanup",
            drv::encode(drv::cleanup_request{req(drv::request_kind::cleanup, 0, 5, 0x21), 1, 0}),
            "14000000 0a000000 05000000 21000000 01 00 0000"},
        layout_case{"cleanup and close",
            drv::encode(drv::cleanup_request{req(drv::request_kind::cleanup, 0, 5, 0x21), 1, 1, 1}),
            "14000000 0a000000 05000000 21000000 01 01 01 00"},
        layout_case{"mount acknowledgement",
            drv::encode(drv::mount_ack{req(drv::request_kind::mount_ack, 4, 6, 77), 1}),
            "18000000 4d000000 06000000 4d000000 01 000000 00000000"},
        layout_case{"read reply (stated size 23 + n)",
            drv::encode(drv::read_reply{rep(drv::request_kind::read, 0x10), abc}),
            "1a000000 00000000 10000000 00000000 03000000 616263 000000"},
        layout_case{"write reply",
            drv::encode(drv::result_reply{rep(drv::request_kind::write, 2), 0x20000}),
            "14000000 01000000 02000000 00000000 00000200"},
        layout_case{"open reply",
            drv::encode(drv::create_reply{rep(drv::request_kind::create, 2), drv::open_status::done, 4, 0, 0x401,
                0x1234, {'A', '.', 'T', 'X', 'T'}, 5, 0x0102, 0x0304, -1}),
            "50000000 04000000 02000000 00000000 00000000 04000000 00 000000 01040000 3412000000000000"
            "412e545854 00000000000000 05000000 0201000000000000 0403000000000000 ffffffffffffffff"},
        layout_case{"list reply",
            drv::encode(drv::query_reply{rep(drv::request_kind::query, 3),
                {drv::dir_entry{{'D'}, 1, 1, 0, 1, 2, 3, u"d"}}}),
            "60000000 05000000 03000000 00000000 01000000 00000000"
            "48000000 44 0000000000000000000000 01000000 01 000000 0000000000000000 00000000 00000000"
            "0100000000000000 0200000000000000 0300000000000000 02000000 6400 0000"},
        layout_case{"rename reply",
            drv::encode(drv::set_info_reply{rep(drv::request_kind::set_info, 4), 0, 0, 0, 3}),
            "18000000 06000000 04000000 00000000 00 00 00 00 03000000"},
        layout_case{"drive gone reply carries the index",
            drv::encode_reply_header_only(rep(drv::request_kind::dismount, 9, 0x12)),
            "10000000 29010000 09000000 00000000"},
        layout_case{"mount record",
            drv::encode(drv::mount_record{5, 1000, 3, 1, u'X', 1, 0, u"QM"}),
            "9c000000 07000000 05000000 e8030000 03000000 01 00 5800 01 00 51004d00"
                // the label's other 124 bytes, then 2 bytes of padding
                + std::string(126 * 2, '0')},
        layout_case{"control reply",
            drv::encode(drv::ctl_reply{drv::request_kind::mount, 1}),
            "14000000 07000000 0000000000000000 01 000000"},
        layout_case{"connection count request", drv::encode_getnconn_request(),
            "10000000 0b000000 0000000000000000"},
        layout_case{"connection count reply",
            drv::encode(drv::getnconn_reply{1, 2, 8}),
            "1c000000 0b000000 0000000000000000 01 000000 02000000 08000000"},
        layout_case{"notify", drv::encode(drv::notify_request{3, 0x401}),
            "18000000 0c000000 0000000000000000 03000000 01040000"},
        layout_case{"write protect", drv::encode(drv::write_protect_request{3, 1}),
            "18000000 0e000000 0000000000000000 03000000 01 000000"},
        layout_case{"control call",
            drv::encode(drv::ctl_call{drv::CTL_GETNCONN, 28, drv::byte_span(abc)}),
            "08200383 03000000 1c000000 616263"},
        layout_case{"control answer", drv::encode(drv::ctl_answer{0, drv::byte_span(abc)}),
            "00000000 03000000 616263"}),
    testsupport::named_by<&layout_case::name>());

TEST(records, mount_record_is_156_bytes_and_round_trips_the_owner)
{
    // The 80-unit label is longer than the record can hold.
    const drv::mount_record m{9, 4242, 17, 1, 0, 0, 1, std::u16string(80, u'L')};
    const byte_vector bytes = drv::encode(m);
    // The record has a fixed size however long the label is.
    ASSERT_EQ(bytes.size(), drv::mount_record_size);
    auto back = drv::decode_mount_record(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sequence, 9u);
    EXPECT_EQ(back->owner_uid, 4242u);
    EXPECT_EQ(back->drive_index, 17u);
    EXPECT_EQ(back->mount, 1);
    EXPECT_EQ(back->connection_flag, 1);
    // The label is cut to 63 units so its NUL still fits.
    EXPECT_EQ(back->label, std::u16string(63, u'L'));
}

TEST(records, requests_round_trip_through_their_decoders)
{
    // A non-ASCII name and the drive index 0xfff must survive encoding and decoding.
    const drv::create_request c{req(drv::request_kind::create, 0xfff, 1, 0), 2, 0, 64, drv::disposition::create_new,
        u"\\dir\\\u00e9"};
    auto c2 = drv::decode_create_request(drv::encode(c));
    ASSERT_TRUE(c2);
    EXPECT_EQ(c2->h.drive_index, 0xfffu);
    // req() leaves generation at 0, and it reads back as 0.
    EXPECT_EQ(c2->h.generation, 0);
    EXPECT_EQ(c2->name, c.name);

    // The generation of the sending volume rides in the kind word's upper half, beside the index.
    drv::request_header g = req(drv::request_kind::close, 0xabc, 9, 17);
    g.generation = 0xfedc;
    const byte_vector close = drv::encode_header_only(g);
    // The kind word is read little-endian: 0xfedc sits in the top 16 bits, index 0xabc is shifted
    // left by four, and the close kind 8 sits in the low four bits.
    EXPECT_EQ(close[4] | close[5] << 8 | close[6] << 16 | close[7] << 24, 0xfedcabc8);
    auto g2 = drv::decode_request_header(close);
    ASSERT_TRUE(g2);
    EXPECT_EQ(g2->kind, drv::request_kind::close);
    EXPECT_EQ(g2->drive_index, 0xabcu);
    EXPECT_EQ(g2->generation, 0xfedc);
    // A generation is the low 16 bits of a sequence: 0x12345678 gives 0x5678.
    EXPECT_EQ(drv::generation_of_sequence(0x12345678), 0x5678);
    // The 64 given as the third number after the header reads back as value24.
    EXPECT_EQ(c2->value24, 64u);
    EXPECT_EQ(c2->disp, drv::disposition::create_new);

    const drv::set_info_request s{req(drv::request_kind::set_info, 1, 2, 3), 7, 0, 0, 1, 1, 44, u"new name"};
    auto s2 = drv::decode_set_info_request(drv::encode(s));
    ASSERT_TRUE(s2);
    EXPECT_EQ(s2->new_name, s.new_name);
    // Both the folder number and the replace flag travel with the new name.
    EXPECT_EQ(s2->target_folder, 44u);
    EXPECT_EQ(s2->replace, 1);

    // A 100000-byte payload at offset 2^40 needs a length beyond 16 bits and an offset beyond 32
    // bits.
    const byte_vector data(100000, 0x5a);
    const drv::write_request w{req(drv::request_kind::write, 0, 5, 6), 1ull << 40, data};
    const byte_vector wire = drv::encode(w);
    auto w2 = drv::decode_write_request(wire);
    ASSERT_TRUE(w2);
    EXPECT_EQ(w2->offset, 1ull << 40);
    // The decoded data span must match the source bytes exactly.
    EXPECT_TRUE(std::equal(w2->data.begin(), w2->data.end(), data.begin(), data.end()));

    // A cleanup carries whether the handle goes with it; one without that byte is a cleanup alone.
    auto cl = drv::decode_cleanup_request(drv::encode(drv::cleanup_request{req(drv::request_kind::cleanup, 0, 4, 5), 1, 1, 1}));
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->close, 1);
    // The same cleanup is cut to the header plus two bytes, with its length byte rewritten to
    // match. The decoder still accepts it and reads close as 0.
    byte_vector bare = drv::encode(drv::cleanup_request{req(drv::request_kind::cleanup, 0, 4, 5), 1, 1, 1});
    bare.resize(drv::request_header_size + 2);
    bare[0] = static_cast<std::uint8_t>(bare.size());
    auto cl2 = drv::decode_cleanup_request(bare);
    ASSERT_TRUE(cl2);
    EXPECT_EQ(cl2->write_side, 1);
    EXPECT_EQ(cl2->close, 0);

    // The ack's handle 99 and its result come back through decode_mount_ack.
    auto ack = drv::decode_mount_ack(drv::encode(drv::mount_ack{req(drv::request_kind::mount_ack, 2, 3, 99), 1}));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->h.handle, 99u);
    EXPECT_EQ(ack->result, 1);
}

TEST(records, replies_round_trip_through_their_decoders)
{
    // The read reply's payload comes back as "abc".
    const byte_vector read_bytes = drv::encode(drv::read_reply{rep(drv::request_kind::read, 8), abc});
    auto read = drv::decode_read_reply(read_bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->h.request_id, 8u);
    EXPECT_EQ(std::string(read->data.begin(), read->data.end()), "abc");

    // Three entries are built with sizes 0, 1000 and 2000; only the second is a folder, and the
    // names run from "entry 0" to "entry 2".
    drv::query_reply q{rep(drv::request_kind::query, 1), {}};
    for (int i = 0; i < 3; ++i)
        q.entries.push_back(drv::dir_entry{{}, 0, static_cast<std::uint8_t>(i == 1), std::uint64_t(i) * 1000,
            i, i, i, u"entry " + std::u16string(1, char16_t(u'0' + i))});
    auto q2 = drv::decode_query_reply(drv::encode(q));
    ASSERT_TRUE(q2);
    ASSERT_EQ(q2->entries.size(), 3u);
    EXPECT_EQ(q2->entries[2].name, u"entry 2");
    EXPECT_EQ(q2->entries[2].size, 2000u);
    EXPECT_EQ(q2->entries[1].is_folder, 1);

    // A set_label result of 1 comes back through the general result decoder.
    auto set_label = drv::decode_result_reply(drv::encode(drv::result_reply{rep(drv::request_kind::set_label, 2), 1}));
    ASSERT_TRUE(set_label);
    EXPECT_EQ(set_label->result, 1u);
    // That decoder refuses a bare header with no result word.
    EXPECT_FALSE(drv::decode_result_reply(drv::encode_reply_header_only(rep(drv::request_kind::close, 1))));
}

TEST(records, volume_information_by_class)
{
    drv::volume_info_reply full{rep(drv::request_kind::volume_info, 1), 1000, 400, 300, 8, 512, 1, {}};
    // Encoded as the full-size class, the reply has volume_info_reply_size bytes. The fourth
    // number, 8, sits at byte 40, bytes_per_sector 512 appears as 00 02 at byte 44, and status 1
    // is at byte 48.
    const byte_vector bytes = drv::encode(full, drv::volume_full_size);
    ASSERT_EQ(bytes.size(), drv::volume_info_reply_size);
    EXPECT_EQ(bytes[40], 8);
    EXPECT_EQ(bytes[44], 0x00);
    EXPECT_EQ(bytes[45], 0x02);
    EXPECT_EQ(bytes[48], 1);
    auto back = drv::decode_volume_info_reply(bytes, drv::volume_full_size);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->total_units, 1000u);
    EXPECT_EQ(back->actual_available_units, 300u);
    EXPECT_EQ(back->bytes_per_sector, 512u);

    // A 20-character label runs over the status byte: the reply is judged by its size instead.
    drv::volume_info_reply label{rep(drv::request_kind::volume_info, 1), 0, 0, 0, 0, 0, 1, u"ABCDEFGHIJKLMNOPQRST"};
    const byte_vector lb = drv::encode(label, drv::volume_label);
    // The reply is 56 bytes plus 40 for the 20 UTF-16 characters.
    ASSERT_EQ(lb.size(), 56u + 40u);
    // Byte 16 holds the label's byte count, 40.
    EXPECT_EQ(lb[16], 40);
    EXPECT_EQ(lb[48], 'O'); // the 15th character sits where the status was
    // The decoder gets the status from the reply's size rather than from byte 48, so it returns 1
    // and the whole label even though byte 48 holds 'O'.
    auto lback = drv::decode_volume_info_reply(lb, drv::volume_label);
    ASSERT_TRUE(lback);
    EXPECT_EQ(lback->status, 1);
    EXPECT_EQ(lback->label, label.label);

    // A missing drive: 56 bytes, status 0.
    drv::volume_info_reply missing{rep(drv::request_kind::volume_info, 1)};
    // A default reply in the label class decodes with status 0.
    auto mback = drv::decode_volume_info_reply(drv::encode(missing, drv::volume_label), drv::volume_label);
    ASSERT_TRUE(mback);
    EXPECT_EQ(mback->status, 0);
}

// Every proper prefix of a valid record is refused by its decoder.
TEST(records, truncated_records_are_refused)
{
    using decoder = std::function<bool(drv::byte_span)>;
    // The name is longer than in the table cases, so prefixes that cut into the name are also
    // tried.
    const byte_vector long_name = drv::encode(drv::create_request{req(drv::request_kind::create, 0, 1, 0), 0, 0, 0,
        drv::disposition::open, u"\\some\\path"});
    drv::query_reply q{rep(drv::request_kind::query, 1), {drv::dir_entry{{}, 0, 0, 0, 0, 0, 0, u"x"}}};
    const struct {
        byte_vector bytes;
        decoder decode;
        std::size_t slack = 0; // trailing bytes a decoder may go without
    } cases[] = {
        {long_name, [](drv::byte_span b) { return bool(drv::decode_create_request(b)); }},
        {drv::encode(drv::write_request{req(drv::request_kind::write, 0, 1, 1), 0, abc}),
            [](drv::byte_span b) { return bool(drv::decode_write_request(b)); }},
        {drv::encode(drv::set_info_request{req(drv::request_kind::set_info, 0, 1, 1), 7, 0, 0, 0, 0, 0, u"nm"}),
            [](drv::byte_span b) { return bool(drv::decode_set_info_request(b)); }},
        {drv::encode(drv::read_reply{rep(drv::request_kind::read, 1), abc}),
            [](drv::byte_span b) { return bool(drv::decode_read_reply(b)); }, drv::read_reply_slack},
        {drv::encode(q), [](drv::byte_span b) { return bool(drv::decode_query_reply(b)); }},
        {drv::encode(drv::create_reply{rep(drv::request_kind::create, 1)}),
            [](drv::byte_span b) { return bool(drv::decode_create_reply(b)); }},
        {drv::encode(drv::mount_record{1, 0, 0, 1, u'X', 0, 0, u""}),
            [](drv::byte_span b) { return bool(drv::decode_mount_record(b)); }},
        {drv::encode(drv::getnconn_reply{1, 0, 8}),
            [](drv::byte_span b) { return bool(drv::decode_getnconn_reply(b)); }},
    };
    for (const auto& c : cases) {
        // Each full record must decode before its prefixes are tried.
        ASSERT_TRUE(c.decode(c.bytes));
        const std::size_t full = c.bytes.size();
        // Prefixes run from 0 to full - slack - 1 bytes. Prefixes missing no more than slack bytes
        // are not tested, which covers drv::read_reply_slack for the read reply.
        for (std::size_t n = 0; n < full - c.slack; ++n)
            EXPECT_FALSE(c.decode(drv::byte_span(c.bytes).first(n))) << "prefix " << n << " of " << full;
    }
}

// A mapped read: the request's trailer names the store the driver holds (an old request has none);
// the reply's extents must add up to its length, and neither decoder takes the other's reply.
TEST(records, mapped_reads_and_releases_round_trip_and_refuse_what_does_not_add_up)
{
    // A plain read request has no trailer and decodes with mapped false.
    drv::read_request plain{req(drv::request_kind::read, 2, 5, 7), 100, 65536};
    auto p = drv::decode_read_request(drv::encode(plain));
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->mapped);
    drv::read_request asked = plain;
    // Setting mapped adds the trailer carrying store, here 0x1122334455667788.
    asked.mapped = true;
    asked.store = 0x1122334455667788;
    auto a = drv::decode_read_request(drv::encode(asked));
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->mapped);
    EXPECT_EQ(a->store, asked.store);
    EXPECT_EQ(a->length, 65536u);

    // The two extents of 100 and 200 bytes add up to the stated length of 300.
    const drv::mapped_read_reply m{rep(drv::request_kind::read, 9), 77, 0xABCDEF0012345678, 300, {{4096, 100}, {0, 200}}};
    const byte_vector bytes = drv::encode(m);
    auto back = drv::decode_mapped_read_reply(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->h.request_id, 9u);
    EXPECT_EQ(back->store, 77u);
    EXPECT_EQ(back->pin, m.pin);
    ASSERT_EQ(back->extents.size(), 2u);
    EXPECT_EQ(back->extents[0].offset, 4096u);
    EXPECT_EQ(back->extents[1].length, 200u);
    // Each decoder refuses the other's reply.
    EXPECT_FALSE(drv::decode_read_reply(bytes));
    EXPECT_FALSE(drv::decode_mapped_read_reply(drv::encode(drv::read_reply{rep(drv::request_kind::read, 1), abc})));
    // Every prefix of the mapped reply is refused; no slack is allowed here.
    for (std::size_t n = 0; n < bytes.size(); ++n)
        EXPECT_FALSE(drv::decode_mapped_read_reply(drv::byte_span(bytes).first(n))) << "prefix " << n;
    struct bad_case {
        const char* what;
        drv::mapped_read_reply reply;
    } bad[] = {
        {"extents short of the length", {rep(drv::request_kind::read, 1), 1, 1, 301, {{0, 300}}}},
        {"extents past the length", {rep(drv::request_kind::read, 1), 1, 1, 299, {{0, 300}}}},
        {"an empty extent", {rep(drv::request_kind::read, 1), 1, 1, 300, {{0, 300}, {500, 0}}}},
        {"an offset that wraps", {rep(drv::request_kind::read, 1), 1, 1, 300, {{~std::uint64_t{0} - 10, 300}}}},
        {"another kind", {rep(drv::request_kind::write, 1), 1, 1, 300, {{0, 300}}}},
    };
    // The bad cases are: length 301 against 300 bytes of extents, 299 against 300, a zero-length
    // extent even though the sum matches, an offset of 2^64 - 11 that wraps when 300 is added, and
    // a reply of the write kind.
    for (const auto& c : bad)
        EXPECT_FALSE(drv::decode_mapped_read_reply(drv::encode(c.reply))) << c.what;
    drv::mapped_read_reply many{rep(drv::request_kind::read, 1), 1, 1, 0, {}};
    // Builds max_reply_extents + 1 one-byte extents, 8192 apart, with length kept equal to their
    // count, so only the count is wrong.
    for (std::size_t i = 0; i <= drv::max_reply_extents; ++i) {
        many.extents.push_back({i * 8192, 1});
        ++many.length;
    }
    EXPECT_FALSE(drv::decode_mapped_read_reply(drv::encode(many))) << "more extents than a read can have";

    // The pins include an all-ones value, which must round trip.
    const drv::release_request r{req(drv::request_kind::release, 3, 0, 0), {1, 2, 0xFFFFFFFFFFFFFFFF}};
    const byte_vector release = drv::encode(r);
    auto rb = drv::decode_release_request(release);
    ASSERT_TRUE(rb);
    EXPECT_EQ(rb->h.drive_index, 3u);
    EXPECT_EQ(rb->pins, r.pins);
    // A release request one byte short is refused.
    EXPECT_FALSE(drv::decode_release_request(drv::byte_span(release).first(release.size() - 1)));
    drv::release_request too_many{req(drv::request_kind::release, 3, 0, 0), {}};
    // One pin more than max_released_pins is refused.
    too_many.pins.assign(drv::max_released_pins + 1, 5);
    EXPECT_FALSE(drv::decode_release_request(drv::encode(too_many)));
}

TEST(records, inconsistent_lengths_are_refused)
{
    // A name length past the message, an odd name length, a read count past the data.
    byte_vector open = drv::encode(drv::create_request{req(drv::request_kind::create, 0, 1, 0), 0, 0, 0,
        drv::disposition::open, u"\\a"});
    // Byte 40 is the low byte of the name length, 4 for "\a". A value of 6 claims more bytes than
    // follow, and 3 is odd.
    open[40] = 6;
    EXPECT_FALSE(drv::decode_create_request(open));
    open[40] = 3;
    EXPECT_FALSE(drv::decode_create_request(open));

    byte_vector read = drv::encode(drv::read_reply{rep(drv::request_kind::read, 1), abc});
    read[16] = 7; // 20 + 7 > 26 bytes received
    EXPECT_FALSE(drv::decode_read_reply(read));

    // A list entry whose name runs past its record, and a count the message cannot hold.
    drv::query_reply q{rep(drv::request_kind::query, 1), {drv::dir_entry{{}, 0, 0, 0, 0, 0, 0, u"ab"}}};
    byte_vector list = drv::encode(q);
    // Byte 24 + 64 is the entry's name length, 4 for "ab"; a value of 8 runs past the entry.
    list[24 + 64] = 8;
    EXPECT_FALSE(drv::decode_query_reply(list));
    list = drv::encode(q);
    // Byte 16 is the entry count; 2 is set where only one entry's bytes came.
    list[16] = 2;
    EXPECT_FALSE(drv::decode_query_reply(list));

    // A listing the service could not make: one reply, no entries, never read as an empty folder
    // nor as the first of a series; "failed" with entries, or another word there, is no reply.
    drv::query_reply failed{rep(drv::request_kind::query, 4), {drv::dir_entry{{}, 0, 0, 0, 0, 0, 0, u"x"}}};
    failed.failed = true;
    // Even with a bound of 4096, a failed listing produces a single reply and drops its entry.
    const auto failed_pages = drv::encode_series(failed, 4096);
    ASSERT_EQ(failed_pages.size(), 1u);
    EXPECT_FALSE(drv::query_reply_continues(failed_pages[0]));
    auto failed_back = drv::decode_query_reply(failed_pages[0]);
    ASSERT_TRUE(failed_back);
    EXPECT_TRUE(failed_back->failed);
    EXPECT_TRUE(failed_back->entries.empty());
    // An empty listing that did not fail decodes with failed false, so the two cases stay
    // distinct.
    EXPECT_FALSE(drv::decode_query_reply(drv::encode(drv::query_reply{rep(drv::request_kind::query, 4), {}}))->failed);
    list = drv::encode(q);
    // Byte 20 is the head's reserved word, as the series test shows. With an entry still present,
    // both 2 and 3 are refused.
    list[20] = 2;
    EXPECT_FALSE(drv::decode_query_reply(list));
    list[20] = 3;
    EXPECT_FALSE(drv::decode_query_reply(list));

    // A control call whose stated input length differs from what came.
    byte_vector call = drv::encode(drv::ctl_call{drv::CTL_REPLY, 0, drv::byte_span(abc)});
    // Byte 4 is the stated input length: 4 is set against the 3 bytes received.
    call[4] = 4;
    EXPECT_FALSE(drv::decode_ctl_call(call));

    // A request of another kind than the decoder's.
    EXPECT_FALSE(drv::decode_read_request(drv::encode(drv::query_request{req(drv::request_kind::query, 0, 1, 0), 0})));
    // A disposition beyond 5.
    byte_vector disp = drv::encode(drv::create_request{req(drv::request_kind::create, 0, 1, 0), 0, 0, 0,
        drv::disposition::open, u"\\a"});
    // Byte 28 holds the disposition word.
    disp[28] = 6;
    EXPECT_FALSE(drv::decode_create_request(disp));
}

TEST(records, filetime_conversion)
{
    // FILETIME counts 100-ns units from 1601, so Unix time 0 is 116444736000000000. A Unix time of
    // -1 passes through as -1.
    EXPECT_EQ(drv::time64_to_filetime(0), 116444736000000000LL);
    EXPECT_EQ(drv::time64_to_filetime(-1), -1);
    // 15 units past the Unix epoch are 1500 ns.
    EXPECT_EQ(drv::filetime_to_unix_ns(116444736000000000LL + 15), 1500);
    // A FILETIME of -1 yields no value on the way back.
    EXPECT_FALSE(drv::filetime_to_unix_ns(-1));
    // A whole-second time converts to FILETIME and back to the same instant in nanoseconds.
    EXPECT_EQ(drv::filetime_to_unix_ns(drv::time64_to_filetime(1700000000)), 1700000000LL * 1000000000LL);
}

// A listing cut into a series: each reply within the bound, every reply but the last says more
// follow, and the replies together hold every entry in order.
TEST(records, a_large_listing_goes_as_a_series_of_replies)
{
    // Entry i has size i and a name made of name_length 'n's plus one letter from A to Z.
    auto listing = [](std::size_t count, std::size_t name_length) {
        drv::query_reply q{rep(drv::request_kind::query, 6), {}};
        for (std::size_t i = 0; i < count; ++i)
            q.entries.push_back(drv::dir_entry{{}, 0, 0, i, 0, 0, 0,
                std::u16string(name_length, u'n') + std::u16string(1, char16_t(u'A' + i % 26))});
        return q;
    };
    struct series_case {
        const char* what;
        std::size_t entries;
        std::size_t name_length; // each entry takes 70 + 2 * (name_length + 1) bytes
        std::size_t max_bytes;
        std::size_t replies;
    };
    // With name_length 14, each entry takes 70 + 2 * 15 = 100 bytes after a 24-byte head. A bound
    // of 324 holds all three entries, 323 forces a second reply, and 274 holds two per reply, so
    // five entries take three replies. With name_length 200, each entry takes 472 bytes and goes
    // alone under a bound of 100.
    const series_case cases[] = {
        {"empty", 0, 1, 1000, 1},
        {"fits exactly", 3, 14, 24 + 3 * 100, 1},
        {"one byte short", 3, 14, 24 + 3 * 100 - 1, 2},
        {"two per reply", 5, 14, 24 + 2 * 100 + 50, 3},
        {"an entry larger than the bound goes alone", 2, 200, 100, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const drv::query_reply q = listing(c.entries, c.name_length);
        const auto pages = drv::encode_series(q, c.max_bytes);
        ASSERT_EQ(pages.size(), c.replies);
        std::vector<drv::dir_entry> joined;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            // Only cases whose entries fit are checked against the bound; the 472-byte entries
            // necessarily exceed 100.
            if (c.name_length < 100) {
                EXPECT_LE(pages[i].size(), c.max_bytes);
            }
            // Every reply except the last must report that more follow, both through
            // query_reply_continues and through byte 20.
            const bool last = i + 1 == pages.size();
            EXPECT_EQ(drv::query_reply_continues(pages[i]), !last);
            EXPECT_EQ(pages[i][20], last ? 0 : 1) << "the flag sits in the head's reserved word";
            auto decoded = drv::decode_query_reply(pages[i]);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->h.request_id, 6u);
            EXPECT_EQ(decoded->more, !last);
            // Entries from all replies are joined so they can be compared with the source in
            // order.
            joined.insert(joined.end(), decoded->entries.begin(), decoded->entries.end());
        }
        ASSERT_EQ(joined.size(), q.entries.size());
        for (std::size_t i = 0; i < joined.size(); ++i) {
            EXPECT_EQ(joined[i].name, q.entries[i].name);
            EXPECT_EQ(joined[i].size, q.entries[i].size);
        }
    }
    // A single reply keeps its reserved word clear; other kinds never continue.
    EXPECT_EQ(drv::encode(listing(2, 3))[20], 0);
    // The 20-byte write reply has no byte 20 and does not read as continuing.
    EXPECT_FALSE(drv::query_reply_continues(drv::encode(drv::result_reply{rep(drv::request_kind::write, 6), 1})));
    // Twenty bytes of 0xff end just before byte 20, so they read as not continuing.
    EXPECT_FALSE(drv::query_reply_continues(byte_vector(20, 0xff)));
}

} // namespace

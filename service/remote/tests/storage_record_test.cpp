// The hosted storage service's records: the header's byte layout, and replies decoded only as far
// as the bytes received back them (counts, lengths, NUL-terminated fields, the space text).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bytes.hpp"
#include "service/remote/storage_auth.hpp"
#include "service/remote/storage_record.hpp"

namespace {

using bytes_t = std::vector<std::uint8_t>;

// Builds a share list as the service sends it: a big-endian count, then the encoded records. The
// count is written as given, not taken from the records, so a test can make it disagree with them.
bytes_t share_list(std::uint32_t count, const std::vector<storage::share_record>& shares) {
    platform::byte_writer w;
    w.u32_be(count);
    for (const auto& s : shares) w.bytes(*storage::encode_share(s));
    return w.take();
}

bytes_t text_bytes(const std::string& s) { return bytes_t(s.begin(), s.end()); }

// The header is 320 bytes. The token field runs to byte 52, with the 41-byte token padded by
// zeros. The command follows big-endian at 52, then a fixed 11-byte text at 56 and zeros up to
// 184. The 128-byte argument field ends at 312, followed by four zero bytes and the data length
// big-endian at 316.
TEST(StorageHeader, RequestLayout) {
    storage::header h;
    h.token = std::string(41, 't');
    h.command = 0x01020380;
    h.argument = "share";
    h.data_length = 0x11223344;
    const auto bytes = storage::encode_header(h);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 320u);
    const auto& b = *bytes;
    EXPECT_EQ(std::string(b.begin(), b.begin() + 41), h.token);
    for (std::size_t i = 41; i < 52; ++i) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(bytes_t(b.begin() + 52, b.begin() + 56), (bytes_t{1, 2, 3, 0x80}));
    EXPECT_EQ(std::string(b.begin() + 56, b.begin() + 67), std::string("VU-Rerorav\0", 11));
    for (std::size_t i = 67; i < 184; ++i) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(std::string(b.begin() + 184, b.begin() + 189), "share");
    for (std::size_t i = 189; i < 312; ++i) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(bytes_t(b.begin() + 312, b.begin() + 316), (bytes_t{0, 0, 0, 0}));
    EXPECT_EQ(bytes_t(b.begin() + 316, b.end()), (bytes_t{0x11, 0x22, 0x33, 0x44}));

    const auto back = storage::decode_header(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->token, h.token);
    EXPECT_EQ(back->command, h.command);
    EXPECT_EQ(back->argument, h.argument);
    EXPECT_EQ(back->data_length, h.data_length);
}

// The argument field holds 128 bytes, so 127 characters plus the NUL fit and 128 do not. An
// embedded NUL is refused, and a token may not exceed 41 characters even though its field is 52.
TEST(StorageHeader, TextsMustFitTheirFields) {
    struct fit_case {
        const char* what;
        std::string token;
        std::string argument;
        bool fits;
    };
    const fit_case cases[] = {
        {"empty argument", std::string(41, 't'), "", true},
        {"127-character argument", std::string(41, 't'), std::string(127, 'a'), true},
        {"128-character argument", std::string(41, 't'), std::string(128, 'a'), false},
        {"argument holding a NUL", std::string(41, 't'), std::string("a\0b", 3), false},
        {"token longer than 41", std::string(42, 't'), "", false},
    };
    for (const auto& c : cases) {
        storage::header h;
        h.token = c.token;
        h.argument = c.argument;
        EXPECT_EQ(storage::encode_header(h).has_value(), c.fits) << c.what;
    }
}

TEST(StorageHeader, ReplyMustBeWholeAndItsTextsStayInTheirFields) {
    storage::header h;
    h.result = storage::result_success;
    auto bytes = *storage::encode_header(h);
    // One byte short of 320 does not decode.
    EXPECT_FALSE(storage::decode_header(bytes_t(bytes.begin(), bytes.end() - 1)));
    // A peer's token and argument fields without a NUL are read to their field's end, no further.
    std::fill(bytes.begin(), bytes.begin() + 52, 'k');
    std::fill(bytes.begin() + 184, bytes.begin() + 312, 'a');
    const auto back = storage::decode_header(bytes);
    ASSERT_TRUE(back);
    // All 52 bytes of the field come back as the token, more than encode_header accepts.
    EXPECT_EQ(back->token, std::string(52, 'k'));
    EXPECT_EQ(back->argument, std::string(128, 'a'));
    EXPECT_EQ(back->result, storage::result_success);
}

TEST(StorageShareList, DecodesOnlyWhatTheBytesHold) {
    const storage::share_record docs{"docs", "dav1.example", "store1"};
    // The name has 31 characters, which fills its 32-byte field once the NUL is added.
    const storage::share_record full{std::string(31, 'n'), std::string(127, 'h'), std::string(127, 's')};
    bytes_t unterminated = share_list(1, {docs});
    std::fill(unterminated.begin() + 4, unterminated.begin() + 36, 'x');  // a name with no NUL in 32 bytes
    // Dropping the last byte leaves the single record incomplete.
    bytes_t cut = share_list(1, {docs});
    cut.pop_back();
    bytes_t trailing = share_list(1, {docs});
    trailing.push_back(7);

    struct list_case {
        const char* what;
        bytes_t data;
        storage::share_list_status status;
        std::size_t shares;
    };
    // Bytes after the last counted record are ignored. Any fault in the count or the records fails
    // the whole list with no shares, even when a first record is whole.
    const list_case cases[] = {
        {"no data", {}, storage::share_list_status::no_data, 0},
        {"count of zero", share_list(0, {}), storage::share_list_status::empty, 0},
        {"two shares", share_list(2, {docs, full}), storage::share_list_status::ok, 2},
        {"bytes after the records", trailing, storage::share_list_status::ok, 1},
        {"count above the records", share_list(2, {docs}), storage::share_list_status::malformed, 0},
        {"huge count", share_list(0xFFFFFFFF, {docs}), storage::share_list_status::malformed, 0},
        {"short count", {0, 0, 1}, storage::share_list_status::malformed, 0},
        {"record cut short", cut, storage::share_list_status::malformed, 0},
        {"field without NUL", unterminated, storage::share_list_status::malformed, 0},
    };
    for (const auto& c : cases) {
        const auto r = storage::decode_share_list(c.data);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.shares.size(), c.shares) << c.what;
    }
    const auto two = storage::decode_share_list(share_list(2, {docs, full}));
    ASSERT_EQ(two.shares.size(), 2u);
    EXPECT_EQ(two.shares[0].name, "docs");
    EXPECT_EQ(two.shares[0].webdav_host, "dav1.example");
    EXPECT_EQ(two.shares[0].storage_server, "store1");
    EXPECT_EQ(two.shares[1].name, full.name);
    EXPECT_EQ(two.shares[1].storage_server, full.storage_server);
    // Texts that leave no room for their NUL are not sent.
    EXPECT_FALSE(storage::encode_share({std::string(32, 'n'), "h", "s"}));
}

TEST(StorageSpace, ReadsTotalAndUsed) {
    // A reply padded with NULs to 255 bytes is still read, with the first NUL ending the text. One
    // more byte makes it too long.
    std::string padded = std::string("7\x1b") + "3";
    padded.resize(255, '\0');
    struct space_case {
        const char* what;
        std::string text;
        bool ok;
        std::uint64_t total;
        std::uint64_t used;
    };
    // The text is the total and the used figure in decimal, joined by one ESC. Each figure must be
    // non-empty, contain digits only and fit in 64 bits, so UINT64_MAX + 1 fails.
    const space_case cases[] = {
        {"plain", "1099511627776\x1b" "52428800", true, 1099511627776ull, 52428800},
        {"ended by a NUL", std::string("10\x1b" "4\0junk", 9), true, 10, 4},
        {"255 bytes", padded, true, 7, 3},
        {"largest figures", "18446744073709551615\x1b" "18446744073709551615", true, UINT64_MAX, UINT64_MAX},
        {"256 bytes", padded + '\0', false, 0, 0},
        {"no ESC", "1099511627776 52428800", false, 0, 0},
        {"figure too large", "18446744073709551616\x1b" "1", false, 0, 0},
        {"empty used", "10\x1b", false, 0, 0},
        {"empty total", "\x1b" "10", false, 0, 0},
        {"sign", "+10\x1b" "1", false, 0, 0},
        {"trailing text", "10\x1b" "1 bytes", false, 0, 0},
        {"second ESC", "10\x1b" "1\x1b" "2", false, 0, 0},
        {"empty", "", false, 0, 0},
    };
    for (const auto& c : cases) {
        const auto r = storage::decode_space(text_bytes(c.text));
        ASSERT_EQ(r.has_value(), c.ok) << c.what;
        if (!r) continue;
        EXPECT_EQ(r->total, c.total) << c.what;
        EXPECT_EQ(r->used, c.used) << c.what;
    }
}

TEST(StorageAuth, StampShapeAndWhatItDependsOn) {
    // Fixed inputs, so the stamp can be compared between calls. The fourth and fifth arguments
    // show up in the token as ten zero-padded digits each.
    const auto s = storage::make_stamp("share@acct", "secret", 1797076800, 42, 4000000000u);
    ASSERT_EQ(s.token.size(), 41u);
    const std::string t = s.token;
    // The token is 8 digits, a dash, 10 lowercase hex digits, a dash, then the fourth and fifth
    // arguments as 10 digits each with a dash between, 41 characters in all.
    for (std::size_t i : {8u, 19u, 30u}) EXPECT_EQ(t[i], '-') << t;
    EXPECT_EQ(t.substr(20, 10), "0000000042");
    EXPECT_EQ(t.substr(31, 10), "4000000000");
    EXPECT_EQ(t.find_first_not_of("0123456789", 0), 8u) << t;
    EXPECT_EQ(t.substr(9, 10).find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    // The payload is the account, ESC, 32 lowercase hex digits, ESC and the time in decimal. Here
    // 11 is the length of "share@acct" plus its ESC.
    EXPECT_EQ(s.payload, "share@acct\x1b" + s.payload.substr(11, 32) + "\x1b" "1797076800");
    EXPECT_EQ(s.payload.substr(11, 32).find_first_not_of("0123456789abcdef"), std::string::npos);

    // The same inputs give the same payload. A different password or fourth argument changes the
    // token, and a different time changes the payload.
    EXPECT_EQ(storage::make_stamp("share@acct", "secret", 1797076800, 42, 4000000000u).payload, s.payload);
    EXPECT_NE(storage::make_stamp("share@acct", "Secret", 1797076800, 42, 4000000000u).token, s.token);
    EXPECT_NE(storage::make_stamp("share@acct", "secret", 1797076801, 42, 4000000000u).payload, s.payload);
    EXPECT_NE(storage::make_stamp("share@acct", "secret", 1797076800, 43, 4000000000u).token, s.token);
    // The password itself never travels.
    EXPECT_EQ(s.payload.find("secret"), std::string::npos);
    // fresh_stamp supplies its own varying inputs, so two calls in a row give different tokens.
    EXPECT_NE(storage::fresh_stamp("u", "p").token, storage::fresh_stamp("u", "p").token);
}

TEST(StorageAuth, DigestAndAuthorizationValue) {
    EXPECT_EQ(storage::md5_hex("secret"), "5eb65d433a752f20d1da4eb86c784c8a");
    EXPECT_EQ(storage::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    // Base64 of "u@a:5eb65d433a752f20d1da4eb86c784c8a".
    EXPECT_EQ(storage::authorization_value("u@a", "secret"),
              "Basic dUBhOjVlYmUyMjk0ZWNkMGUwZjA4ZWFiNzY5MGQyYTZlZTY5");
}

}  // namespace

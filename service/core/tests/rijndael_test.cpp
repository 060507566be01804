/*
 * Checks the Rijndael class against published known answers and against its own result codes. Each
 * test builds a fresh object and calls init with a mode, a direction, a key, a key kind and
 * sometimes a vector. Only after that does it call blockEncrypt, blockDecrypt, padEncrypt or
 * padDecrypt. The block calls return the bits they processed, and the pad calls return the bytes
 * they wrote or one of the class's result codes. The keys, plaintext and vector are built once at
 * namespace scope from hex text, and the tests share them.
 */
#include "service/core/rijndael.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Reads the text two characters at a time as base-16 pairs, so "0a1" gives {0x0a} and a trailing
// odd character is dropped. A pair that is not hex makes std::stoi throw, which fails the test.
bytes hex(std::string_view text)
{
    bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// The three FIPS cases pass this one 32-byte key with kinds 0, 1 and 2, so init is expected to
// accept a key longer than its kind needs.
const bytes fips_key_256 = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const bytes nist_key_128 = hex("2b7e151628aed2a6abf7158809cf4f3c");
const bytes nist_key_192 = hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
const bytes nist_key_256 = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const bytes nist_plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                             "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
// Both the CBC cases and the one-bit feedback cases point at this vector.
const Rijndael::vector_bytes nist_vector = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// One row of the block table. The vector is null for ECB rows, and rounds is what rounds() must
// report after init.
struct known_answer {
    const char* name;
    int mode;
    bytes key;
    // In every row, kinds 0, 1 and 2 go with 10, 12 and 14 rounds.
    int key_kind;
    const Rijndael::vector_bytes* vector;
    bytes plain;
    bytes cipher;
    int rounds;
};

// The AES192 and AES256 rows take only the first 16 bytes of nist_plain, so their answers are one
// block long.
std::vector<known_answer> block_answers()
{
    const bytes fips_plain = hex("00112233445566778899aabbccddeeff");
    return {
        {"FIPS-197 C.1", Rijndael::ecb, fips_key_256, 0, nullptr, fips_plain, hex("69c4e0d86a7b0430d8cdb78070b4c55a"), 10},
        {"FIPS-197 C.2", Rijndael::ecb, fips_key_256, 1, nullptr, fips_plain, hex("dda97ca4864cdfe06eaf70a0ec0d7191"), 12},
        {"FIPS-197 C.3", Rijndael::ecb, fips_key_256, 2, nullptr, fips_plain, hex("8ea2b7ca516745bfeafc49904b496089"), 14},
        {"SP 800-38A ECB-AES128", Rijndael::ecb, nist_key_128, 0, nullptr, nist_plain,
         hex("3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
             "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"),
         10},
        {"SP 800-38A ECB-AES192", Rijndael::ecb, nist_key_192, 1, nullptr, bytes(nist_plain.begin(), nist_plain.begin() + 16),
         hex("bd334f1d6e45f25ff712a214571fa5cc"), 12},
        {"SP 800-38A ECB-AES256", Rijndael::ecb, nist_key_256, 2, nullptr, bytes(nist_plain.begin(), nist_plain.begin() + 16),
         hex("f3eed1bdb5d2a03c064b5a7e3db181f8"), 14},
        {"SP 800-38A CBC-AES128", Rijndael::cbc, nist_key_128, 0, &nist_vector, nist_plain,
         hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
             "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"),
         10},
        {"SP 800-38A CBC-AES192", Rijndael::cbc, nist_key_192, 1, &nist_vector,
         bytes(nist_plain.begin(), nist_plain.begin() + 16), hex("4f021db243bc633d7178183a9fa071e8"), 12},
        {"SP 800-38A CBC-AES256", Rijndael::cbc, nist_key_256, 2, &nist_vector,
         bytes(nist_plain.begin(), nist_plain.begin() + 16), hex("f58c4c04d6e5f1ba779eabfb5f7bfbd6"), 14},
    };
}

// Each row is run in both directions on separate objects, so the decrypt check does not depend on
// any state left by encryption.
TEST(Rijndael, BlockModesMatchThePublishedKnownAnswers)
{
    for (const auto& t : block_answers()) {
        SCOPED_TRACE(t.name);
        // Block calls measure length in bits, so 64 plaintext bytes give 512. A full success
        // returns this same number.
        const int bits = static_cast<int>(t.plain.size() * 8);

        Rijndael enc;
        ASSERT_EQ(enc.init(t.mode, Rijndael::encrypt, t.key, t.key_kind, t.vector), 0);
        EXPECT_EQ(enc.rounds(), t.rounds);
        bytes out(t.plain.size());
        EXPECT_EQ(enc.blockEncrypt(t.plain, bits, out), bits);
        EXPECT_EQ(out, t.cipher);

        Rijndael dec;
        ASSERT_EQ(dec.init(t.mode, Rijndael::decrypt, t.key, t.key_kind, t.vector), 0);
        bytes back(t.cipher.size());
        EXPECT_EQ(dec.blockDecrypt(t.cipher, bits, back), bits);
        EXPECT_EQ(back, t.plain);
    }
}

// The published one-bit feedback vectors are 16 bits long; feedback is a stream, so the first 16
// bits of a block that starts with them must match, and the block must come back whole.
TEST(Rijndael, OneBitFeedbackMatchesThePublishedKnownAnswers)
{
    struct answer {
        bytes key;
        int key_kind;
        bytes first_cipher_bits;
    };
    const answer answers[] = {
        {nist_key_128, 0, hex("68b3")},
        {nist_key_192, 1, hex("9359")},
        {nist_key_256, 2, hex("9029")},
    };
    // The first two bytes equal the first two of nist_plain, and the other fourteen are filler.
    // Only the first 16 cipher bits are compared with the published answer.
    bytes plain(16, 0x5a);
    plain[0] = 0x6b;
    plain[1] = 0xc1;
    for (const auto& a : answers) {
        SCOPED_TRACE(a.key_kind);
        Rijndael enc;
        ASSERT_EQ(enc.init(Rijndael::cfb1, Rijndael::encrypt, a.key, a.key_kind, &nist_vector), 0);
        bytes cipher(16);
        ASSERT_EQ(enc.blockEncrypt(plain, 128, cipher), 128);
        // Only the first two cipher bytes are checked. The full 16-byte cipher is then used to
        // decrypt.
        EXPECT_EQ(bytes(cipher.begin(), cipher.begin() + 2), a.first_cipher_bits);

        // Deciphering runs on the encrypting schedule: an object of either direction does it.
        for (int direction : {Rijndael::encrypt, Rijndael::decrypt}) {
            Rijndael dec;
            ASSERT_EQ(dec.init(Rijndael::cfb1, direction, a.key, a.key_kind, &nist_vector), 0);
            bytes back(16);
            EXPECT_EQ(dec.blockDecrypt(cipher, 128, back), 128);
            EXPECT_EQ(back, plain);
        }
    }
}

// The cbc and cfb1 loop encrypts the same block twice on one object. Equal outputs show that each
// call restarts from the vector given at init and carries no chain state into the next call.
TEST(Rijndael, EachCallChainsFromTheObjectsVector)
{
    for (int mode : {Rijndael::cbc, Rijndael::cfb1}) {
        Rijndael enc;
        ASSERT_EQ(enc.init(mode, Rijndael::encrypt, nist_key_128, 0, &nist_vector), 0);
        bytes first(16), second(16);
        enc.blockEncrypt(std::span(nist_plain).first(16), 128, first);
        enc.blockEncrypt(std::span(nist_plain).first(16), 128, second);
        EXPECT_EQ(first, second) << mode;
    }
    // Without a vector the chain starts from zeros: CBC of one block is then ECB.
    Rijndael cbc, ecb;
    // Here init is called without a vector argument.
    ASSERT_EQ(cbc.init(Rijndael::cbc, Rijndael::encrypt, nist_key_128, 0), 0);
    ASSERT_EQ(ecb.init(Rijndael::ecb, Rijndael::encrypt, nist_key_128, 0), 0);
    bytes a(16), b(16);
    cbc.blockEncrypt(std::span(nist_plain).first(16), 128, a);
    ecb.blockEncrypt(std::span(nist_plain).first(16), 128, b);
    EXPECT_EQ(a, b);
}

// The cases follow one rule: processed bits are rounded down to whole 128-bit blocks. For example,
// 200 gives 128. A count below one block gives 0, and so does zero or a negative count. A count
// that needs more bytes than the input or output holds also gives 0.
TEST(Rijndael, BlockLengthsTakeWholeBlocksOnly)
{
    Rijndael enc;
    ASSERT_EQ(enc.init(Rijndael::ecb, Rijndael::encrypt, nist_key_128, 0), 0);
    struct length_case {
        std::size_t input_bytes;
        int bits;
        std::size_t output_bytes;
        int processed;
    };
    const length_case cases[] = {
        {64, 512, 64, 512},
        {64, 200, 64, 128}, // the bits past the last whole block are ignored
        {64, 127, 64, 0},
        {64, 0, 64, 0},
        {64, -128, 64, 0},
        {16, 256, 32, 0}, // more bits than the input holds
        {32, 256, 16, 0}, // an output too short for the blocks
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        // The output is pre-filled with 0xee so that any byte the call does not touch can be
        // detected.
        bytes out(c.output_bytes, 0xee);
        EXPECT_EQ(enc.blockEncrypt(std::span(nist_plain).first(c.input_bytes), c.bits, out), c.processed);
        // Only the 200-bit case processes 128 bits into a 64-byte output. It checks that bytes 16
        // to 63 still hold the fill.
        if (c.processed == 128) {
            EXPECT_EQ(bytes(out.begin() + 16, out.end()), bytes(48, 0xee)) << "nothing past the blocks is written";
        }
    }
    bytes out(16);
    // An empty input with a one-block bit count gives 0.
    EXPECT_EQ(enc.blockEncrypt({}, 128, out), 0);
}

TEST(Rijndael, PaddingFillsToTheNextBlockAndComesBack)
{
    for (int mode : {Rijndael::ecb, Rijndael::cbc}) {
        Rijndael enc, dec;
        ASSERT_EQ(enc.init(mode, Rijndael::encrypt, nist_key_128, 0, &nist_vector), 0);
        ASSERT_EQ(dec.init(mode, Rijndael::decrypt, nist_key_128, 0, &nist_vector), 0);
        // These lengths cover the cases just below, at and just above a block boundary. The
        // longest, 63, pads to 64 bytes, which fits in the 80-byte buffers.
        for (std::size_t length : {1u, 15u, 16u, 17u, 32u, 63u}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " length " << length);
            bytes cipher(80);
            const int written = enc.padEncrypt(std::span(nist_plain).first(length), cipher);
            // The padded size is always the next whole block above the length: 1 and 15 give 16,
            // 16 and 17 give 32, 32 and 63 give 64.
            EXPECT_EQ(written, static_cast<int>((length / 16 + 1) * 16));
            // std::max keeps a negative result from becoming a huge resize before the assertions
            // report it.
            cipher.resize(static_cast<std::size_t>(std::max(written, 0)));
            bytes back(80);
            // padDecrypt returns the unpadded length, so only that many bytes of back are
            // compared.
            ASSERT_EQ(dec.padDecrypt(cipher, back), static_cast<int>(length));
            EXPECT_EQ(bytes(back.begin(), back.begin() + static_cast<long>(length)),
                      bytes(nist_plain.begin(), nist_plain.begin() + static_cast<long>(length)));
        }
    }
    // A whole block gains a block of sixteen 16s, so its first block is plain ECB.
    Rijndael enc;
    ASSERT_EQ(enc.init(Rijndael::ecb, Rijndael::encrypt, nist_key_128, 0), 0);
    bytes cipher(32);
    ASSERT_EQ(enc.padEncrypt(std::span(nist_plain).first(16), cipher), 32);
    // This is the first block of the published ECB-AES128 answer.
    EXPECT_EQ(bytes(cipher.begin(), cipher.begin() + 16), hex("3ad77bb40d7a3660a89ecaf32466ef97"));
    // Encrypting sixteen 16s on their own gives what the second padded block must equal.
    bytes pad_block(16, 16), expected(16);
    ASSERT_EQ(enc.blockEncrypt(pad_block, 128, expected), 128);
    EXPECT_EQ(bytes(cipher.begin() + 16, cipher.end()), expected);
}

TEST(Rijndael, ResultCodes)
{
    const std::span<const uint8_t> key = nist_key_128;
    Rijndael r;
    // A mode outside the accepted values is rejected whether it is too large (3) or negative (-1).
    EXPECT_EQ(r.init(3, Rijndael::encrypt, key, 0), Rijndael::bad_mode);
    EXPECT_EQ(r.init(-1, Rijndael::encrypt, key, 0), Rijndael::bad_mode);
    EXPECT_EQ(r.init(Rijndael::ecb, 2, key, 0), Rijndael::bad_direction);
    EXPECT_EQ(r.init(Rijndael::ecb, Rijndael::encrypt, key, 3), Rijndael::bad_key_length);
    EXPECT_EQ(r.init(Rijndael::ecb, Rijndael::encrypt, key, -1), Rijndael::bad_key_length);
    EXPECT_EQ(r.init(Rijndael::ecb, Rijndael::encrypt, {}, 0), Rijndael::bad_key);
    // The key length must fit the key kind. A 16-byte key with kind 1 fails with bad_key, not
    // bad_key_length.
    EXPECT_EQ(r.init(Rijndael::ecb, Rijndael::encrypt, key, 1), Rijndael::bad_key) << "16 bytes are no 24-byte key";

    bytes block(16), out(32);
    // A failed init leaves the object unusable, even after an earlier good one.
    Rijndael used;
    ASSERT_EQ(used.init(Rijndael::ecb, Rijndael::encrypt, key, 0), 0);
    EXPECT_EQ(used.init(Rijndael::ecb, 7, key, 0), Rijndael::bad_direction);
    Rijndael fresh;
    // A fresh object and an object whose last init failed must both refuse all four operations.
    for (Rijndael* unusable : {&used, &fresh}) {
        EXPECT_EQ(unusable->blockEncrypt(block, 128, out), Rijndael::not_initialised);
        EXPECT_EQ(unusable->blockDecrypt(block, 128, out), Rijndael::not_initialised);
        EXPECT_EQ(unusable->padEncrypt(block, out), Rijndael::not_initialised);
        EXPECT_EQ(unusable->padDecrypt(block, out), Rijndael::not_initialised);
    }

    Rijndael enc, dec;
    ASSERT_EQ(enc.init(Rijndael::cbc, Rijndael::encrypt, key, 0), 0);
    ASSERT_EQ(dec.init(Rijndael::cbc, Rijndael::decrypt, key, 0), 0);
    // Each operation must match the direction given at init. Encrypting calls need an encrypting
    // object and decrypting calls need a decrypting one.
    EXPECT_EQ(dec.blockEncrypt(block, 128, out), Rijndael::wrong_direction);
    EXPECT_EQ(enc.blockDecrypt(block, 128, out), Rijndael::wrong_direction);
    EXPECT_EQ(dec.padEncrypt(block, out), Rijndael::wrong_direction);
    EXPECT_EQ(enc.padDecrypt(block, out), Rijndael::wrong_direction);

    Rijndael cfb_dec;
    ASSERT_EQ(cfb_dec.init(Rijndael::cfb1, Rijndael::decrypt, key, 0), 0);
    // A cfb1 object set to decrypt still refuses blockEncrypt, even though either direction can
    // decipher.
    EXPECT_EQ(cfb_dec.blockEncrypt(block, 128, out), Rijndael::wrong_direction);
    // This object's direction already suits padDecrypt, so the failure comes from the cfb1 mode.
    EXPECT_EQ(cfb_dec.padDecrypt(block, out), Rijndael::bad_mode) << "padding is for ECB and CBC";

    // Padded ciphertext must be a whole number of 16-byte blocks, so 15 bytes and 17 bytes are
    // both rejected.
    EXPECT_EQ(dec.padDecrypt(std::span(block).first(15), out), Rijndael::corrupted_data);
    EXPECT_EQ(dec.padDecrypt(bytes(17), out), Rijndael::corrupted_data);
    // Blocks whose last plain byte is no pad count: 0, more than 16, or pad bytes that differ.
    for (bytes plain : {bytes(16, 0), bytes(16, 17), [] { bytes b(16, 4); b[13] = 3; return b; }()}) {
        bytes cipher(16);
        ASSERT_EQ(enc.blockEncrypt(plain, 128, cipher), 128);
        EXPECT_EQ(dec.padDecrypt(cipher, out), Rijndael::corrupted_data);
    }
    // In sixteen 4s, the last byte is 4 and the last four bytes all match it. That leaves 16 - 4 =
    // 12 plain bytes.
    bytes good(16, 4), cipher(16);
    ASSERT_EQ(enc.blockEncrypt(good, 128, cipher), 128);
    EXPECT_EQ(dec.padDecrypt(cipher, out), 12);
}

} // namespace

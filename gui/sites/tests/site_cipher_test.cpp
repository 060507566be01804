/*
 * Tests the site cipher against fixed stored forms under the default key, against an independent
 * OpenSSL decipher, and with the key kept in the user's settings. Stored values are hex text of
 * 8-byte blocks; the checks cover block counts, multi-byte and blank-edged texts, trimming of old
 * blank padding, refusal of damaged hex and the size limit of a key.
 */
#include "desktop/tests/temp_root.hpp"
#include "gui/sites/site_cipher.hpp"
#include "platform/codepage.hpp"
#include "platform/registry.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace {

const SiteCipher cipher(site_cipher_default_key);

// Deciphers with OpenSSL's own one-shot path, apart from the code under test.
std::string Decipher(const std::string& hex, std::string_view key)
{
    std::vector<unsigned char> data;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        data.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    unsigned char k[24] = {};
    std::copy(key.begin(), key.end(), k);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(data.size(), '\0');
    int n = 0;
    EVP_DecryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, k, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, data.data(), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::size_t Utf8Size(std::u16string_view text) { return platform::utf16_to_utf8(text).size(); }

} // namespace

TEST(SiteCipher, KnownVectorsOfTheDefaultKey)
{
    const std::pair<std::u16string_view, std::string_view> cases[] = {
        {u"password", "F2132C2C12DED796"},
        {u"user", "DE0710A0E5A2ED3E"},
        {u"12345678", "3DE5370E980BD402"},
        {u"abcdefgh12345678", "F6F46A589FCD519E3DE5370E980BD402"},
        {u"anonymous", "15CC5164A4138BC9DE0B083A8C0B230F"},
        {u"", ""},
    };
    // The shared last block of "12345678" and "abcdefgh12345678" shows each 8-byte block
    // enciphered on its own; 16 hex digits stand for one block.
    for (auto [text, stored] : cases) {
        EXPECT_EQ(cipher.EncryptSiteText(text), stored);
        EXPECT_EQ(cipher.DecryptSiteText(stored), std::u16string(text));
    }
}

TEST(SiteCipher, LengthsFollowWholeBlocks)
{
    EXPECT_EQ(cipher.EncryptSiteText(u"12345678").size(), 16u);
    // Nine bytes need a second block: 2 blocks × 16 hex digits = 32.
    EXPECT_EQ(cipher.EncryptSiteText(u"123456789").size(), 32u);
}

TEST(SiteCipher, EveryByteOfAMultiByteTextIsEnciphered)
{
    // Six Cyrillic letters take two UTF-8 bytes each, plus two digits: 14 bytes, filled up to two
    // blocks.
    std::u16string text = u"пароль12"; // 8 characters, 14 bytes
    std::string stored = cipher.EncryptSiteText(text);
    EXPECT_EQ(stored.size(), 32u);
    EXPECT_EQ(Decipher(stored, site_cipher_default_key), "пароль12  ");
    EXPECT_EQ(cipher.DecryptSiteText(stored), text);
}

TEST(SiteCipher, SurroundingBlanksSurvive)
{
    for (std::u16string text : {u" pass", u"pass ", u"\tpass word\t", u"        "}) {
        std::string stored = cipher.EncryptSiteText(text);
        // The first NUL sits directly after the text's UTF-8 bytes, so leading and trailing blanks
        // stay part of the text.
        EXPECT_EQ(Decipher(stored, site_cipher_default_key).find('\0'), Utf8Size(text));
        EXPECT_EQ(cipher.DecryptSiteText(stored), text);
    }
}

TEST(SiteCipher, BlankPaddedStoredTextIsTrimmed)
{
    // "user    " from an older writer; a stored value that began with blanks loses them too.
    EXPECT_EQ(cipher.DecryptSiteText("DE0710A0E5A2ED3E"), u"user");
}

TEST(SiteCipher, DamagedOrForeignValuesAreRefused)
{
    const SiteCipher other("another key");
    // 15 and 14 digits are not whole blocks, Z is not a hex digit, and 18 digits are a block and a
    // half.
    for (const char* stored : {"F292F9D316C82E2", "F292F9D316C82E", "Z292F9D316C82E2A", "F2132C2C12DED79600"})
        EXPECT_FALSE(cipher.DecryptSiteText(stored)) << stored;
    // Another key reads noise, not the text (nothing in the stored form tells the keys apart).
    EXPECT_NE(other.DecryptSiteText(cipher.EncryptSiteText(u"password")), std::optional<std::u16string>(u"password"));
}

TEST(SiteCipher, KeyComesFromTheUsersSettings)
{
    TempRoot root;
    SiteCipher first = SiteCipher::FromSettings();
    auto settings = platform::registry_key::open(platform::registry_hive::current_user, site_cipher_settings_key);
    ASSERT_TRUE(settings);
    // After FromSettings the key value exists in the settings, and that cipher gives the
    // default-key stored form of "password".
    EXPECT_EQ(settings->query_string(site_cipher_key_value), u"tqbzro!&@*mpxdye");
    EXPECT_EQ(first.EncryptSiteText(u"password"), "F2132C2C12DED796");

    settings->set_string(site_cipher_key_value, u"my own key");
    std::string stored = SiteCipher::FromSettings().EncryptSiteText(u"password");
    EXPECT_EQ(Decipher(stored, "my own key"), "password");
    // Keys longer than 24 bytes, the triple-DES key size, are rejected.
    EXPECT_THROW(SiteCipher(std::string(25, 'k')), std::invalid_argument);
}

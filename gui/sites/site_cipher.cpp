/*
 * Turns site credentials into stored text and back. The text becomes ANSI bytes, padded to whole
 * 8-byte blocks, enciphered with OpenSSL's three-key Triple-DES in ECB mode with padding off, and
 * written as hexadecimal; reading reverses each step. The kind of padding decides how the text is
 * recovered: blank padding is trimmed away on reading, while NUL padding marks where the text
 * ends. FromSettings reads the key from the current user's registry settings and stores the
 * default there when the value is missing.
 */
#include "gui/sites/site_cipher.hpp"

#include "gui/app/hex_text.hpp"
#include "platform/codepage.hpp"
#include "platform/registry.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// The Triple-DES block size in bytes.
constexpr std::size_t block = 8;
constexpr std::u16string_view white = u" \t\r\n\v\f";

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Enciphers or deciphers whole blocks in place.
void Transform(const std::array<std::uint8_t, SiteCipher::key_size>& key, std::vector<std::uint8_t>& data,
               bool encrypt)
{
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int out_len = 0;
    // Padding is off because callers hand in whole blocks; out_len must equal the input size, so a
    // single update does all the work, and any failure throws.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1
        || EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1
        || EVP_CipherUpdate(ctx.get(), data.data(), &out_len, data.data(), static_cast<int>(data.size())) != 1
        || static_cast<std::size_t>(out_len) != data.size())
        throw std::runtime_error("Triple-DES is not available");
}

bool HasSurroundingWhiteSpace(std::u16string_view text)
{
    // text must not be empty; EncryptSiteText returns before this for empty text.
    return white.find(text.front()) != std::u16string_view::npos
        || white.find(text.back()) != std::u16string_view::npos;
}

} // namespace

SiteCipher::SiteCipher(std::string_view key)
{
    if (key.size() > key_size)
        throw std::invalid_argument("the site list cipher key is longer than 24 bytes");
    // A shorter key leaves the rest of key_ zero: a 16-byte key fills 16 of the 24 bytes.
    std::copy(key.begin(), key.end(), key_.begin());
}

SiteCipher SiteCipher::FromSettings()
{
    auto settings = platform::registry_key::create(platform::registry_hive::current_user, site_cipher_settings_key);
    // Without a settings key the default is used and nothing is written.
    if (!settings)
        return SiteCipher(site_cipher_default_key);
    if (auto stored = settings->query_string(site_cipher_key_value))
        return SiteCipher(platform::utf16_to_utf8(*stored));
    settings->set_string(site_cipher_key_value, platform::utf8_to_utf16(site_cipher_default_key));
    settings->make_private();
    return SiteCipher(site_cipher_default_key);
}

std::string SiteCipher::EncryptSiteText(std::u16string_view text) const
{
    if (text.empty())
        return {};
    // If the ANSI code page can't hold a character, the whole text is stored as UTF-8 bytes.
    std::string ansi = platform::encode(text, platform::cp_acp).value_or(platform::utf16_to_utf8(text));
    std::vector<std::uint8_t> data(ansi.begin(), ansi.end());
    // The NUL marker is also used when the bytes themselves hold a NUL.
    bool keep_blanks = HasSurroundingWhiteSpace(text) || ansi.find('\0') != std::string::npos;
    if (keep_blanks)
        data.push_back(0);
    // Rounded up to a multiple of 8: "abcde" gets three blanks, " ab" gets a NUL and then four
    // more NULs, and an 8-byte text without edge blanks gets no padding.
    data.resize((data.size() + block - 1) / block * block, keep_blanks ? 0 : ' ');
    Transform(key_, data, true);
    return HexEncode(data);
}

std::optional<std::u16string> SiteCipher::DecryptSiteText(std::string_view stored) const
{
    if (stored.empty())
        return std::u16string();
    auto data = HexDecode(stored);
    // Text that isn't hexadecimal or isn't whole blocks is refused before deciphering.
    if (!data || data->size() % block != 0)
        return std::nullopt;
    Transform(key_, *data, false);
    std::string_view plain(reinterpret_cast<const char*>(data->data()), data->size());
    auto nul = plain.find('\0');
    // With no NUL, substr(0, npos) takes the whole text.
    auto text = platform::decode(plain.substr(0, nul), platform::cp_acp);
    if (!text)
        return std::nullopt;
    // Only blank-padded text is trimmed. Text with its own edge blanks was NUL-padded, so none of
    // its blanks are lost.
    if (nul == std::string_view::npos) {
        auto first = text->find_first_not_of(white);
        if (first == std::u16string::npos)
            return std::u16string();
        text->erase(text->find_last_not_of(white) + 1);
        text->erase(0, first);
    }
    return text;
}

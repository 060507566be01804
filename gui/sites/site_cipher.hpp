#pragma once
// The stored form of the user names and passwords of the site list: Triple-DES (EDE3) in ECB
// mode over the ANSI text, as uppercase hexadecimal. The key is the user's setting
// "SiteListCipherKey" (16 ASCII characters by default, zero-filled to 24 bytes).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::string_view site_cipher_settings_key = "SOFTWARE\\Tessaline Inc\\Quillmap";
inline constexpr std::string_view site_cipher_key_value = "SiteListCipherKey";
inline constexpr std::string_view site_cipher_default_key = "tqbzro!&@*mpxdye";

class SiteCipher {
public:
    static constexpr std::size_t key_size = 24;

    // Throws std::invalid_argument for a key longer than 24 bytes.
    explicit SiteCipher(std::string_view key);

    // The key from the user's settings, written there with its default when missing.
    static SiteCipher FromSettings();

    // Empty text gives empty text. The ANSI bytes are padded with blanks to whole 8-byte blocks,
    // so every byte is enciphered; a text with white space at either end is padded with NUL
    // bytes instead (at least one), so those blanks survive the reading.
    std::string EncryptSiteText(std::u16string_view text) const;
    // The text back: cut at the first NUL when there is one, else trimmed of white space.
    // Nullopt for stored text that is not whole blocks of hexadecimal digits or does not decipher
    // to ANSI text (a damaged value or another key).
    std::optional<std::u16string> DecryptSiteText(std::string_view stored) const;

private:
    std::array<std::uint8_t, key_size> key_{};
};

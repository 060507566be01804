#pragma once
// Bytes of a listing line to wide text: the drive's code page, or UTF-8 while names allow it.

#include <cstdint>
#include <string>
#include <string_view>

namespace ftp::listing {

// Every code-page conversion of the parser goes through here.
std::u16string decode_text(std::string_view bytes, int code_page);
// Each byte one character (names the server wrote as raw bytes).
std::u16string widen_bytes(std::string_view bytes);
// UTF-8 as first defined (sequences of 2 to 6 bytes, no overlong forms).
bool is_utf8(std::string_view bytes);
std::u16string to_lower(std::u16string_view text);
std::string ascii_lower(std::string_view bytes);

// Decodes words of a line the way the parser's settings say.
class text_codec {
public:
    text_codec(int code_page, bool* utf8_flag, std::uint32_t utf8_mode)
        : code_page_(code_page), utf8_flag_(utf8_flag), utf8_mode_(utf8_mode) {}

    int code_page() const { return code_page_; }
    // A name that is not UTF-8 turns the UTF-8 flag off for good (unless the site insists).
    std::u16string decode(std::string_view bytes, bool is_name) const;
    // Adds a word after one blank, as owner and group words are joined.
    void append_word(std::u16string& target, std::string_view bytes) const;

private:
    int code_page_;
    bool* utf8_flag_;
    std::uint32_t utf8_mode_;
};

}  // namespace ftp::listing

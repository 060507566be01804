#pragma once
// Words and numbers of one listing line.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ftp::listing {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_high(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// Walks the blank- or tab-separated words of a line.
class tokenizer {
public:
    explicit tokenizer(std::string_view line) : line_(line) {}

    std::optional<std::string_view> next();
    // The rest of the line after the blanks that follow the current position.
    std::optional<std::string_view> rest();
    // The rest of the line after at most one blank: keeps the leading blanks of a name.
    std::optional<std::string_view> rest_after_one_blank();

    std::size_t position() const { return pos_; }
    void seek(std::size_t pos) { pos_ = pos; }

private:
    std::size_t skip_blanks(std::size_t p) const;

    std::string_view line_;
    std::size_t pos_ = 0;
};

bool is_numeric(std::string_view token);
// Digits after a leading '-' or '+'.
bool is_signed_number(std::string_view token);
// Leading decimal digits; saturates instead of wrapping on long digit strings.
std::uint64_t to_int64(std::string_view token);
// Digits glued to a word ending in a digit ("group1024"): the position where they start, or npos
// when the token does not end in digits that follow other characters.
std::size_t trailing_digits(std::string_view token);
// A size in bytes: plain digits, or digits and '.' followed by K, M, G or T.
std::optional<std::int64_t> parse_size(std::string_view token);
std::int32_t clamp_int32(std::uint64_t v);

}  // namespace ftp::listing

/*
 * Splits a line into blank-separated tokens and reads numbers from them. tokenizer keeps one
 * position over a view of the line, and next, rest and rest_after_one_blank all advance it, so
 * fields must be read in line order. to_int64, the clamps and parse_size saturate at their type's
 * maximum instead of wrapping. parse_size also takes K, M, G and T suffixes.
 */
#include "service/remote/ftp_list/tokens.hpp"

#include <limits>

namespace ftp::listing {

std::size_t tokenizer::skip_blanks(std::size_t p) const
{
    while (p < line_.size() && is_blank(line_[p]))
        ++p;
    return p;
}

// The token is a view into the line, valid only while the line's bytes are.
std::optional<std::string_view> tokenizer::next()
{
    pos_ = skip_blanks(pos_);
    if (pos_ >= line_.size())
        return std::nullopt;
    std::size_t start = pos_;
    while (pos_ < line_.size() && !is_blank(line_[pos_]))
        ++pos_;
    return line_.substr(start, pos_ - start);
}

// Returns everything from the next non-blank byte to the end, inner blanks kept. Afterwards next
// and rest give nothing.
std::optional<std::string_view> tokenizer::rest()
{
    pos_ = skip_blanks(pos_);
    if (pos_ >= line_.size())
        return std::nullopt;
    std::string_view r = line_.substr(pos_);
    pos_ = line_.size();
    return r;
}

// At most one blank is skipped, so further leading blanks stay in the result: after "a" in "a   b"
// it is "  b". A rest made only of blanks gives nothing.
std::optional<std::string_view> tokenizer::rest_after_one_blank()
{
    if (pos_ < line_.size() && is_blank(line_[pos_]))
        ++pos_;
    if (skip_blanks(pos_) >= line_.size())
        return std::nullopt;
    std::string_view r = line_.substr(pos_);
    pos_ = line_.size();
    return r;
}

bool is_numeric(std::string_view token)
{
    if (token.empty())
        return false;
    for (char c : token)
        if (!is_digit(c))
            return false;
    return true;
}

bool is_signed_number(std::string_view token)
{
    return token.size() > 1 && (token.front() == '-' || token.front() == '+') && is_numeric(token.substr(1));
}

// Only leading digits are read, so "12ab" gives 12 and "" gives 0. A value past 2^64 - 1 returns
// that maximum.
std::uint64_t to_int64(std::string_view token)
{
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t v = 0;
    for (char c : token) {
        if (!is_digit(c))
            break;
        unsigned d = static_cast<unsigned>(c - '0');
        if (v > (max - d) / 10)
            return max;
        v = v * 10 + d;
    }
    return v;
}

// For example, "abc12" gives 3, while "abc" and "12" both give npos.
std::size_t trailing_digits(std::string_view token)
{
    std::size_t p = token.size();
    while (p > 0 && is_digit(token[p - 1]))
        --p;
    if (p == token.size() || p == 0)
        return std::string_view::npos;
    return p;
}

std::int32_t clamp_int32(std::uint64_t v)
{
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(v > max ? max : v);
}

namespace {

std::int64_t clamp_int64(std::uint64_t v)
{
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(v > max ? max : v);
}

}  // namespace

// Plain digits give their value clamped to int64. Otherwise the last byte must be K, M, G or T,
// powers of 1024. For "1.5K": digits 15, one decimal, 15 << 10 = 15360, and dividing by 10 gives
// 1536.
std::optional<std::int64_t> parse_size(std::string_view token)
{
    if (is_numeric(token))
        return clamp_int64(to_int64(token));
    if (token.size() < 2 || token.front() == '.')
        return std::nullopt;
    int shift = 0;
    switch (token.back()) {
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    case 'T': case 't': shift = 40; break;
    default: return std::nullopt;
    }
    unsigned __int128 digits = 0;
    int decimals = 0;
    bool seen_digit = false;
    for (char c : token.substr(0, token.size() - 1)) {
        if (c == '.') {
            decimals = 0;
            continue;
        }
        if (!is_digit(c))
            return std::nullopt;
        seen_digit = true;
        // Past 2^64 the result saturates anyway; stop growing to keep the arithmetic defined.
        if (digits < (static_cast<unsigned __int128>(1) << 80))
            digits = digits * 10 + static_cast<unsigned>(c - '0');
        ++decimals;
    }
    if (!seen_digit)
        return std::nullopt;
    bool has_point = token.find('.') != std::string_view::npos;
    // digits stays under 2^84 and the shift is at most 40, so the 128-bit shift cannot overflow.
    unsigned __int128 value = digits << shift;
    if (has_point)
        for (int i = 0; i < decimals && value != 0; ++i)
            value /= 10;
    constexpr auto max = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(value > max ? max : value);
}

}  // namespace ftp::listing

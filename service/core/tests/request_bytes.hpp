#pragma once
// Request messages and expected replies written field by field at their offsets, independently of
// the record codecs, so a test states the wire layout itself.

#include <cstdint>
#include <string>
#include <vector>

namespace requests::testing {

using bytes = std::vector<std::uint8_t>;

// A request: the 16-byte header, then fields appended in order; the size word is set by done().
class message {
public:
    message(std::uint32_t kind, std::uint32_t drive, std::uint32_t id, std::uint32_t handle)
    {
        u32(0).u32(kind | (drive << 4)).u32(id).u32(handle);
    }
    message& u8(std::uint8_t v)
    {
        b_.push_back(v);
        return *this;
    }
    message& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v)).u8(static_cast<std::uint8_t>(v >> 8)); }
    message& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v)).u16(static_cast<std::uint16_t>(v >> 16)); }
    message& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v)).u32(static_cast<std::uint32_t>(v >> 32)); }
    message& text(std::u16string_view s)
    {
        for (char16_t c : s)
            u16(c);
        return *this;
    }
    message& zeros(std::size_t n)
    {
        b_.insert(b_.end(), n, 0);
        return *this;
    }
    bytes done() const
    {
        bytes out = b_;
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<std::uint8_t>(out.size() >> (8 * i));
        return out;
    }

private:
    bytes b_;
};

// An expected reply: `size` zero bytes with fields put at their offsets.
class layout {
public:
    explicit layout(std::size_t size) : b_(size, 0) {}
    layout& u8(std::size_t at, std::uint8_t v)
    {
        b_.at(at) = v;
        return *this;
    }
    layout& u32(std::size_t at, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b_.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
        return *this;
    }
    layout& u64(std::size_t at, std::uint64_t v) { return u32(at, static_cast<std::uint32_t>(v)).u32(at + 4, static_cast<std::uint32_t>(v >> 32)); }
    layout& text(std::size_t at, std::string_view s)
    {
        for (std::size_t i = 0; i < s.size(); ++i)
            b_.at(at + i) = static_cast<std::uint8_t>(s[i]);
        return *this;
    }
    layout& utf16(std::size_t at, std::u16string_view s)
    {
        for (std::size_t i = 0; i < s.size(); ++i) {
            b_.at(at + 2 * i) = static_cast<std::uint8_t>(s[i]);
            b_.at(at + 2 * i + 1) = static_cast<std::uint8_t>(s[i] >> 8);
        }
        return *this;
    }
    // Size word, kind word, request id.
    layout& head(std::uint32_t kind_word, std::uint32_t id) { return u32(0, static_cast<std::uint32_t>(b_.size())).u32(4, kind_word).u32(8, id); }
    const bytes& get() const { return b_; }
    operator const bytes&() const { return b_; }

private:
    bytes b_;
};

inline std::uint32_t le32(const bytes& b, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | b.at(at + i);
    return v;
}

inline std::uint64_t le64(const bytes& b, std::size_t at)
{
    return le32(b, at) | (std::uint64_t{le32(b, at + 4)} << 32);
}

// FILETIME of Unix seconds: 100 ns units since 1601.
constexpr std::int64_t filetime(std::int64_t unix_seconds)
{
    return (unix_seconds + 11644473600LL) * 10000000LL;
}

} // namespace requests::testing

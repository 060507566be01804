#pragma once
// The MFC archive encoding of the command pipe's mount, unmount and label records: 32-bit integers
// as they are, strings with a variable length prefix (wide ones behind the marker FF FE FF) and arrays
// with a 16- or 32-bit element count. Narrow text is the ANSI code page, which is UTF-8 here.

#include "platform/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class archive_writer {
public:
    explicit archive_writer(byte_writer& out) noexcept : out_(out) { }

    void u32(std::uint32_t v) { out_.u32(v); }
    void narrow(std::string_view s);
    void wide(std::u16string_view s);
    void count(std::uint32_t n);
    void bytes(std::span<const std::uint8_t> b) { out_.bytes(b); }

private:
    void length(std::uint64_t n);

    byte_writer& out_;
};

// Reads either string form into either field width. A record cut short, a length past the end of the
// input or a 64-bit length above 0x7FFFFFFF fails the reader (sticky, like byte_reader).
class archive_reader {
public:
    explicit archive_reader(byte_reader& in) noexcept : in_(in) { }

    bool ok() const noexcept { return in_.ok(); }

    std::uint32_t u32() noexcept { return in_.u32(); }
    std::string narrow();
    std::u16string wide();
    // An element count; fails when `count * min_element_bytes` cannot fit in what is left.
    std::uint32_t count(std::size_t min_element_bytes) noexcept;
    std::span<const std::uint8_t> bytes(std::size_t n) noexcept { return in_.bytes(n); }

private:
    struct text_length {
        bool wide = false;
        std::size_t units = 0;
    };
    text_length length() noexcept;

    byte_reader& in_;
};

} // namespace platform

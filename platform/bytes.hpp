#pragma once
// Bounds-checked little-endian reader and writer for every record that crosses a pipe, a socket
// or a file. A read past the end marks the reader failed (sticky) and yields zeros or empty data.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class byte_reader {
public:
    byte_reader() = default;
    explicit byte_reader(std::span<const std::uint8_t> data) noexcept : data_(data) {}

    // False once any read ran short (or fail() was called); later reads keep yielding zeros.
    bool ok() const noexcept { return ok_; }
    // Lets a record parser reject a field it read successfully but found out of range.
    void fail() noexcept { ok_ = false; }

    std::uint8_t u8() noexcept;
    std::uint16_t u16() noexcept;
    std::uint32_t u32() noexcept;
    std::uint64_t u64() noexcept;
    std::int16_t i16() noexcept { return static_cast<std::int16_t>(u16()); }
    std::int32_t i32() noexcept { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() noexcept { return static_cast<std::int64_t>(u64()); }
    // Network byte order, for the few peers that speak it.
    std::uint32_t u32_be() noexcept;

    // The next n bytes, or an empty span (and failure) when fewer remain.
    std::span<const std::uint8_t> bytes(std::size_t n) noexcept;
    // nchars UTF-16LE code units; empty (and failure) when fewer remain.
    std::u16string utf16(std::size_t nchars);
    void skip(std::size_t n) noexcept;

    std::size_t remaining() const noexcept { return data_.size() - pos_; }
    std::size_t position() const noexcept { return pos_; }

private:
    // Start of n readable bytes, or nullptr after marking the reader failed.
    const std::uint8_t* take(std::size_t n) noexcept;

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

class byte_writer {
public:
    byte_writer() = default;

    void u8(std::uint8_t v) { buf_.push_back(v); }
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void u32_be(std::uint32_t v);
    void bytes(std::span<const std::uint8_t> b);
    void utf16(std::u16string_view s);
    // Zero bytes, e.g. reserved fields.
    void zeros(std::size_t n) { buf_.insert(buf_.end(), n, 0); }

    // Overwrites four bytes written earlier (a length known only at the end).
    // Throws std::out_of_range when pos+4 lies beyond what was written.
    void patch_u32(std::size_t pos, std::uint32_t v);

    std::size_t size() const noexcept { return buf_.size(); }
    const std::vector<std::uint8_t>& data() const noexcept { return buf_; }
    std::vector<std::uint8_t> take() noexcept { return std::move(buf_); }

private:
    std::vector<std::uint8_t> buf_;
};

// Views text or a vector as bytes for a reader.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

} // namespace platform

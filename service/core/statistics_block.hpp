#pragma once
// The activity block of the 'us' reply: one drive header per requested drive, then per drive its
// long-record array, short-record array and their path texts, every offset counted from the first
// byte of the reply message. Base and extended forms differ only in the padding of each record.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace statistics_ns {

struct block_entry {
    std::uint16_t flags = 0;
    std::uint64_t offset = 0;  // long entries only
    std::uint64_t size = 0;    // long entries only
    std::string_view path;
};

struct block_layout {
    std::size_t header;
    std::size_t long_entry;
    std::size_t short_entry;
};
inline constexpr block_layout base_layout { 16, 28, 12 };
inline constexpr block_layout extended_layout { 24, 36, 20 };

class activity_block {
public:
    // Appends `drive_count` zeroed headers to reply.
    activity_block(std::vector<std::uint8_t>& reply, bool extended, std::size_t drive_count);

    // Bytes one entry with this path adds.
    std::size_t entry_bytes(bool is_long, std::string_view path) const;
    // Fills the header of drive `index` and appends its arrays and texts.
    void write_drive(std::size_t index, const std::vector<block_entry>& longs, const std::vector<block_entry>& shorts);

private:
    // Appends the array and its texts; gives the array's offset (0 when empty).
    std::uint32_t write_array(const std::vector<block_entry>& entries, bool is_long);
    void put_u32(std::size_t at, std::uint32_t v);
    void put_u64(std::size_t at, std::uint64_t v);

    std::vector<std::uint8_t>& reply_;
    const block_layout layout_;
    const std::size_t headers_at_;
    const std::size_t drive_count_;
};

} // namespace statistics_ns

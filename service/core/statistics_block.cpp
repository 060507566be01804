/*
 * Builds the 'us' activity block inside a reply vector that already holds the reply's head. The
 * constructor appends zeroed drive headers, and each write_drive appends one drive's arrays and
 * texts, then fills that drive's header. Offsets are vector indices, so they count from the head's
 * first byte.
 */
#include "service/core/statistics_block.hpp"

#include "platform/bytes.hpp"

#include <algorithm>
#include <stdexcept>

namespace statistics_ns {

activity_block::activity_block(std::vector<std::uint8_t>& reply, bool extended, std::size_t drive_count)
    : reply_(reply)
    , layout_(extended ? extended_layout : base_layout)
    , headers_at_(reply.size())
    , drive_count_(drive_count)
{
    // With an 8-byte head and two base drives, the headers take bytes 8 to 39.
    reply_.resize(reply_.size() + drive_count * layout_.header, 0);
}

std::size_t activity_block::entry_bytes(bool is_long, std::string_view path) const
{
    // The 1 is the path's closing zero: a base long entry with path "ab" adds 28 + 2 + 1 = 31
    // bytes.
    return (is_long ? layout_.long_entry : layout_.short_entry) + path.size() + 1;
}

void activity_block::put_u32(std::size_t at, std::uint32_t v)
{
    platform::byte_writer w;
    w.u32(v);
    // This overwrites bytes that are already there, so the field must already lie inside the
    // vector.
    std::copy(w.data().begin(), w.data().end(), reply_.begin() + static_cast<std::ptrdiff_t>(at));
}

void activity_block::put_u64(std::size_t at, std::uint64_t v)
{
    platform::byte_writer w;
    w.u64(v);
    std::copy(w.data().begin(), w.data().end(), reply_.begin() + static_cast<std::ptrdiff_t>(at));
}

std::uint32_t activity_block::write_array(const std::vector<block_entry>& entries, bool is_long)
{
    if (entries.empty()) return 0;
    const std::size_t size = is_long ? layout_.long_entry : layout_.short_entry;
    const std::size_t array_at = reply_.size();
    reply_.resize(array_at + entries.size() * size, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const block_entry& e = entries[i];
        std::size_t at = array_at + i * size;
        put_u32(at, e.flags);
        at += 4;
        if (is_long) {
            put_u64(at, e.offset);
            put_u64(at + 8, e.size);
            at += 16;
        }
        // The path offset is the vector's size just before its text goes in: one long entry at 40
        // ends at 68, so "ab" lies at 68.
        put_u32(at, static_cast<std::uint32_t>(reply_.size()));
        reply_.insert(reply_.end(), e.path.begin(), e.path.end());
        reply_.push_back(0);
    }
    return static_cast<std::uint32_t>(array_at);
}

void activity_block::write_drive(std::size_t index, const std::vector<block_entry>& longs,
                                 const std::vector<block_entry>& shorts)
{
    // The check runs before anything is appended, so a bad index leaves the reply unchanged.
    if (index >= drive_count_) throw std::out_of_range("activity_block::write_drive");
    const std::uint32_t long_at = write_array(longs, true);
    const std::uint32_t short_at = write_array(shorts, false);
    const std::size_t at = headers_at_ + index * layout_.header;
    const auto long_count = static_cast<std::uint32_t>(longs.size());
    const auto short_count = static_cast<std::uint32_t>(shorts.size());
    // The extended header keeps the same four fields at offsets 0, 8, 12 and 20, and the gaps stay
    // zero.
    if (layout_.header == base_layout.header) {
        put_u32(at, long_at);
        put_u32(at + 4, long_count);
        put_u32(at + 8, short_at);
        put_u32(at + 12, short_count);
    } else {
        put_u32(at, long_at);
        put_u32(at + 8, long_count);
        put_u32(at + 12, short_at);
        put_u32(at + 20, short_count);
    }
}

} // namespace statistics_ns

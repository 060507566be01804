/*
 * Turns a key's value list into the bytes of its value file and back: a fixed 8-byte header, a
 * 32-bit count, then per value a 16-bit name length, the name, a 32-bit type, a 32-bit data length
 * and the data.
 */
#include "platform/registry_file.hpp"

#include "platform/bytes.hpp"

#include <algorithm>

namespace platform {

namespace {

constexpr std::uint8_t magic[8] = {'Q', 'M', 'R', 'E', 'G', '1', '\r', '\n'};

} // namespace

std::vector<registry_named_value> parse_registry_values(std::span<const std::uint8_t> bytes)
{
    byte_reader r(bytes);
    const auto head = r.bytes(sizeof magic);
    // A short file or a different header reads as no values.
    if (!r.ok() || !std::equal(head.begin(), head.end(), magic))
        return {};
    const std::uint32_t count = r.u32();
    std::vector<registry_named_value> values;
    // Stops at the first failed read, so a huge count in garbage does not loop on.
    for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
        const std::uint16_t name_len = r.u16();
        const auto name = r.bytes(name_len);
        const auto type = static_cast<reg_type>(r.u32());
        const std::uint32_t data_len = r.u32();
        const auto data = r.bytes(data_len);
        if (!r.ok())
            break;
        values.push_back({std::string(name.begin(), name.end()), {type, {data.begin(), data.end()}}});
    }
    // Extra trailing bytes or fewer values than counted reject the whole list, not just the bad
    // tail.
    if (!r.ok() || r.remaining() != 0 || values.size() != count)
        return {};
    return values;
}

std::vector<std::uint8_t> format_registry_values(const std::vector<registry_named_value>& values)
{
    byte_writer w;
    w.bytes(magic);
    w.u32(static_cast<std::uint32_t>(values.size()));
    for (const auto& v : values) {
        // Names are at most 16383 bytes by valid_name, so the length fits 16 bits.
        w.u16(static_cast<std::uint16_t>(v.name.size()));
        w.bytes(as_bytes(v.name));
        w.u32(static_cast<std::uint32_t>(v.value.type));
        w.u32(static_cast<std::uint32_t>(v.value.data.size()));
        w.bytes(v.value.data);
    }
    return w.take();
}

} // namespace platform

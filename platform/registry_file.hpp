#pragma once
// The file of one registry key's values: "QMREG1\r\n", a u32 count, then per value a u16 name
// length, the name (UTF-8), the u32 type, a u32 data length and the data, little-endian, nothing
// after. Anything else (cut short, trailing bytes, a count that does not match) reads as no values.

#include "platform/registry.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform {

struct registry_named_value {
    std::string name;
    reg_value value;
};

std::vector<registry_named_value> parse_registry_values(std::span<const std::uint8_t> bytes);
// Names longer than 65535 bytes or data longer than 4 GiB cannot be stored; callers refuse them.
std::vector<std::uint8_t> format_registry_values(const std::vector<registry_named_value>& values);

} // namespace platform

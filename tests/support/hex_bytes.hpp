#pragma once
// Byte tables written as hex: "0c000000 72657667" -> bytes. Blanks and line breaks are ignored;
// an odd number of digits throws std::invalid_argument.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

std::vector<std::uint8_t> hex_bytes(std::string_view text);
// The other way, for readable failure messages: bytes -> "0c00000072657667".
std::string to_hex(const std::vector<std::uint8_t>& bytes);

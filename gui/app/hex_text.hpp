#pragma once
// Uppercase hexadecimal text of bytes, as the site list file stores its enciphered credentials.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Two uppercase digits per byte, high nibble first.
std::string HexEncode(std::span<const std::uint8_t> data);
// The bytes of an even-length text of hexadecimal digits (either case); nullopt for an odd
// length or any other character, so damaged text never turns into made-up bytes.
std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text);

#pragma once
// 64-bit time_t (seconds since 1970, UTC) to FILETIME (100 ns units since 1601).

#include <cstdint>

inline constexpr std::uint64_t invalid_filetime = ~std::uint64_t{0};

// -1, a negative time or one after 3000-12-31 23:59:59 UTC gives invalid_filetime.
std::uint64_t time64_to_filetime(std::int64_t time) noexcept;

#pragma once
// Command codes of the command pipe. A code is a multi-character constant, first letter most
// significant, so 'mntd' travels as the bytes d, t, n, m.

#include <cstddef>
#include <cstdint>

template<std::size_t N>
constexpr std::uint32_t command_code(const char (&letters)[N])
{
    static_assert(N >= 2 && N <= 5, "a command code has one to four letters");
    std::uint32_t code = 0;
    for (std::size_t i = 0; i + 1 < N; ++i)
        code = (code << 8) | static_cast<unsigned char>(letters[i]);
    return code;
}

namespace cmd {
inline constexpr std::uint32_t gver = command_code("gver");
inline constexpr std::uint32_t mnt = command_code("mnt");
inline constexpr std::uint32_t mnt2 = command_code("mnt2");
inline constexpr std::uint32_t mntd = command_code("mntd");
inline constexpr std::uint32_t mntf = command_code("mntf");
inline constexpr std::uint32_t umnt = command_code("umnt");
inline constexpr std::uint32_t lgin = command_code("lgin");
inline constexpr std::uint32_t labl = command_code("labl");
inline constexpr std::uint32_t gdsl = command_code("gdsl");
inline constexpr std::uint32_t gdpr = command_code("gdpr");
inline constexpr std::uint32_t gadl = command_code("gadl");
inline constexpr std::uint32_t aumt = command_code("aumt");
inline constexpr std::uint32_t size = command_code("size");
inline constexpr std::uint32_t wrpr = command_code("wrpr");
inline constexpr std::uint32_t prxy = command_code("prxy");
inline constexpr std::uint32_t outp = command_code("outp");
inline constexpr std::uint32_t snaw = command_code("snaw");
inline constexpr std::uint32_t sstg = command_code("sstg");
inline constexpr std::uint32_t ssui = command_code("ssui");
inline constexpr std::uint32_t us = command_code("us");

// The version 'gver' answers; clients accept 0x10000 up to 0x6FFFF.
inline constexpr std::uint32_t service_version = 0x00040006;
} // namespace cmd

static_assert(cmd::mntd == 0x6D6E7464);
static_assert(cmd::mnt == 0x006D6E74);
static_assert(cmd::us == 0x00007573);

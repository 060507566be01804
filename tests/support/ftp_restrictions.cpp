/*
 * Fills one restriction: five flag bits in the first byte, then limit in each of eight 4-byte
 * slots from offset 4, lowest byte first, then fixed values.
 */
#include "tests/support/ftp_restrictions.hpp"

#include <cstddef>

namespace testsupport {

QMFTPRESTRICTIONS restriction_all_types(std::uint32_t limit)
{
    QMFTPRESTRICTIONS r {};
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) r.Bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    r.Bytes[0] = 1 | 2 | 4 | 8 | 16;
    for (std::size_t i = 0; i < 8; ++i) put(4 + 4 * i, limit);
    put(36, 5000);
    put(40, 1);
    put(44, 1);
    return r;
}

}  // namespace testsupport

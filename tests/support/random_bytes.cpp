/*
 * Fills n bytes from a Mersenne Twister seeded with seed, keeping the low byte of each draw.
 */
#include "tests/support/random_bytes.hpp"

#include <random>

namespace testsupport {

std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

}  // namespace testsupport

#pragma once
// Test data that differs in every byte position and is the same for the same seed.

#include <cstddef>
#include <string>

namespace testsupport {

std::string random_bytes(std::size_t n, unsigned seed);

}  // namespace testsupport

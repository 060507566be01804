// Two folders compared in full: the same names, the same kinds, the same sizes, the same bytes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace random_ops {

// One line per difference ("missing on target: d0/f1", "f2: size 10 against 12"), empty when
// the folders agree; stops after `limit` lines.
std::vector<std::string> compare_trees(const std::filesystem::path& target, const std::filesystem::path& reference,
                                       std::size_t limit = 20);

}  // namespace random_ops

// The random-operation checker: applies one seeded stream of operations to a target folder and to a
// local reference folder, compares every answer, then compares the target's contents and, once the
// target's server side has settled, the server's files with the reference.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/random_ops/file_system.hpp"

namespace random_ops {

struct check_options {
    std::uint64_t seed = 1;
    std::uint64_t operations = 2000;
    // Whether the target lets a folder rename replace an existing empty folder, as POSIX does.
    bool replace_folders = true;
    // Whether names starting with a dot are used (the target's listings must show them).
    bool dot_names = true;
    // Called after the run; gives the folder holding what the server keeps (after an unmount or a
    // wait for uploads, as the target needs). Unset: no server-side comparison.
    std::function<std::filesystem::path()> server_side;
};

struct check_report {
    std::uint64_t operations_run = 0;
    // The first operation whose answers differed ("#412 rename d0 -> f1: target: ok, reference:
    // not a folder"), with the operations before it for replay; empty when all agreed.
    std::string first_difference;
    std::vector<std::string> recent;  // the operations up to and including the one that differed
    std::vector<std::string> target_tree;  // differences between target and reference at the end
    std::vector<std::string> server_tree;  // differences between the server side and the reference
    // How the reference answered, by operation kind and error class: what the run exercised.
    std::array<std::array<std::uint64_t, error_class_count>, op_kind_count> answers {};

    bool passed() const { return first_difference.empty() && target_tree.empty() && server_tree.empty(); }
    std::string summary() const;
};

// target answers the operations; target_root is where its files can be read for the end
// comparison (the folder the target works in). reference must be an empty local folder.
check_report run_check(file_system& target, const std::filesystem::path& target_root,
                       const std::filesystem::path& reference, const check_options& options);

}  // namespace random_ops

// A seeded stream of operations over a small pool of names, drawn against the reference folder's
// current state: mostly operations that should succeed (writes into files that exist, renames onto
// free or taken names), with a share aimed at the refusals (missing paths, files used as folders,
// folders that are not empty). The same seed and the same reference give the same stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/random_ops/operation.hpp"

namespace random_ops {

class op_generator {
public:
    // replace_folders false: a folder is never renamed onto an existing folder (for drives that
    // refuse that by design). dot_names false: no name starts with a dot.
    op_generator(std::uint64_t seed, std::filesystem::path reference, bool replace_folders = true, bool dot_names = true);
    operation next();

private:
    struct entry {
        std::string path;
        bool folder;
        std::uint64_t size;
        int depth;
    };

    void scan();
    bool chance(int percent);
    std::uint64_t between(std::uint64_t lo, std::uint64_t hi);
    template <class T> const T& pick(const std::vector<T>& from) { return from[between(0, from.size() - 1)]; }

    const entry* pick_kind(bool folder);
    const entry* find(const std::string& path) const;
    operation rename_op();
    std::string any_path();
    std::string new_name(bool folder);
    std::uint64_t size_of(const std::string& path) const;
    std::uint64_t write_offset(std::uint64_t size);
    std::uint64_t write_length();

    operation file_op(op_kind kind);
    operation write_op(op_kind kind = op_kind::write);
    operation rename_over_open_op();
    operation truncate_op();
    operation read_op();
    operation attribute_op(op_kind kind);

    std::mt19937_64 gen_;
    std::filesystem::path reference_;
    bool replace_folders_;
    std::vector<std::string> file_names_;
    std::vector<std::string> folder_names_;
    std::vector<entry> entries_;  // the reference's contents, root excluded
};

}  // namespace random_ops

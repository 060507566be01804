// Where the checker's operations land: a folder reached through the ordinary system calls (a
// mounted drive, or the local reference folder). Tests wrap it to plant faults.
#pragma once

#include <filesystem>

#include "tests/random_ops/operation.hpp"
#include "tests/random_ops/outcome.hpp"

namespace random_ops {

class file_system {
public:
    virtual ~file_system() = default;
    virtual outcome apply(const operation& op) = 0;
};

// Each operation opens, works and closes, so that a failed close (a write the file system could not
// keep) shows up as that operation's error.
class posix_folder : public file_system {
public:
    explicit posix_folder(std::filesystem::path root) : root_(std::move(root)) {}
    outcome apply(const operation& op) override;
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path at(const std::string& rel) const { return rel.empty() ? root_ : root_ / rel; }

    outcome create(const operation& op);
    outcome write(const operation& op);
    outcome truncate(const operation& op);
    outcome read(const operation& op);
    outcome stat(const operation& op);
    outcome list(const operation& op);
    outcome open_unlink(const operation& op);
    static outcome held(int fd);
    outcome rename_over_open(const operation& op);
    outcome set_times(const operation& op);

    std::filesystem::path root_;
};

}  // namespace random_ops

#pragma once
// A drive's tree over the in-memory server, with the fake tick; every test ends with the tree's
// counts back at their baseline.

#include "service/cache/geometry.hpp"
#include "service/cache/tests/fake_connection.hpp"
#include "service/cache/tests/fake_network_layer.hpp"

#include "platform/tick.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace filesys::testing {

class tree_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Rebuilds the tree with other settings (the old one is torn down first).
    void rebuild(unsigned queue_size, bool outdating_only_for_listing = true);

    entry* open(const std::u16string& path, uint32_t disposition = 2, uint32_t options = 0,
                uint32_t access = 0, open_reply* reply = nullptr);
    file* open_file(const std::u16string& path, uint32_t disposition = 2, uint32_t access = 0);
    // Cleanup of both sides, then close: what the driver sends when a handle goes.
    void close_handle(entry* e, bool write_side = false);
    std::vector<std::string> list_names(folder* f);
    std::string read_all(file* f);
    bool write(file* f, uint64_t offset, const std::string& data);
    // Waits until every queued change was replayed.
    void drain();
    std::vector<std::string> logs() const;
    // Where the tree keeps the data of changes that never reach the server; the bytes of every
    // file kept there, by its path below the owner's folder.
    std::string recovery_root() const { return temp_dir_ + "/recovered"; }
    std::map<std::string, std::string> recovered() const;
    // Settings a test's tree differs in, applied at every (re)build.
    virtual void configure(geometry_config&) {}

    std::string temp_dir_;
    platform::scoped_fake_tick tick_{100000};
    fake_network_layer layer_;
    fake_connection conn_;
    geometry_config config_;
    std::unique_ptr<geometry> geo_;
    mutable std::mutex log_lock_;
    std::vector<std::string> logs_;
};

} // namespace filesys::testing

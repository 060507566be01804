#pragma once
// Shared pieces of the swapper tests: a private root for every system path, an Ed25519 key that
// signs update lists, bzip2 packing, and the service "qmsvc" installed from a test program.

#include "platform/service_manager.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace swapper::test {

namespace fs = std::filesystem;

// A fresh folder that QUILLMAP_ROOT points at while the object lives; readable by every user so
// that a program started as another user can run from it.
class temp_root {
public:
    temp_root();
    ~temp_root();
    temp_root(const temp_root&) = delete;
    temp_root& operator=(const temp_root&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class signing_key {
public:
    signing_key();
    ~signing_key();
    signing_key(const signing_key&) = delete;
    signing_key& operator=(const signing_key&) = delete;
    std::string public_hex() const;
    std::vector<std::uint8_t> sign(std::string_view message) const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

std::string sha256_hex(std::string_view bytes);
std::string bz2_compress(std::string_view bytes);
// `n` bytes that differ from seed to seed and pack to a fraction of their size.
std::string sample_bytes(std::size_t n, unsigned seed);
void write_file(const fs::path& path, std::string_view bytes, mode_t mode = 0644);
std::string read_file(const fs::path& path);

// Writes "update.ini" listing `installed` (name -> bytes to install, with their digests) plus
// `extra` lines, and its signature "update.ini.sig" made with `key`.
void write_signed_list(const fs::path& update_folder, const std::map<std::string, std::string>& installed,
                       const signing_key& key, std::string_view extra = {});
// Stores the public key the swapper checks update lists with.
void set_configured_key(std::string_view hex);

// Every file below `folder` with its bytes, links as "-> target".
std::map<std::string, std::string> snapshot(const fs::path& folder);

// The service "qmsvc" installed with `program` as its program file; stopped (or ended) at the end.
class installed_service {
public:
    explicit installed_service(const fs::path& program);
    ~installed_service();
    installed_service(const installed_service&) = delete;
    installed_service& operator=(const installed_service&) = delete;

    void start();
    platform::service_status status() const;
    bool wait_for(platform::service_state state) const;

private:
    fs::path program_;
};

// Runs `program` with `args` and waits; its standard error in `err`. The exit code, -1 when it
// did not exit normally.
int run_program(const fs::path& program, const std::vector<std::string>& args, std::string* err = nullptr,
                const std::vector<std::string>& extra_env = {});

// Starts `program` with `args` without waiting; its pid.
pid_t start_program(const fs::path& program, const std::vector<std::string>& args);
// Waits for a started program; its exit code, -1 when it did not exit normally.
int wait_program(pid_t pid);

// Waits up to five seconds for `path` to exist.
bool wait_for_file(const fs::path& path);

} // namespace swapper::test

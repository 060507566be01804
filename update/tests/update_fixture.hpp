#pragma once
// Shared pieces of the update tests: a private root for every system path, an Ed25519 key that
// signs update lists, bzip2 packing and small file helpers.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace update::test {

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
// Stores the public key the updater and the swapper check update lists with.
void set_configured_key(std::string_view hex);

// Waits up to five seconds for `path` to exist.
bool wait_for_file(const fs::path& path);

} // namespace update::test

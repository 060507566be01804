#pragma once
// The registry stand-in: a key is a folder, its typed values one file in it, its subkeys folders
// under "keys". Key and value names compare without regard to ASCII case and keep the case they
// were made with. Each change rewrites the value file atomically (temp file + rename) under an
// exclusive flock on the key folder, so concurrent writers in several processes never lose or
// tear each other's values. A value file that is truncated or holds garbage reads as no values.
// Names that could leave the registry folder (".", "..", '/', NUL) are refused.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Value types, numbered as on Windows.
enum class reg_type : std::uint32_t {
    none = 0,
    sz = 1,
    expand_sz = 2,
    binary = 3,
    dword = 4,
    qword = 11,
};

struct reg_value {
    reg_type type = reg_type::none;
    // As Windows stores it: little-endian numbers, UTF-16LE text with its terminating NUL.
    std::vector<std::uint8_t> data;
};

enum class registry_hive {
    local_machine, // <state>/registry
    current_user,  // the user's config folder
    classes_root,  // local_machine\SOFTWARE\Classes
};

class registry_key {
public:
    // Opens the key at a backslash-separated path ("SOFTWARE\Tessaline Inc\Quillmap"), making
    // it (and its parents) when missing. Nullopt for a refused name or a file-system failure.
    static std::optional<registry_key> create(registry_hive hive, std::string_view path);
    // Opens an existing key only.
    static std::optional<registry_key> open(registry_hive hive, std::string_view path);
    // The same below an explicit root folder.
    static std::optional<registry_key> create_at(const std::filesystem::path& root, std::string_view path);
    static std::optional<registry_key> open_at(const std::filesystem::path& root, std::string_view path);

    std::optional<registry_key> create_subkey(std::string_view path) const;
    std::optional<registry_key> open_subkey(std::string_view path) const;
    // Deletes a direct subkey with its values; fails while it has subkeys of its own.
    bool remove_subkey(std::string_view name) const;
    bool exists() const;

    std::optional<reg_value> query(std::string_view name) const;
    // The value when it has exactly this type (and, for dword, 4 bytes).
    std::optional<std::uint32_t> query_dword(std::string_view name) const;
    std::optional<std::uint64_t> query_qword(std::string_view name) const;
    // sz or expand_sz text up to its first NUL; expand_sz is not expanded.
    std::optional<std::u16string> query_string(std::string_view name) const;

    bool set(std::string_view name, reg_type type, std::span<const std::uint8_t> data) const;
    bool set_dword(std::string_view name, std::uint32_t v) const;
    bool set_qword(std::string_view name, std::uint64_t v) const;
    // Stores the text with a terminating NUL.
    bool set_string(std::string_view name, std::u16string_view text, reg_type type = reg_type::sz) const;
    bool set_binary(std::string_view name, std::span<const std::uint8_t> data) const;
    bool remove_value(std::string_view name) const;

    // Value names in the order they were first set; subkey names sorted.
    std::vector<std::string> value_names() const;
    std::vector<std::string> subkey_names() const;

    // Keeps the key's values readable by the owner only (keys holding secrets).
    bool make_private() const;

    const std::filesystem::path& folder() const noexcept { return folder_; }

private:
    explicit registry_key(std::filesystem::path folder) : folder_(std::move(folder)) {}
    static std::optional<registry_key> at(const std::filesystem::path& root, std::string_view path, bool create);
    static std::optional<registry_key> in_hive(registry_hive hive, std::string_view path, bool create);

    std::filesystem::path folder_;
};

// The folder of a hive (under QUILLMAP_ROOT when set).
std::filesystem::path registry_hive_root(registry_hive hive);

} // namespace platform

#pragma once
// The signed update list. The updater leaves "update.ini" and its detached Ed25519 signature
// "update.ini.sig" (64 bytes) in the update folder. The list names the files in section "FILES"
// (keys "1", "2", ... up to the first empty one); each file's own section carries "SHA256", the
// digest of the bytes to install (after unpacking a ".bz2" download), "SIZE", their number
// (decimal), and "VERSION", the file's version. Only files listed with a digest and a size are
// installed, and only when the list's signature holds under the public key of the setting
// "UpdatePublicKey" (64 hex digits) in HKLM "SOFTWARE\Tessaline Inc\Quillmap".

#include "update/digest.hpp"
#include "update/file_version.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace update {

inline constexpr std::string_view update_list_name = "update.ini";
inline constexpr std::string_view update_signature_name = "update.ini.sig";
inline constexpr std::string_view settings_key = "SOFTWARE\\Tessaline Inc\\Quillmap";
inline constexpr std::string_view public_key_value = "UpdatePublicKey";

struct listed_file {
    sha256_digest digest {};
    std::uint64_t size = 0;
    std::optional<four_part_version> version; // none when VERSION is absent or does not parse
};

struct update_list {
    std::map<std::string, listed_file, std::less<>> files; // file name in the install folder -> entry

    const listed_file* find(std::string_view name) const
    {
        auto it = files.find(name);
        return it == files.end() ? nullptr : &it->second;
    }
};

// A name that stays inside the folder it is joined to: one path component, not "." or "..".
bool is_plain_file_name(std::string_view name);

// The files of an update list's text. Listed names that could leave the install folder and
// entries without a well-formed digest and size are not taken.
update_list parse_update_list(std::string_view text);

// The configured public key; throws update_error when none is set or it is malformed.
std::array<std::uint8_t, 32> configured_update_key();

// Reads the list and its signature from `folder` and checks the signature; the text the signature
// holds for. Throws update_error.
std::string read_signed_update_text(const std::filesystem::path& folder, std::span<const std::uint8_t, 32> key);
// The files of the signed list in `folder`; throws update_error.
update_list read_signed_update_list(const std::filesystem::path& folder, std::span<const std::uint8_t, 32> key);

} // namespace update

#pragma once
// The AutoMount records: one registry value per drive letter under
// HKLM "SOFTWARE\Tessaline Inc\Quillmap\AutoMount", holding the site's record enciphered with
// AES-128 (ECB) under a key from the service's settings. A record is
// "URL|user|password|site text|sh|owner uid|options..." with "|" and "\" in a field escaped by "\",
// so every field, empty ones included, comes back; readers of five fields ignore the rest, and a
// record without the options (written before they were kept) still reads. A record without its
// owner is nobody's: never mounted, listed or taken as root's, and removed at start-up.

#include "service/core/automount_store.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

class drv_mgr;

inline constexpr std::string_view automount_key_name = "AutoMount";
// The cipher key: the value automount_cipher_key_value (32 hex digits) of a private (0600) subkey
// of the service's key. Before it existed, the value of that name in the service's own, readable
// key held the key, or else the built-in value did.
inline constexpr std::string_view automount_cipher_key_name = "AutoMountCipher";
inline constexpr std::string_view automount_cipher_key_value = "AutoMountCipherKey";
inline constexpr std::string_view automount_default_cipher_key = "Vax7Q3c)ep#9LnJ[";

using cipher_key = std::array<std::uint8_t, 16>;

// UTF-16LE text with a NUL unit, zero-padded to whole blocks, enciphered, as upper-case hex.
std::string encipher_text(std::u16string_view text, const cipher_key& key);
// Hex of either case (a non-hex character counts as 0, an odd last one is ignored), deciphered up
// to the first NUL unit.
std::u16string decipher_text(std::string_view hex, const cipher_key& key);

std::u16string join_record(const std::vector<std::u16string>& fields);
// The uid a record was stored for; none for a record of fewer than six fields (cut short, or of a
// version before owners were kept) or one whose owner field is not a number.
std::optional<uid_t> record_owner(const std::vector<std::u16string>& fields);
std::vector<std::u16string> split_record(std::u16string_view record);

// The install's cipher key. When there is none yet, a random one is made and stored, every record
// is enciphered again with it (from the old setting's key or the built-in one), and the old setting
// is removed.
cipher_key load_cipher_key();

class registry_automount_store final : public automount_store {
public:
    // Builds the record fields of a connection (URL, user, password, site text, "sh"/"not_sh"/
    // "non_sh"); empty when the connection gives none.
    using record_builder = std::function<std::vector<std::u16string>(iconnection&)>;

    explicit registry_automount_store(cipher_key key, record_builder builder = {});

    bool exists(char16_t letter) override;
    bool remove(char16_t letter, uid_t caller) override;
    bool remove_all(uid_t caller) override;
    bool store(char16_t letter, iconnection& connection, uid_t owner) override;
    std::vector<entry> list() override;

    // The fields of the record stored under `letter`, when there is one.
    std::optional<std::vector<std::u16string>> read(char16_t letter);

private:
    bool may_change(char16_t letter, uid_t caller);

    cipher_key key_;
    record_builder builder_;
};

// The start-up pass: logs in to and mounts every remembered drive, "A" to "Z", each as the user
// who stored it; a record whose owner is no user of this system is skipped.
void process_startup_drives_mount(drv_mgr& drives, registry_automount_store& records);

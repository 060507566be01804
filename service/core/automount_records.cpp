/*
 * Keeps one enciphered record per drive letter as a string value under the service's AutoMount
 * registry key, and mounts those records at start-up. Writing runs store, join_record (escaping),
 * encipher_text (UTF-16LE, a NUL unit, padding to 16 bytes, cipher, hex) and set_string; reading
 * runs read, decipher_text and split_record. The key comes from load_cipher_key, which makes a
 * random one when the private subkey holds none it can parse, and re-enciphers every record under
 * it. The owner is the sixth field, read by record_owner. may_change lets root change any record,
 * and other users their own or an ownerless one.
 */
#include "service/core/automount_records.hpp"

#include "platform/codepage.hpp"
#include "platform/registry.hpp"
#include "service/core/automount_builder.hpp"
#include "service/core/drv_mgr.hpp"
#include "service/core/mount_record_check.hpp"
#include "service/core/rijndael.hpp"
#include "service/ground/service_log.hpp"
#include "service/ground/settings.hpp"

#include <cctype>
#include <charconv>
#include <memory>
#include <openssl/evp.h>
#include <pwd.h>
#include <span>
#include <sys/random.h>

using platform::registry_key;

namespace {

// Cipher block size in bytes: encipher_text pads up to a multiple of it and decipher_text cuts
// down to one.
constexpr std::size_t block = 16;
// A stored value longer than this (with its NUL) is not a record the service wrote.
constexpr std::size_t longest_value = 0x2800;

std::optional<registry_key> service_key()
{
    return registry_key::create(platform::registry_hive::local_machine, service_settings_key);
}

// With make true, the AutoMount subkey is created when absent and restricted. With make false, it
// is only opened, so readers get nullopt when no record was ever stored.
std::optional<registry_key> automount_key(bool make)
{
    auto settings = service_key();
    if (!settings) return std::nullopt;
    auto key = make ? settings->create_subkey(automount_key_name) : settings->open_subkey(automount_key_name);
    // The records hold passwords.
    if (key && make) key->make_private();
    return key;
}

// Each record is a value named by its drive letter: u'D' gives the value name "D".
std::string value_name(char16_t letter) { return platform::utf16_to_utf8(std::u16string(1, letter)); }

// Runs Rijndael in ECB mode in place. data.size() must already be a multiple of block, and both
// callers make sure of that. Success means every bit was processed, so 32 bytes must return 256.
// On failure data is left as it was and false is returned.
bool crypt(const cipher_key& key, bool encrypt, std::vector<std::uint8_t>& data)
{
    Rijndael cipher;
    if (cipher.init(Rijndael::ecb, encrypt ? Rijndael::encrypt : Rijndael::decrypt, key, 0) != 0)
        return false;
    const int bits = static_cast<int>(data.size() * 8);
    std::vector<std::uint8_t> out(data.size());
    if ((encrypt ? cipher.blockEncrypt(data, bits, out) : cipher.blockDecrypt(data, bits, out)) != bits)
        return false;
    data = std::move(out);
    return true;
}

// True only when the passwd database knows uid. A lookup error, including a 16 KiB buffer too
// small for the entry, counts as no account.
bool account_exists(uid_t uid)
{
    passwd entry {};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    return ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

// Any character outside the three ranges yields 0, so parse_cipher_key checks isxdigit before
// calling it.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// Two upper-case digits per byte, high nibble first: {0x0A, 0xF3} gives "0AF3".
std::string hex_of(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (std::uint8_t b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// 32 hex digits, or 16 characters taken as they are (a key set by hand).
std::optional<cipher_key> parse_cipher_key(std::string_view text)
{
    cipher_key key {};
    // Length is tested before hex, so any 16-character text is copied byte for byte and never read
    // as hex.
    if (text.size() == key.size()) {
        std::copy_n(text.begin(), key.size(), key.begin());
        return key;
    }
    // Any length other than 16 or 32 fails. Each digit pair then makes one byte: "7f" gives 0x7F.
    if (text.size() != 2 * key.size()) return std::nullopt;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char hi = text[2 * i], lo = text[2 * i + 1];
        if (!std::isxdigit(static_cast<unsigned char>(hi)) || !std::isxdigit(static_cast<unsigned char>(lo)))
            return std::nullopt;
        key[i] = static_cast<std::uint8_t>(hex_digit(hi) << 4 | hex_digit(lo));
    }
    return key;
}

// Each value is deciphered with from and enciphered again with to. Values that are not strings, or
// are too long to be records, are left as they were.
void encipher_records_again(const cipher_key& from, const cipher_key& to)
{
    auto key = automount_key(false);
    if (!key) return;
    for (const auto& name : key->value_names()) {
        auto value = key->query_string(name);
        if (!value || value->size() + 1 > longest_value) continue;
        key->set_string(name, platform::utf8_to_utf16(encipher_text(decipher_text(platform::utf16_to_utf8(*value), from), to)));
    }
}

} // namespace

// Each UTF-16 unit goes low byte first. "AB" gives 41 00 42 00, then the NUL unit 00 00, then ten
// zero bytes: one block, 32 hex digits once enciphered. A cipher failure gives an empty string.
std::string encipher_text(std::u16string_view text, const cipher_key& key)
{
    std::vector<std::uint8_t> plain;
    for (char16_t c : text) {
        plain.push_back(static_cast<std::uint8_t>(c));
        plain.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    plain.push_back(0);
    plain.push_back(0);
    // Rounds up to whole blocks. An 8-unit text is 16 bytes plus 2 for the NUL, so 18 bytes become
    // 32.
    plain.resize((plain.size() + block - 1) / block * block, 0);
    if (!crypt(key, true, plain)) return {};
    return hex_of(plain);
}

std::u16string decipher_text(std::string_view hex, const cipher_key& key)
{
    std::vector<std::uint8_t> data;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        data.push_back(static_cast<std::uint8_t>(hex_digit(hex[i]) << 4 | hex_digit(hex[i + 1])));
    // Bytes past the last whole block are dropped: 40 bytes decipher as 32. Input of less than one
    // block gives an empty text.
    data.resize(data.size() / block * block);
    if (data.empty() || !crypt(key, false, data)) return {};
    std::u16string text;
    // Units are read low byte first, and reading stops at the first NUL unit, which drops the
    // padding encipher_text added.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (c == 0) break;
        text += c;
    }
    return text;
}

// Fields {u"a|b", u""} become a\|b| with a trailing separator, so split_record gives back the
// empty last field.
std::u16string join_record(const std::vector<std::u16string>& fields)
{
    std::u16string record;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) record += u'|';
        for (char16_t c : fields[i]) {
            if (c == u'|' || c == u'\\') record += u'\\';
            record += c;
        }
    }
    return record;
}

// A backslash takes the next unit literally, and '|' opens a new field. Starting with one empty
// field means an empty record gives one empty field, not none. A lone backslash at the end is kept
// as text.
std::vector<std::u16string> split_record(std::u16string_view record)
{
    std::vector<std::u16string> fields(1);
    for (std::size_t i = 0; i < record.size(); ++i) {
        char16_t c = record[i];
        if (c == u'\\' && i + 1 < record.size()) {
            fields.back() += record[++i];
        } else if (c == u'|') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

cipher_key load_cipher_key()
{
    cipher_key key {};
    std::copy_n(automount_default_cipher_key.begin(), key.size(), key.begin());
    auto settings = service_key();
    auto secret = settings ? settings->create_subkey(automount_cipher_key_name) : std::nullopt;
    // When the private subkey cannot be made or restricted, the built-in key is returned, and
    // records and older settings stay untouched.
    if (!secret || !secret->make_private()) return key;
    // A parsable key already stored in the private subkey is used as it is, and nothing else runs.
    if (auto stored = secret->query_string(automount_cipher_key_value)) {
        if (auto k = parse_cipher_key(platform::utf16_to_utf8(*stored))) return *k;
    }
    // No key of this install yet: the records so far were written with the world-readable setting
    // of old, or with the built-in value.
    if (auto old = settings->query_string(automount_cipher_key_value)) {
        const std::string text = platform::utf16_to_utf8(*old);
        // Only a 16-character older setting is taken, byte for byte. Anything else leaves the
        // built-in key as the one the records are taken to be written with.
        if (text.size() == key.size()) std::copy_n(text.begin(), key.size(), key.begin());
    }
    cipher_key fresh {};
    // If getrandom returns too few bytes, or the new key cannot be saved, the older key is kept
    // and nothing is rewritten, so the next call tries again.
    if (::getrandom(fresh.data(), fresh.size(), 0) != static_cast<ssize_t>(fresh.size())) return key;
    if (!secret->set_string(automount_cipher_key_value, platform::utf8_to_utf16(hex_of(fresh)))) return key;
    // Records are re-enciphered under the new key before the older setting is removed, because
    // that setting may be the only source of the key they were written with.
    encipher_records_again(key, fresh);
    settings->remove_value(automount_cipher_key_value);
    return fresh;
}

registry_automount_store::registry_automount_store(cipher_key key, record_builder builder)
    : key_(key)
    , builder_(std::move(builder))
{
}

// True when a value named by the letter exists, whatever its content or owner.
bool registry_automount_store::exists(char16_t letter)
{
    auto key = automount_key(false);
    return key && key->query(value_name(letter)).has_value();
}

std::optional<uid_t> record_owner(const std::vector<std::u16string>& fields)
{
    // A record without its owner (cut short, or stored before owners were kept) is nobody's: it
    // cannot show it was root's.
    if (fields.size() < 6) return std::nullopt;
    const std::string text = platform::utf16_to_utf8(fields[5]);
    uid_t uid = 0;
    // Accepts decimal digits only: "1000" gives 1000, while "10a", "-1" or a number past uid_t's
    // range give none.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return uid;
}

bool registry_automount_store::may_change(char16_t letter, uid_t caller)
{
    // Root (uid 0) may change any letter.
    if (caller == 0) return true;
    auto fields = read(letter);
    // A record that names no owner is dropped: it holds its letter for nobody.
    const std::optional<uid_t> owner = fields ? record_owner(*fields) : std::nullopt;
    // Other callers may change a letter that has no record, one whose record cannot be read or
    // names no owner, or one they own.
    return !owner || *owner == caller;
}

bool registry_automount_store::remove(char16_t letter, uid_t caller)
{
    if (!may_change(letter, caller)) return false;
    // Whether the value was actually deleted is not reported. True comes back once the caller may
    // change the letter, even when no key or value exists.
    if (auto key = automount_key(false)) key->remove_value(value_name(letter));
    return true;
}

bool registry_automount_store::remove_all(uid_t caller)
{
    auto settings = service_key();
    if (!settings) return false;
    // Root drops the whole AutoMount subkey, ownerless records included.
    if (caller == 0) {
        settings->remove_subkey(automount_key_name);
        return true;
    }
    // Other users go through list, which leaves out ownerless records. remove then skips other
    // users' records, and the result is true either way.
    for (const auto& e : list())
        remove(e.letter, caller);
    return true;
}

bool registry_automount_store::store(char16_t letter, iconnection& connection, uid_t owner)
{
    // may_change is checked with the owner as caller, so a user cannot overwrite another user's
    // letter.
    if (!builder_ || !may_change(letter, owner)) return false;
    auto fields = builder_(connection);
    // URL, user, password, site text and the sh field must all be there, since the owner is
    // inserted at index 5.
    if (fields.size() < 5) return false;
    // Every field must read back whole: a NUL would cut the record short when deciphered.
    for (const auto& f : fields) {
        if (has_control_character(f)) {
            log_event("AutoMount: the record of drive %c holds a control character, not stored\r\n",
                      static_cast<char>(letter));
            return false;
        }
    }
    // A user's records each hold a letter every user shares.
    if (owner != 0) {
        std::uint32_t held = 0;
        // Only records on other letters are counted, so replacing one the owner holds does not
        // count. With a limit of 3 and records on D, E and F, storing F again counts 2 and passes,
        // while storing G counts 3 and fails.
        for (const auto& e : list())
            if (e.owner == owner && e.letter != letter) ++held;
        if (held >= global_settings().MaxDrivesPerUser) {
            log_event("AutoMount: user %u has %u records, the most one user may have\r\n", static_cast<unsigned>(owner),
                      static_cast<unsigned>(held));
            return false;
        }
    }
    // The owner follows the five fields of old; options the builder gives come after it.
    fields.insert(fields.begin() + 5, platform::utf8_to_utf16(std::to_string(owner)));
    // The subkey is created, and restricted, only once every check has passed.
    auto key = automount_key(true);
    if (!key) return false;
    return key->set_string(value_name(letter), platform::utf8_to_utf16(encipher_text(join_record(fields), key_)));
}

std::optional<std::vector<std::u16string>> registry_automount_store::read(char16_t letter)
{
    auto key = automount_key(false);
    auto value = key ? key->query_string(value_name(letter)) : std::nullopt;
    // Values longer than longest_value are not deciphered. A value that does not decipher gives
    // one empty field, not nullopt, and so no owner.
    if (!value || value->size() + 1 > longest_value) return std::nullopt;
    return split_record(decipher_text(platform::utf16_to_utf8(*value), key_));
}

std::vector<automount_store::entry> registry_automount_store::list()
{
    std::vector<entry> entries;
    auto key = automount_key(false);
    if (!key) return entries;
    for (const auto& name : key->value_names()) {
        // Value names come back as UTF-8 and are turned into UTF-16; the first unit is taken as
        // the letter.
        std::u16string wide = platform::utf8_to_utf16(name);
        if (wide.empty()) continue;
        auto fields = read(wide[0]);
        // A record whose owner cannot be read is nobody's: it is left out (the start-up pass
        // removes it).
        const std::optional<uid_t> owner = fields ? record_owner(*fields) : std::nullopt;
        if (!owner) continue;
        // Field 3 is the site text.
        entries.push_back(entry { wide[0], (*fields)[3], *owner });
    }
    return entries;
}

void process_startup_drives_mount(drv_mgr& drives, registry_automount_store& records)
{
    log_event("process_startup_drives_mount...\r\n");
    // Nothing is done when the AutoMount subkey does not exist.
    if (!automount_key(false)) return;
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
        auto fields = records.read(letter);
        if (!fields) continue;
        log_event("drive %c...\r\n", static_cast<char>(letter));
        // The drive comes back as the user who stored it, with that user's rights and nothing more.
        const std::optional<uid_t> owner = record_owner(*fields);
        if (!owner) {
            log_event("process_startup_drives_mount: drive %c: its record names no owner, removed\r\n",
                      static_cast<char>(letter));
            // Removed as caller 0, so may_change lets it go.
            records.remove(letter, 0);
            continue;
        }
        // A record whose owner is not a local account is kept but not mounted.
        if (!account_exists(*owner)) {
            log_event("process_startup_drives_mount: drive %c skipped, its owner %s is not a user here\r\n",
                      static_cast<char>(letter), platform::utf16_to_utf8((*fields)[5]).c_str());
            continue;
        }
        const command_caller caller { no_client, *owner };
        log_event("process_startup_drives_mount: ManageLogin...\r\n");
        std::u16string label;
        // A non-zero login result skips the drive and keeps its record, so the next start tries it
        // again.
        if (log_in_from_record(drives, caller, *fields, label) != 0) continue;
        log_event("process_startup_drives_mount: MountDrive...\r\n");
        drives.MountDrive(caller, std::u16string(1, letter), {}, -1, label);
        // release_pending runs after each mount attempt for this caller.
        drives.release_pending(caller);
    }
}

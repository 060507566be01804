/*
 * Carries out a reg-style command line against the file-backed registry and returns the stdout
 * text, the stderr text and the exit code instead of printing them. run splits the words into a
 * verb, a key and the /v, /t and /d options, resolves the hive, and then hands off to query, add
 * or delete. Each of these checks its own options, the caller's access and the key. Writing to
 * HKLM or HKCR needs effective uid 0, while HKCU is writable by any caller; reading depends on the
 * registry files' own permissions.
 */
#include "platform/qmreg/reg_tool.hpp"

#include "platform/codepage.hpp"
#include "platform/registry.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace qmreg {
namespace {

using platform::reg_type;
using platform::registry_hive;
using platform::registry_key;

// Values set from the command line are small; the limit keeps a mistaken file argument out.
constexpr std::size_t max_data_bytes = 1 << 20;

const char* const usage = "Usage:\n"
                          "  qmreg query  KEY [/v NAME]\n"
                          "  qmreg add    KEY /v NAME [/t REG_SZ|REG_EXPAND_SZ|REG_DWORD|REG_QWORD|REG_BINARY] /d DATA\n"
                          "  qmreg delete KEY /v NAME\n"
                          "KEY starts with HKLM, HKCU or HKCR, e.g. \"HKLM\\SOFTWARE\\Tessaline Inc\\Quillmap\".\n";

// Only ASCII letters are folded; any other byte, including UTF-8, must match exactly.
bool same(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

struct key_name {
    registry_hive hive;
    std::string path;
};

std::optional<key_name> parse_key(std::string_view text)
{
    // Text before the first backslash is the hive and the rest is the path, with trailing
    // backslashes dropped; "HKLM" alone gives an empty path.
    const std::size_t cut = text.find('\\');
    const std::string_view hive = text.substr(0, cut);
    std::string path(cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1));
    while (!path.empty() && path.back() == '\\')
        path.pop_back();
    if (same(hive, "HKLM") || same(hive, "HKEY_LOCAL_MACHINE")) return key_name { registry_hive::local_machine, path };
    if (same(hive, "HKCU") || same(hive, "HKEY_CURRENT_USER")) return key_name { registry_hive::current_user, path };
    if (same(hive, "HKCR") || same(hive, "HKEY_CLASSES_ROOT")) return key_name { registry_hive::classes_root, path };
    return std::nullopt;
}

struct type_name {
    reg_type type;
    std::string_view name;
};
// REG_NONE is listed only so that type_text can name it; parse_type refuses it.
constexpr type_name type_names[] = {
    { reg_type::none, "REG_NONE" },         { reg_type::sz, "REG_SZ" },       { reg_type::expand_sz, "REG_EXPAND_SZ" },
    { reg_type::binary, "REG_BINARY" },     { reg_type::dword, "REG_DWORD" }, { reg_type::qword, "REG_QWORD" },
};

std::optional<reg_type> parse_type(std::string_view text)
{
    for (const auto& t : type_names)
        if (same(text, t.name) && t.type != reg_type::none) return t.type;
    return std::nullopt;
}

std::string type_text(reg_type type)
{
    for (const auto& t : type_names)
        if (t.type == type) return std::string(t.name);
    // Types outside the table are shown by number, for example REG_7.
    return "REG_" + std::to_string(static_cast<std::uint32_t>(type));
}

std::string hex(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

template <class T>
std::string number_text(const std::vector<std::uint8_t>& data)
{
    // Data of the wrong length for its type is shown as hex instead.
    if (data.size() != sizeof(T)) return hex(data);
    std::uint64_t v = 0;
    // Bytes are read little-endian: 78 56 34 12 gives 0x12345678.
    for (std::size_t i = sizeof(T); i-- > 0;)
        v = (v << 8) | data[i];
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, v, 16).ptr;
    return "0x" + std::string(text, end);
}

std::string data_text(const platform::reg_value& value)
{
    switch (value.type) {
    case reg_type::sz:
    case reg_type::expand_sz: {
        std::u16string text;
        // The UTF-16LE text stops at the first NUL, and an odd trailing byte is ignored.
        for (std::size_t i = 0; i + 1 < value.data.size(); i += 2) {
            const char16_t c = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
            if (c == 0) break;
            text += c;
        }
        return platform::utf16_to_utf8(text);
    }
    case reg_type::dword: return number_text<std::uint32_t>(value.data);
    case reg_type::qword: return number_text<std::uint64_t>(value.data);
    default: return hex(value.data);
    }
}

// A number in decimal or, after "0x", hexadecimal, within T.
template <class T>
std::optional<T> parse_number(std::string_view text)
{
    int base = 10;
    // "0x" is taken as a prefix only when something follows it, so "0x" alone is parsed as decimal
    // and fails.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    T v {};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    // A partial parse, an out-of-range value or empty digits are all refused; for example,
    // 4294967296 overflows a uint32_t.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<std::vector<std::uint8_t>> parse_data(reg_type type, std::string_view text)
{
    std::vector<std::uint8_t> data;
    auto little_endian = [&](std::uint64_t v, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i)
            data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    switch (type) {
    case reg_type::dword:
        // The comma operator fills data and then returns it.
        if (auto v = parse_number<std::uint32_t>(text)) return little_endian(*v, 4), data;
        return std::nullopt;
    case reg_type::qword:
        if (auto v = parse_number<std::uint64_t>(text)) return little_endian(*v, 8), data;
        return std::nullopt;
    case reg_type::binary:
        // Binary data is two hex digits per byte with no separators, so "0A1" fails for its odd
        // length.
        if (text.size() % 2 != 0) return std::nullopt;
        for (std::size_t i = 0; i < text.size(); i += 2) {
            std::uint8_t b = 0;
            const auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
            if (error != std::errc() || end != text.data() + i + 2) return std::nullopt;
            data.push_back(b);
        }
        return data;
    default: {
        const std::u16string wide = platform::utf8_to_utf16(text);
        // Text is accepted only when converting it to UTF-16 and back gives the same bytes and it
        // holds no NUL. It is then stored as UTF-16LE with a terminating NUL, so "ab" becomes 61
        // 00 62 00 00 00.
        if (platform::utf16_to_utf8(wide) != text || wide.find(u'\0') != std::u16string::npos) return std::nullopt;
        for (char16_t c : wide)
            little_endian(c, 2);
        little_endian(0, 2);
        return data;
    }
    }
}

// Whether this caller may read the key's values: the folder must let it in and the value file,
// when there is one, let it read.
bool readable(const registry_key& key)
{
    // AT_EACCESS checks against the effective ids, the same ids a later open is judged by.
    if (::faccessat(AT_FDCWD, key.folder().c_str(), X_OK, AT_EACCESS) != 0) return false;
    const auto values = key.folder() / "values";
    // A key with no values file counts as readable; any other failure counts as denied.
    return ::faccessat(AT_FDCWD, values.c_str(), R_OK, AT_EACCESS) == 0 || errno == ENOENT;
}

struct command_line {
    std::string_view verb, key;
    std::optional<std::string_view> value, type, data;
};

std::optional<command_line> parse(const std::vector<std::string_view>& args)
{
    if (args.size() < 2) return std::nullopt;
    command_line c { args[0], args[1], {}, {}, {} };
    // Options come as flag and value pairs; a flag without a value, an unknown flag or a repeated
    // one rejects the whole line.
    for (std::size_t i = 2; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return std::nullopt;
        std::optional<std::string_view>* slot = same(args[i], "/v") ? &c.value
                                                : same(args[i], "/t") ? &c.type
                                                : same(args[i], "/d") ? &c.data
                                                                      : nullptr;
        if (!slot || *slot) return std::nullopt;
        *slot = args[i + 1];
    }
    return c;
}

outcome failure(std::string text) { return { 1, {}, "ERROR: " + std::move(text) + "\n" }; }

const char* const not_found = "The system was unable to find the specified registry key or value.";
const char* const denied = "Access is denied.";

std::optional<registry_key> open_for_reading(const key_name& name, outcome& refused)
{
    // errno is cleared so that a stale EACCES cannot turn a missing key into "Access is denied".
    errno = 0;
    auto key = registry_key::open(name.hive, name.path);
    if (!key) {
        refused = failure(errno == EACCES ? denied : not_found);
        return std::nullopt;
    }
    if (!readable(*key)) {
        refused = failure(denied);
        return std::nullopt;
    }
    return key;
}

outcome query(const command_line& c, const key_name& name)
{
    if (c.type || c.data) return { 1, {}, usage };
    outcome refused;
    auto key = open_for_reading(name, refused);
    if (!key) return refused;
    auto line = [](std::string_view value_name, const platform::reg_value& v) {
        return "    " + std::string(value_name) + "    " + type_text(v.type) + "    " + data_text(v) + "\n";
    };
    // Output starts with the key as typed, then one line per value, then one line per subkey.
    outcome result { 0, std::string(c.key) + "\n", {} };
    if (c.value) {
        auto v = key->query(*c.value);
        if (!v) return failure(not_found);
        result.out += line(*c.value, *v);
        return result;
    }
    for (const std::string& n : key->value_names())
        if (auto v = key->query(n)) result.out += line(n, *v);
    std::string parent(c.key);
    // Trailing backslashes are trimmed so that each subkey joins with a single one.
    while (!parent.empty() && parent.back() == '\\')
        parent.pop_back();
    for (const std::string& sub : key->subkey_names())
        result.out += parent + "\\" + sub + "\n";
    return result;
}

bool may_write(registry_hive hive, uid_t euid) { return hive == registry_hive::current_user || euid == 0; }

outcome add(const command_line& c, const key_name& name, uid_t euid)
{
    if (!c.value || !c.data) return { 1, {}, usage };
    // Without /t the type is REG_SZ.
    const std::optional<reg_type> type = c.type ? parse_type(*c.type) : reg_type::sz;
    if (!type) return failure("Invalid type: " + std::string(*c.type) + ".");
    // The limit on the text is twice the data limit, since binary data takes two characters per
    // byte; it is checked before any parsing.
    if (c.data->size() > 2 * max_data_bytes) return failure("The data is too long.");
    const auto data = parse_data(*type, *c.data);
    if (!data) return failure("Invalid data for " + type_text(*type) + ": " + std::string(*c.data) + ".");
    // The data is checked before permission, so bad data is reported even to a caller who may not
    // write.
    if (!may_write(name.hive, euid)) return failure(denied);
    auto key = registry_key::create(name.hive, name.path);
    // errno from a failed create or set decides between "denied" and the general message.
    if (!key || !key->set(*c.value, *type, *data)) return failure(errno == EACCES ? denied : "The value could not be set.");
    return { 0, "The operation completed successfully.\n", {} };
}

outcome remove(const command_line& c, const key_name& name, uid_t euid)
{
    // delete needs /v and takes no other option; it removes only a value, never the key.
    if (!c.value || c.type || c.data) return { 1, {}, usage };
    if (!may_write(name.hive, euid)) return failure(denied);
    outcome refused;
    auto key = open_for_reading(name, refused);
    if (!key) return refused;
    // Querying first reports a missing value as not found, so a failed remove_value is reported as
    // denied.
    if (!key->query(*c.value)) return failure(not_found);
    if (!key->remove_value(*c.value)) return failure(denied);
    return { 0, "The operation completed successfully.\n", {} };
}

} // namespace

outcome run(const std::vector<std::string_view>& args, uid_t euid)
{
    const auto c = parse(args);
    // A malformed line or an unknown verb prints the usage text with exit code 1.
    if (!c) return { 1, {}, usage };
    const auto name = parse_key(c->key);
    if (!name) return failure("Invalid key name: " + std::string(c->key) + ".");
    if (same(c->verb, "query")) return query(*c, *name);
    if (same(c->verb, "add")) return add(*c, *name, euid);
    if (same(c->verb, "delete")) return remove(*c, *name, euid);
    return { 1, {}, usage };
}

} // namespace qmreg

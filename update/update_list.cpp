/*
 * Reads the signed update list. read_signed_update_text loads the list and its signature through
 * read_small_file and verifies the signature over the exact file bytes before any parsing.
 * parse_update_list then turns those bytes into file entries. configured_update_key supplies the
 * public key from the machine-wide registry setting.
 */
#include "update/update_list.hpp"

#include "platform/codepage.hpp"
#include "platform/registry.hpp"
#include "platform/unique_fd.hpp"
#include "update/messages.hpp"
#include "update/text.hpp"
#include "update/update_ini.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace update {
namespace {

// 1 MiB is the largest file read_small_file accepts, for both the list and its signature.
constexpr std::size_t max_list_bytes = 1u << 20;
constexpr std::string_view digest_key = "SHA256";
constexpr std::string_view size_key = "SIZE";
constexpr std::string_view version_key = "VERSION";

// Decimal digits only, as many bytes as a file may hold.
std::optional<std::uint64_t> parse_size(std::string_view text)
{
    std::uint64_t n = 0;
    // from_chars takes no sign or leading blank and reports values above 2^64 - 1 as out of range.
    // Comparing end with the text's end refuses trailing characters such as "1x".
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// The whole of a regular file in `folder`, never through a link.
std::vector<std::uint8_t> read_small_file(const std::filesystem::path& folder, std::string_view name)
{
    const auto path = folder / name;
    // O_NOFOLLOW makes the open fail when the last path component is a symlink.
    platform::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw_last_error("Error opening file " + quoted(path) + " for reading");
    struct stat st;
    // fstat on the open descriptor, so the type and size checks apply to the very file that is
    // read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max_list_bytes)
        throw update_error("Refusing file " + quoted(path) + ": not a regular file of at most 1 MiB");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A read of zero bytes before the stat size is reached (the file shrank) is reported as
        // EIO.
        if (n <= 0) throw_last_error("Error reading file " + quoted(path), n == 0 ? EIO : errno);
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

} // namespace

bool is_plain_file_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

update_list parse_update_list(std::string_view text)
{
    const update_ini ini(text);
    update_list list;
    // Names are read whole, so a name longer than 63 characters is not cut into the name of a
    // different file. A NUL-carrying name is then refused by is_plain_file_name.
    for (const std::string& name : ini.Files(std::string::npos)) {
        if (!is_plain_file_name(name)) continue;
        auto digest = parse_sha256(ini.Value(name, digest_key, std::string::npos));
        auto size = parse_size(ini.Value(name, size_key, std::string::npos));
        if (!digest || !size) continue;
        // The version is read with the default 63-character cut. If a name is listed twice,
        // emplace keeps its first entry.
        list.files.emplace(name, listed_file { *digest, *size, parse_version(ini.Value(name, version_key)) });
    }
    return list;
}

std::array<std::uint8_t, 32> configured_update_key()
{
    auto key = platform::registry_key::open(platform::registry_hive::local_machine, settings_key);
    std::optional<std::u16string> text = key ? key->query_string(public_key_value) : std::nullopt;
    // A missing registry key, a missing value and a malformed key all end in the same update_error
    // below. The text is trimmed before parsing.
    auto parsed = text ? parse_public_key(trim(platform::utf16_to_utf8(*text))) : std::nullopt;
    if (!parsed)
        throw update_error("No update signing key is set (" + std::string(public_key_value)
                         + ": 64 hexadecimal digits); the update is not installed");
    return *parsed;
}

std::string read_signed_update_text(const std::filesystem::path& folder, std::span<const std::uint8_t, 32> key)
{
    auto text = read_small_file(folder, update_list_name);
    auto signature = read_small_file(folder, update_signature_name);
    if (!ed25519_verify(key, text, signature))
        throw update_error("The signature of " + quoted(folder / update_list_name) + " does not hold");
    // The returned text is exactly the bytes the signature was checked over.
    return std::string(text.begin(), text.end());
}

update_list read_signed_update_list(const std::filesystem::path& folder, std::span<const std::uint8_t, 32> key)
{
    return parse_update_list(read_signed_update_text(folder, key));
}

} // namespace update

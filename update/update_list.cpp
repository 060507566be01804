#include "update/update_list.hpp"

#include "platform/codepage.hpp"
#include "platform/registry.hpp"
#include "platform/unique_fd.hpp"
#include "update/messages.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace update {
namespace {

constexpr std::size_t max_list_bytes = 1u << 20;
constexpr std::string_view files_section = "FILES";
constexpr std::string_view digest_key = "SHA256";

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool same_text(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Initialisation-file reading: sections and keys compare without regard to case, the first of
// duplicate sections and keys wins, lines starting with ';' are comments.
class profile {
public:
    explicit profile(std::string_view text)
    {
        section* current = nullptr;
        while (!text.empty()) {
            auto end = text.find('\n');
            std::string_view line = trim(text.substr(0, end));
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            if (line.empty() || line.front() == ';') continue;
            if (line.front() == '[') {
                auto close = line.find(']');
                std::string_view name = trim(line.substr(1, close == std::string_view::npos ? close : close - 1));
                current = find(name);
                if (!current) current = &sections_.emplace_back(section { std::string(name), {} });
                continue;
            }
            auto eq = line.find('=');
            if (!current || eq == std::string_view::npos) continue;
            current->entries.emplace_back(std::string(trim(line.substr(0, eq))), std::string(trim(line.substr(eq + 1))));
        }
    }

    std::string get(std::string_view section_name, std::string_view key) const
    {
        for (const auto& s : sections_) {
            if (!same_text(s.name, section_name)) continue;
            for (const auto& [k, v] : s.entries)
                if (same_text(k, key)) return v;
            return {};
        }
        return {};
    }

private:
    struct section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
    };

    section* find(std::string_view name)
    {
        auto it = std::find_if(sections_.begin(), sections_.end(), [&](const section& s) { return same_text(s.name, name); });
        return it == sections_.end() ? nullptr : &*it;
    }

    std::vector<section> sections_;
};

// The whole of a regular file in `folder`, never through a link.
std::vector<std::uint8_t> read_small_file(const std::filesystem::path& folder, std::string_view name)
{
    const auto path = folder / name;
    platform::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw_last_error("Error opening file " + quoted(path) + " for reading");
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max_list_bytes)
        throw update_error("Refusing file " + quoted(path) + ": not a regular file of at most 1 MiB");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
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
    profile ini(text);
    update_list list;
    for (unsigned i = 1;; ++i) {
        std::string name = ini.get(files_section, std::to_string(i));
        if (name.empty()) break;
        if (!is_plain_file_name(name)) continue;
        if (auto digest = parse_sha256(ini.get(name, digest_key))) list.files.emplace(name, *digest);
    }
    return list;
}

std::array<std::uint8_t, 32> configured_update_key()
{
    auto key = platform::registry_key::open(platform::registry_hive::local_machine, settings_key);
    std::optional<std::u16string> text = key ? key->query_string(public_key_value) : std::nullopt;
    auto parsed = text ? parse_public_key(trim(platform::utf16_to_utf8(*text))) : std::nullopt;
    if (!parsed)
        throw update_error("No update signing key is set (" + std::string(public_key_value)
                         + ": 64 hexadecimal digits); the update is not installed");
    return *parsed;
}

update_list read_signed_update_list(const std::filesystem::path& folder, std::span<const std::uint8_t, 32> key)
{
    auto text = read_small_file(folder, update_list_name);
    auto signature = read_small_file(folder, update_signature_name);
    if (!ed25519_verify(key, text, signature))
        throw update_error("The signature of " + quoted(folder / update_list_name) + " does not hold");
    return parse_update_list(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

} // namespace update

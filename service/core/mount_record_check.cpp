/*
 * Checks a mount command record field by field and returns a short name for the first faulty
 * field, or an empty string when all fields pass. The order is mount point, site address by
 * command code, ASCII login and proxy text, UTF-16 texts, proxy port, then the optional extension.
 */
#include "service/core/mount_record_check.hpp"

#include "platform/codepage.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string_view>

namespace {

constexpr std::uint32_t newest_version = 6;

bool has_control(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // ASCII controls and DEL are refused, while bytes from 0x80 up, such as UTF-8, pass.
        return u < 0x20 || u == 0x7f;
    });
}

bool is_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// "X", "X:" or a folder (longer than two characters); what a folder must be (absolute, the
// caller's, no links on the way) the drive manager checks and logs when it mounts it.
bool mount_point_parses(std::string_view m, bool letter_only)
{
    if (m.empty() || has_control(m))
        return false;
    // Example: "Q" and "q:" pass, "Q1" fails, and "/mnt/x" passes only when folders are allowed.
    if (m.size() <= 2)
        return is_letter(m[0]) && (m.size() == 1 || m[1] == ':');
    return !letter_only;
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A site address with a scheme the command takes (or none) and a server name. The TLS schemes
// parse, so the login refuses them with their own code.
bool url_parses(std::string_view url, std::initializer_list<std::string_view> schemes)
{
    if (url.empty() || has_control(url) || url.find(' ') != std::string_view::npos)
        return false;
    std::string_view rest = url;
    // The scheme is compared in lower case; without "://" the whole text is the host part.
    if (const auto sep = url.find("://"); sep != std::string_view::npos) {
        const std::string scheme = lower(url.substr(0, sep));
        if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end())
            return false;
        rest = url.substr(sep + 3);
    }
    // The server runs up to the first '/' or ':', so ":80/x" has no server and fails.
    const std::string_view server = rest.substr(0, rest.find_first_of("/:"));
    return !server.empty();
}

} // namespace

bool has_control_character(std::u16string_view text)
{
    // UTF-16 text is also refused for the C1 range 0x7f to 0x9f.
    return std::any_of(text.begin(), text.end(),
                       [](char16_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); });
}

std::string mount_record_fault(std::uint32_t code, const cvdtserv_cmds::mount_drive2_cmd& base,
                               const cvdtserv_cmds::mount_extension* ext, const std::u16string* storage_server,
                               const std::vector<cvdtserv_cmds::QMFTPCREDENTIALS_WRAP>* credentials)
{
    // mntd takes only the HTTP schemes and mntf only the FTP ones; any other code takes all four.
    const bool dav = code == cmd::mntd;
    const bool ftp = code == cmd::mntf;
    // Records are kept per letter: a folder is only mounted.
    if (!mount_point_parses(base.DriveLetter, base.ScheduleAutoMountOnly != 0))
        return "drive letter or folder";
    const bool url_ok = dav ? url_parses(base.URL, {"http", "https"})
                        : ftp ? url_parses(base.URL, {"ftp", "ftps"})
                              : url_parses(base.URL, {"http", "https", "ftp", "ftps"});
    if (!url_ok)
        return "site address";
    for (const std::string* text : {&base.User, &base.Pass, &base.ProxyUser, &base.ProxyPass, &base.ProxyHost})
        if (has_control(*text))
            return "login or proxy text";
    if (has_control_character(base.Param))
        return "site text";
    if (credentials != nullptr)
        for (const auto& c : *credentials)
            if (has_control(c.user) || has_control(c.password))
                return "login or proxy text";
    if (storage_server != nullptr && has_control_character(*storage_server))
        return "storage server";
    // Port 0 passes this check; only values above 65535 are refused.
    if (base.ProxyPort > 65535)
        return "proxy port";
    if (ext != nullptr) {
        // Only versions 1 to 6 and kinds 0 or 1 pass; a code page must be ACP, OEM, or one with an
        // iconv name.
        if (ext->Version == 0 || ext->Version > newest_version)
            return "version " + std::to_string(ext->Version);
        if (ext->Kind > 1)
            return "kind";
        if (has_control_character(ext->VolumeLabel))
            return "volume label";
        if (ext->CodePage != platform::cp_acp && ext->CodePage != platform::cp_oemcp &&
            platform::codepage_iconv_name(ext->CodePage) == nullptr)
            return "code page " + std::to_string(ext->CodePage);
    }
    return {};
}

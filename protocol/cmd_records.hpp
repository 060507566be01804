#pragma once
// Records of the command pipe: the header of every message, the common replies, the fixed-layout
// requests (read at their offsets, every field bounded by the bytes received) and the archive records
// of the mount, unmount and label commands. Readers give nullopt for a malformed request.

#include "protocol/cmd_codes.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

using cmd_bytes = std::span<const std::uint8_t>;

struct cmd_header {
    std::uint32_t length = 0;
    std::uint32_t code = 0;
    static constexpr std::size_t size = 8;
};
std::optional<cmd_header> read_cmd_header(cmd_bytes message);

// The 12-byte reply of most commands: {12, code, result byte, 3 bytes padding}.
std::vector<std::uint8_t> make_cmd_reply(std::uint32_t code, bool result);

// 'gver': {12, 'gver', the service's version}.
std::vector<std::uint8_t> make_version_reply();

// The 20-byte reply of the mount commands, for progress and for the final result.
struct mount_reply {
    static constexpr std::uint32_t size = 20;
    std::uint8_t ok = 0;
    std::uint32_t progress = 0;
    std::int32_t result = 0;
    std::vector<std::uint8_t> encode() const;
};

// 'umnt' and 'labl': {16, code, ok, 3 padding, i32 result}.
std::vector<std::uint8_t> make_result_reply(std::uint32_t code, bool ok);

// ---- fixed-layout requests ----

struct gver_request {
    bool extended_statistics = false;  // length field 12 and flags bit 0
};
gver_request read_gver(cmd_bytes message);

struct mnt_request {
    char letter = 0;
    bool mount = false;
    bool bind = false;
};
std::optional<mnt_request> read_mnt(cmd_bytes message);

struct lgin_request {
    std::u16string user;
    std::u16string password;
    std::u16string url;
    std::u16string site_text;
    bool hosted = false;
};
std::optional<lgin_request> read_lgin(cmd_bytes message);

std::optional<char16_t> read_gdpr(cmd_bytes message);

struct aumt_request {
    char16_t drive_letter = 0;
    bool enable = false;
    char16_t record_letter = 0;
};
std::optional<aumt_request> read_aumt(cmd_bytes message);

struct size_request {
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    std::u16string letters;
};
std::optional<size_request> read_size(cmd_bytes message);

struct wrpr_request {
    std::u16string mount_point;  // the letter, or the folder path when the letter field is 0
    bool protect = false;
};
std::optional<wrpr_request> read_wrpr(cmd_bytes message);

struct prxy_request {
    std::string host;
    std::uint32_t port = 0;
};
std::optional<prxy_request> read_prxy(cmd_bytes message);

struct sstg_request {
    std::uint32_t flags = 0;
    std::string letters;
};
std::optional<sstg_request> read_sstg(cmd_bytes message);

struct ssui_request {
    std::uint32_t identifier = 0;
    std::uint32_t interval = 0;
    std::uint8_t flag = 0;
    std::string letters;
};
std::optional<ssui_request> read_ssui(cmd_bytes message);

std::optional<std::string> read_us(cmd_bytes message);

// ---- fixed-layout replies ----

inline constexpr std::size_t drives_text_units = 256;  // WCHAR[256] of 'gdsl' and 'gadl'

// 'gdsl': {524, 'gdsl', 1, padding, WCHAR[256] text with its NUL (cut at 255), zeros}.
std::vector<std::uint8_t> make_gdsl_reply(std::u16string_view text);
// 'gdpr': {12 + 2n, 'gdpr', found, automount, site text with its NUL}.
std::vector<std::uint8_t> make_gdpr_reply(bool found, bool automount, std::u16string_view site_text);
// 'gadl': {524 + 2n, 'gadl', 1, padding, WCHAR[256] letters with NUL, then each text with its NUL,
// then one more NUL}. n counts the code units after offset 522.
std::vector<std::uint8_t> make_gadl_reply(std::u16string_view letters, const std::vector<std::u16string>& texts);
// The 28-byte 'us' answer when none of the letters names a drive.
std::vector<std::uint8_t> make_us_failure_reply();
inline constexpr std::size_t us_head_size = 12;

// ---- archive records ----

namespace cvdtserv_cmds {

// 'mnt2', and the base of 'mntd' and 'mntf'.
struct mount_drive2_cmd {
    std::uint32_t code = cmd::mnt2;
    std::uint32_t cbSize = 60;
    std::string DriveLetter;
    std::string URL;
    std::string User;
    std::string Pass;
    std::string ProxyUser;
    std::string ProxyPass;
    std::string ProxyHost;
    std::uint32_t ProxyPort = 0;
    std::u16string Param;
    std::uint32_t AutoRemove = 0;
    std::uint32_t ScheduleAutoMountOnly = 0;
    std::uint32_t IsICSorTL = 0;
};

// Fields shared by 'mntd' and 'mntf' after the base.
struct mount_extension {
    std::uint32_t Version = 6;
    std::uint32_t Kind = 0;
    std::uint32_t CodePage = 0;
    std::uint32_t ConnectionFlag = 0;  // present when Version != 1
    std::u16string VolumeLabel;        // present when Version >= 3
};

struct mount_dav_cmd : mount_drive2_cmd, mount_extension {
    std::u16string StorageServer;  // present when Version >= 4
    std::uint32_t RateLimit = 0;   // present when Version >= 6
};

// QMFTPRESTRICTIONS: 48 bytes the service carries to the FTP login record as they are.
struct QMFTPRESTRICTIONS {
    std::array<std::uint8_t, 48> bytes {};
};

struct QMFTPCREDENTIALS_WRAP {
    std::uint32_t type_mask = 0;
    std::string user;
    std::string password;
};

struct mount_ftp_cmd : mount_drive2_cmd, mount_extension {
    std::uint32_t IsPassive = 0;
    std::vector<QMFTPRESTRICTIONS> restrictions;
    std::vector<QMFTPCREDENTIALS_WRAP> credentials;
};

struct unmount_cmd {
    std::string mount_point;
};

struct label_cmd {
    std::string mount_point;
    std::u16string label;
};

// Readers take the whole message; nullopt when the record is cut short or its code is not the record's.
std::optional<mount_drive2_cmd> read_mount_drive2(cmd_bytes message);
std::optional<mount_dav_cmd> read_mount_dav(cmd_bytes message);
std::optional<mount_ftp_cmd> read_mount_ftp(cmd_bytes message);
std::optional<unmount_cmd> read_unmount(cmd_bytes message);
std::optional<label_cmd> read_label(cmd_bytes message);

// Writers build the whole message with its length in the header, as a client sends it.
std::vector<std::uint8_t> write_mount_drive2(const mount_drive2_cmd& cmd);
std::vector<std::uint8_t> write_mount_dav(const mount_dav_cmd& cmd);
std::vector<std::uint8_t> write_mount_ftp(const mount_ftp_cmd& cmd);
std::vector<std::uint8_t> write_unmount(const unmount_cmd& cmd);
std::vector<std::uint8_t> write_label(const label_cmd& cmd);

} // namespace cvdtserv_cmds

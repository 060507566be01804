#pragma once
// The command-pipe records from the client's side: the fixed-layout requests as a client builds
// them and the replies as it reads them. The archive records' writers are in cmd_records.hpp.

#include "protocol/cmd_records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

using cmd_message = std::vector<std::uint8_t>;

cmd_message write_header_only(std::uint32_t code);  // 'gdsl', 'gadl', 'snaw'
cmd_message write_gver(std::uint32_t flags);
cmd_message write_mnt(char letter, bool mount, bool bind);
cmd_message write_lgin(std::u16string_view user, std::u16string_view password, std::u16string_view url,
                       std::u16string_view site_text, bool hosted);
cmd_message write_gdpr(char16_t letter);
cmd_message write_aumt(char16_t drive_letter, bool enable, char16_t record_letter);
cmd_message write_size(char16_t letter, std::uint64_t total, std::uint64_t free);
// A one-character mount point travels as the letter, a longer one as the folder path.
cmd_message write_wrpr(std::u16string_view mount_point, bool protect);
// The host is cut at 127 bytes, the path at 127 characters.
cmd_message write_prxy(std::string_view host, std::uint32_t port);
cmd_message write_outp(std::u16string_view path);
cmd_message write_sstg(std::uint32_t flags, std::string_view letters);
cmd_message write_ssui(std::uint32_t identifier, std::uint32_t interval, std::uint8_t flag, std::string_view letters);
cmd_message write_us(std::string_view letters);

// Replies: nullopt unless the reply has the exact size (or, for variable ones, a sound layout).
std::optional<bool> read_cmd_reply(cmd_bytes reply, std::uint32_t code);
std::optional<std::uint32_t> read_gver_reply(cmd_bytes reply);
std::optional<mount_reply> read_mount_reply(cmd_bytes reply);
struct result_reply {
    bool ok = false;
    std::int32_t result = -1;
};
std::optional<result_reply> read_result_reply(cmd_bytes reply, std::uint32_t code);
std::optional<std::u16string> read_gdsl_reply(cmd_bytes reply);
struct gdpr_reply {
    bool found = false;
    bool automount = false;
    std::u16string site_text;
};
std::optional<gdpr_reply> read_gdpr_reply(cmd_bytes reply);
struct gadl_reply {
    std::u16string letters;
    std::vector<std::u16string> site_texts;
};
std::optional<gadl_reply> read_gadl_reply(cmd_bytes reply);

#pragma once
// The fixed-layout requests the client sends on the command pipe, each built whole with its length
// in the header. The archive records (mounts, unmount, label) are written by cmd_records.

#include <cstdint>
#include <string_view>
#include <vector>

namespace qmapi::request {

using bytes = std::vector<std::uint8_t>;

bytes gver();                                            // {12, 'gver', flags 0}
bytes mnt(char letter, bool mount, bool bind);           // mount, unmount or remove all by letter
bytes header_only(std::uint32_t code);                   // 'gdsl', 'gadl'
bytes gdpr(char16_t letter);
bytes aumt(char16_t drive_letter, bool enable, char16_t record_letter);
bytes size(char16_t letter, std::uint64_t total, std::uint64_t free);
// A letter, or (letter 0) a folder path after offset 12 without terminator.
bytes wrpr_letter(char16_t letter, bool protect);
bytes wrpr_path(std::u16string_view path, bool protect);
bytes snaw();
bytes sstg(std::uint32_t flags, std::string_view letters);
bytes ssui(std::uint32_t identifier, std::uint32_t interval, std::uint8_t flag, std::string_view letters);
bytes us(std::string_view letters);
// Host cut to 127 bytes (at a character boundary) and NUL-terminated in a 128-byte field.
bytes prxy(std::string_view host, std::uint32_t port);
bytes lgin(std::u16string_view user, std::u16string_view password, std::u16string_view url,
           std::u16string_view site_text, bool hosted);
// Path cut to 127 units in a 128-unit field.
bytes outp(std::u16string_view path);

} // namespace qmapi::request

/*
 * Builds each request the service takes as bytes: a u32 total length, the u32 command code, then
 * the fields. Fixed-length requests are padded with zeros up to the length their header states.
 * Letter requests add the narrow letters and a NUL after a fixed part, padding to the fixed size
 * plus the letter count. Text requests size themselves from their UTF-16 text.
 */
#include "api/requests.hpp"

#include "platform/bytes.hpp"
#include "service/core/cmd_codes.hpp"

#include <algorithm>

namespace qmapi::request {
namespace {

// Starts a request whose length is known up front.
platform::byte_writer head(std::uint32_t length, std::uint32_t code)
{
    platform::byte_writer w;
    w.u32(length);
    w.u32(code);
    return w;
}

// Narrow letters with their NUL, padded to the request's length.
bytes with_letters(platform::byte_writer w, std::string_view letters, std::size_t length)
{
    w.bytes(platform::as_bytes(letters));
    w.u8(0);
    // For example, us("AB") states length 14; the header, "AB" and the NUL fill 11 bytes, and
    // three zeros follow.
    w.zeros(length - w.size());
    return w.take();
}

std::uint32_t length_with(std::size_t fixed, std::string_view letters)
{
    return static_cast<std::uint32_t>(fixed + letters.size());
}

} // namespace

bytes gver()
{
    auto w = head(12, cmd::gver);
    w.u32(0);
    return w.take();
}

bytes mnt(char letter, bool mount, bool bind)
{
    auto w = head(12, cmd::mnt);
    w.u8(static_cast<std::uint8_t>(letter));
    w.u8(mount ? 1 : 0);
    w.u8(bind ? 1 : 0);
    w.u8(0);
    return w.take();
}

bytes header_only(std::uint32_t code) { return head(8, code).take(); }

bytes gdpr(char16_t letter)
{
    auto w = head(12, cmd::gdpr);
    w.u16(letter);
    w.zeros(2);
    return w.take();
}

bytes aumt(char16_t drive_letter, bool enable, char16_t record_letter)
{
    auto w = head(16, cmd::aumt);
    w.u16(drive_letter);
    w.u8(enable ? 1 : 0);
    w.u8(0);
    w.u16(record_letter);
    w.zeros(2);
    return w.take();
}

bytes size(char16_t letter, std::uint64_t total, std::uint64_t free)
{
    auto w = head(32, cmd::size);
    w.u64(total);
    w.u64(free);
    w.u16(letter);
    w.zeros(6);
    return w.take();
}

bytes wrpr_letter(char16_t letter, bool protect)
{
    auto w = head(12, cmd::wrpr);
    w.u16(letter);
    w.u8(protect ? 1 : 0);
    w.u8(0);
    return w.take();
}

bytes wrpr_path(std::u16string_view path, bool protect)
{
    auto w = head(static_cast<std::uint32_t>(12 + 2 * path.size()), cmd::wrpr);
    // Letter 0 marks the path form. The path follows the four fixed bytes, and the length grows by
    // two bytes per unit.
    w.u16(0);
    w.u8(protect ? 1 : 0);
    w.u8(0);
    w.utf16(path);
    return w.take();
}

bytes snaw()
{
    auto w = head(12, cmd::snaw);
    w.u8(1);
    w.zeros(3);
    return w.take();
}

bytes sstg(std::uint32_t flags, std::string_view letters)
{
    std::uint32_t length = length_with(16, letters);
    auto w = head(length, cmd::sstg);
    w.u32(flags);
    return with_letters(std::move(w), letters, length);
}

bytes ssui(std::uint32_t identifier, std::uint32_t interval, std::uint8_t flag, std::string_view letters)
{
    std::uint32_t length = length_with(20, letters);
    auto w = head(length, cmd::ssui);
    w.u32(identifier);
    w.u32(interval);
    w.u8(flag);
    return with_letters(std::move(w), letters, length);
}

bytes us(std::string_view letters)
{
    std::uint32_t length = length_with(12, letters);
    return with_letters(head(length, cmd::us), letters, length);
}

bytes prxy(std::string_view host, std::uint32_t port)
{
    std::size_t n = std::min<std::size_t>(host.size(), 127);
    // Never split a UTF-8 sequence: back up over continuation bytes.
    while (n < host.size() && n > 0 && (static_cast<unsigned char>(host[n]) & 0xC0) == 0x80)
        --n;
    auto w = head(140, cmd::prxy);
    w.bytes(platform::as_bytes(host.substr(0, n)));
    // At most 127 host bytes after the 8-byte header leave at least one zero before the port at
    // byte 136.
    w.zeros(136 - w.size());
    w.u32(port);
    return w.take();
}

bytes lgin(std::u16string_view user, std::u16string_view password, std::u16string_view url,
           std::u16string_view site_text, bool hosted)
{
    std::size_t units = user.size() + password.size() + url.size() + site_text.size();
    std::uint32_t length = static_cast<std::uint32_t>(36 + 2 * units);
    auto w = head(length, cmd::lgin);
    for (auto text : { user, password, url, site_text })
        w.u32(static_cast<std::uint32_t>(text.size()));
    w.u8(hosted ? 1 : 0);
    w.u8(0);
    for (auto text : { user, password, url, site_text })
        w.utf16(text);
    // The fixed part is 26 bytes, so ten zeros pad it: user "u" alone gives length 38 with 28
    // bytes written.
    w.zeros(length - w.size());
    return w.take();
}

bytes outp(std::u16string_view path)
{
    auto w = head(264, cmd::outp);
    // At most 127 units, 254 bytes, so at least one zero unit follows inside the 264.
    w.utf16(path.substr(0, 127));
    w.zeros(264 - w.size());
    return w.take();
}

} // namespace qmapi::request

/*
 * Builds the client's fixed-layout requests and parses the service's replies on the command pipe.
 * Each writer calls start, writes its fields, then calls finish: start leaves a zero length word
 * before the code, and finish pads with zeros up to a minimum size, where one is given, before
 * writing the real byte count into that word. Each reader checks the size and the code through
 * head_is before it takes any field. The size is either an exact size or a length word that must
 * equal the bytes received, so a short or mislabelled reply gives nullopt.
 */
#include "protocol/cmd_client_records.hpp"

#include "platform/bytes.hpp"

#include <algorithm>

using platform::byte_reader;
using platform::byte_writer;

namespace {

// Starts a message; finish() writes its length into the header.
byte_writer start(std::uint32_t code)
{
    byte_writer w;
    w.u32(0);
    w.u32(code);
    return w;
}

// Padding comes before the patch, so the length word counts the padding too; with the default 0
// nothing is added.
cmd_message finish(byte_writer& w, std::size_t length = 0)
{
    if (w.size() < length) w.zeros(length - w.size());
    w.patch_u32(0, static_cast<std::uint32_t>(w.size()));
    return w.take();
}

// Writes the text up to its first NUL and then one NUL; text without a NUL is written whole, so
// the field takes its bytes plus one.
void terminated(byte_writer& w, std::string_view text)
{
    text = text.substr(0, text.find('\0'));
    w.bytes(platform::as_bytes(text));
    w.u8(0);
}

// UTF-16 text up to its NUL, which must lie inside `units` units of the reader.
std::optional<std::u16string> terminated_utf16(byte_reader& r, std::size_t units)
{
    std::u16string text;
    for (std::size_t i = 0; i < units; ++i) {
        char16_t c = r.u16();
        if (!r.ok()) return std::nullopt;
        if (c == 0) return text;
        text += c;
    }
    return std::nullopt;
}

// ok() is tested after both words, so a reply too short to hold them fails whatever the reads
// returned.
bool head_is(byte_reader& r, std::size_t size, std::uint32_t code)
{
    return r.u32() == size && r.u32() == code && r.ok();
}

} // namespace

cmd_message write_header_only(std::uint32_t code)
{
    auto w = start(code);
    return finish(w);
}

cmd_message write_gver(std::uint32_t flags)
{
    auto w = start(cmd::gver);
    w.u32(flags);
    return finish(w);
}

cmd_message write_mnt(char letter, bool mount, bool bind)
{
    auto w = start(cmd::mnt);
    w.u8(static_cast<std::uint8_t>(letter));
    w.u8(mount);
    w.u8(bind);
    w.u8(0);
    return finish(w);
}

cmd_message write_lgin(std::u16string_view user, std::u16string_view password, std::u16string_view url,
                       std::u16string_view site_text, bool hosted)
{
    auto w = start(cmd::lgin);
    // The four lengths count UTF-16 code units and precede the texts, which are written without
    // NULs.
    for (auto s : { user, password, url, site_text })
        w.u32(static_cast<std::uint32_t>(s.size()));
    w.u8(hosted);
    w.u8(0);
    for (auto s : { user, password, url, site_text })
        w.utf16(s);
    w.zeros(10);
    return finish(w);
}

cmd_message write_gdpr(char16_t letter)
{
    auto w = start(cmd::gdpr);
    w.u16(letter);
    // 8 header bytes and the 2-byte letter make 10, padded to 12.
    return finish(w, 12);
}

cmd_message write_aumt(char16_t drive_letter, bool enable, char16_t record_letter)
{
    auto w = start(cmd::aumt);
    w.u16(drive_letter);
    w.u8(enable);
    w.u8(0);
    w.u16(record_letter);
    // 8 + 2 + 1 + 1 + 2 = 14 bytes, padded to 16.
    return finish(w, 16);
}

cmd_message write_size(char16_t letter, std::uint64_t total, std::uint64_t free)
{
    auto w = start(cmd::size);
    w.u64(total);
    w.u64(free);
    w.u16(letter);
    // The letter sits at offset 24 and the padding brings the message to 32, so read_size counts
    // (32 - 32) / 2 + 1 = 1 letter.
    return finish(w, 32);
}

cmd_message write_wrpr(std::u16string_view mount_point, bool protect)
{
    auto w = start(cmd::wrpr);
    // A path of n units gives the length 12 + 2n, from which read_wrpr takes (length - 12) / 2
    // units; the path carries no NUL.
    bool letter = mount_point.size() == 1;
    w.u16(letter ? mount_point[0] : 0);
    w.u8(protect);
    w.u8(0);
    if (!letter) w.utf16(mount_point);
    return finish(w);
}

cmd_message write_prxy(std::string_view host, std::uint32_t port)
{
    auto w = start(cmd::prxy);
    // At most 127 bytes and a NUL from offset 8 end by 136, so the zeros fill to 136 and the port
    // lands at 136 in a 140-byte message.
    terminated(w, host.substr(0, 127));
    w.zeros(136 - w.size());
    w.u32(port);
    return finish(w);
}

cmd_message write_outp(std::u16string_view path)
{
    auto w = start(cmd::outp);
    w.utf16(path.substr(0, 127));
    // 127 units end at byte 262, and padding to 264 leaves a NUL unit after even the longest path.
    return finish(w, 264);
}

cmd_message write_sstg(std::uint32_t flags, std::string_view letters)
{
    auto w = start(cmd::sstg);
    w.u32(flags);
    terminated(w, letters);
    // Padding uses letters.size(), not the cut length: "CD" gives 8 + 4 + 3 = 15 bytes, padded to
    // 18.
    return finish(w, letters.size() + 16);
}

cmd_message write_ssui(std::uint32_t identifier, std::uint32_t interval, std::uint8_t flag, std::string_view letters)
{
    auto w = start(cmd::ssui);
    w.u32(identifier);
    w.u32(interval);
    w.u8(flag);
    terminated(w, letters);
    // Letters start at offset 17, right after the flag byte; "C" gives 19 bytes, padded to 21.
    return finish(w, letters.size() + 20);
}

cmd_message write_us(std::string_view letters)
{
    auto w = start(cmd::us);
    terminated(w, letters);
    return finish(w, letters.size() + 12);
}

std::optional<bool> read_cmd_reply(cmd_bytes reply, std::uint32_t code)
{
    byte_reader r(reply);
    if (reply.size() != 12 || !head_is(r, 12, code)) return std::nullopt;
    return r.u8() != 0;
}

std::optional<std::uint32_t> read_gver_reply(cmd_bytes reply)
{
    byte_reader r(reply);
    if (reply.size() != 12 || !head_is(r, 12, cmd::gver)) return std::nullopt;
    return r.u32();
}

std::optional<mount_reply> read_mount_reply(cmd_bytes reply)
{
    byte_reader r(reply);
    if (reply.size() != mount_reply::size || !head_is(r, mount_reply::size, cmd::mnt)) return std::nullopt;
    mount_reply m;
    m.ok = r.u8();
    r.skip(3);
    m.progress = r.u32();
    m.result = r.i32();
    return m;
}

std::optional<result_reply> read_result_reply(cmd_bytes reply, std::uint32_t code)
{
    byte_reader r(reply);
    if (reply.size() != 16 || !head_is(r, 16, code)) return std::nullopt;
    result_reply out;
    out.ok = r.u8() != 0;
    r.skip(3);
    out.result = r.i32();
    return out;
}

std::optional<std::u16string> read_gdsl_reply(cmd_bytes reply)
{
    byte_reader r(reply);
    if (reply.size() != 524 || !head_is(r, 524, cmd::gdsl)) return std::nullopt;
    // Skips the status byte and its padding; the 256-unit field must hold its NUL, so the text has
    // at most 255 letters.
    r.skip(2);
    return terminated_utf16(r, drives_text_units);
}

std::optional<gdpr_reply> read_gdpr_reply(cmd_bytes reply)
{
    byte_reader r(reply);
    if (!head_is(r, reply.size(), cmd::gdpr)) return std::nullopt;
    gdpr_reply out;
    out.found = r.u8() != 0;
    out.automount = r.u8() != 0;
    auto text = terminated_utf16(r, r.remaining() / 2);
    if (!text) return std::nullopt;
    out.site_text = std::move(*text);
    return out;
}

std::optional<gadl_reply> read_gadl_reply(cmd_bytes reply)
{
    byte_reader r(reply);
    // The size test follows head_is, so a reply under 524 bytes is refused even when its length
    // word matches.
    if (!head_is(r, reply.size(), cmd::gadl) || reply.size() < 524) return std::nullopt;
    r.skip(2);
    auto letters = terminated_utf16(r, drives_text_units);
    if (!letters) return std::nullopt;
    // Site texts start at offset 522, the end of the 256-unit letters field, wherever the letters'
    // NUL lies.
    byte_reader texts(reply.subspan(522));
    gadl_reply out { std::move(*letters), {} };
    // One site text is read per letter, so a reply with fewer NUL-ended texts than letters fails;
    // the closing extra NUL is not read.
    for (std::size_t i = 0; i < out.letters.size(); ++i) {
        auto text = terminated_utf16(texts, texts.remaining() / 2);
        if (!text) return std::nullopt;
        out.site_texts.push_back(std::move(*text));
    }
    return out;
}

/*
 * Reads and builds the service side of the command pipe: the common replies, fixed-layout requests
 * taken at their offsets, and archive records for the mount, unmount and label commands.
 * Fixed-layout readers use a byte_reader and test ok() before returning, take text only up to a
 * NUL found inside the message, and check each length taken from the message against the bytes
 * left before reading. Archive records use an archive_reader or archive_writer over the same byte
 * buffers. Each read_ function takes fields in the order its write_ function writes them, and the
 * Version field decides which optional fields follow.
 */
#include "protocol/cmd_records.hpp"

#include "platform/bytes.hpp"
#include "platform/mfc_archive.hpp"

#include <algorithm>
#include <cstring>

using platform::archive_reader;
using platform::archive_writer;
using platform::byte_reader;
using platform::byte_writer;

namespace {

// Narrow text that ends at its NUL, which must lie inside the message.
std::optional<std::string> terminated_text(cmd_bytes message, std::size_t offset)
{
    // An offset equal to the size passes here but leaves an empty rest with no NUL, so it fails
    // below.
    if (offset > message.size()) return std::nullopt;
    auto rest = message.subspan(offset);
    auto end = std::find(rest.begin(), rest.end(), std::uint8_t { 0 });
    if (end == rest.end()) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(rest.data()), static_cast<std::size_t>(end - rest.begin()));
}

void head(byte_writer& w, std::uint32_t length, std::uint32_t code)
{
    w.u32(length);
    w.u32(code);
}

// Writes exactly units code units: the text is cut to units - 1 and the rest is zero-filled, so a
// NUL always ends it. With 256 units, a 300-unit text keeps 255 units plus one zero unit, 512
// bytes.
void text_field(byte_writer& w, std::u16string_view text, std::size_t units)
{
    text = text.substr(0, units - 1);
    w.utf16(text);
    w.zeros(2 * (units - text.size()));
}

} // namespace

std::optional<cmd_header> read_cmd_header(cmd_bytes message)
{
    byte_reader r(message);
    cmd_header h;
    h.length = r.u32();
    h.code = r.u32();
    if (!r.ok()) return std::nullopt;
    return h;
}

std::vector<std::uint8_t> make_cmd_reply(std::uint32_t code, bool result)
{
    byte_writer w;
    head(w, 12, code);
    w.u8(result ? 1 : 0);
    w.zeros(3);
    return w.take();
}

std::vector<std::uint8_t> make_version_reply()
{
    byte_writer w;
    head(w, 12, cmd::gver);
    w.u32(cmd::service_version);
    return w.take();
}

std::vector<std::uint8_t> mount_reply::encode() const
{
    byte_writer w;
    head(w, size, cmd::mnt);
    w.u8(ok);
    w.zeros(3);
    w.u32(progress);
    w.i32(result);
    return w.take();
}

std::vector<std::uint8_t> make_result_reply(std::uint32_t code, bool ok)
{
    byte_writer w;
    head(w, 16, code);
    w.u8(ok ? 1 : 0);
    w.zeros(3);
    // The result word is 0 on success and -1 otherwise.
    w.i32(ok ? 0 : -1);
    return w.take();
}

gver_request read_gver(cmd_bytes message)
{
    byte_reader r(message);
    std::uint32_t length = r.u32();
    // The code word is skipped unchecked, and a short message gives a request with
    // extended_statistics false rather than an error.
    r.skip(4);
    std::uint32_t flags = r.u32();
    return { r.ok() && length == 12 && (flags & 1) != 0 };
}

std::optional<mnt_request> read_mnt(cmd_bytes message)
{
    byte_reader r(message);
    // The length word is ignored; three bytes after the header are all that is needed.
    r.skip(8);
    mnt_request m;
    m.letter = static_cast<char>(r.u8());
    m.mount = r.u8() != 0;
    m.bind = r.u8() != 0;
    if (!r.ok()) return std::nullopt;
    return m;
}

std::optional<lgin_request> read_lgin(cmd_bytes message)
{
    byte_reader r(message);
    r.skip(8);
    std::uint64_t lengths[4];
    for (auto& n : lengths)
        n = r.u32();
    lgin_request l;
    l.hosted = r.u8() != 0;
    r.skip(1);
    if (!r.ok()) return std::nullopt;
    // Each length is bounded by what is left before the next one is taken, so no sum can overflow.
    std::u16string* fields[4] = { &l.user, &l.password, &l.url, &l.site_text };
    for (int i = 0; i < 4; ++i) {
        // A length fails when it exceeds the whole units left: with 10 bytes left, 5 passes and 6
        // fails. The texts follow from offset 26 in the order user, password, url, site text.
        if (lengths[i] > r.remaining() / 2) return std::nullopt;
        *fields[i] = r.utf16(static_cast<std::size_t>(lengths[i]));
    }
    if (!r.ok()) return std::nullopt;
    return l;
}

std::optional<char16_t> read_gdpr(cmd_bytes message)
{
    byte_reader r(message);
    r.skip(8);
    char16_t letter = r.u16();
    if (!r.ok()) return std::nullopt;
    return letter;
}

std::optional<aumt_request> read_aumt(cmd_bytes message)
{
    byte_reader r(message);
    r.skip(8);
    aumt_request a;
    a.drive_letter = r.u16();
    a.enable = r.u8() != 0;
    r.skip(1);
    a.record_letter = r.u16();
    if (!r.ok()) return std::nullopt;
    return a;
}

std::optional<size_request> read_size(cmd_bytes message)
{
    byte_reader r(message);
    // The letter count comes from the length word, not the message size; the remaining() test
    // below keeps the read inside the message.
    std::uint32_t length = r.u32();
    r.skip(4);
    size_request s;
    s.total = r.u64();
    s.free = r.u64();
    if (!r.ok() || length < 32) return std::nullopt;
    // Length 32 gives one unit at offset 24, each further two bytes add one, and an odd leftover
    // byte is dropped by the division.
    std::size_t letters = (length - 32) / 2 + 1;
    if (letters > r.remaining() / 2) return std::nullopt;
    s.letters = r.utf16(letters);
    // The client pads its one letter with zeros.
    s.letters = s.letters.substr(0, s.letters.find(u'\0'));
    if (!r.ok()) return std::nullopt;
    return s;
}

std::optional<wrpr_request> read_wrpr(cmd_bytes message)
{
    byte_reader r(message);
    std::uint32_t length = r.u32();
    r.skip(4);
    char16_t letter = r.u16();
    wrpr_request w;
    w.protect = r.u8() != 0;
    r.skip(1);
    if (!r.ok()) return std::nullopt;
    // A nonzero letter field wins: the mount point is that one letter, and anything after offset
    // 12 is ignored.
    if (letter != 0) {
        w.mount_point.assign(1, letter);
        return w;
    }
    if (length < 12) return std::nullopt;
    // A length of 12 + 2n gives n units; zero units is refused, and the path is kept without
    // stripping any NUL inside it.
    std::size_t units = (length - 12) / 2;
    if (units == 0 || units > r.remaining() / 2) return std::nullopt;
    w.mount_point = r.utf16(units);
    if (!r.ok()) return std::nullopt;
    return w;
}

std::optional<prxy_request> read_prxy(cmd_bytes message)
{
    if (message.size() < 140) return std::nullopt;
    // The NUL is searched only in bytes 8 to 135, so a host of 128 bytes or more is refused rather
    // than run into the port at 136.
    auto host = terminated_text(message.first(136), 8);
    if (!host) return std::nullopt;
    byte_reader r(message);
    r.skip(136);
    prxy_request p;
    p.host = std::move(*host);
    p.port = r.u32();
    return p;
}

std::optional<sstg_request> read_sstg(cmd_bytes message)
{
    byte_reader r(message);
    r.skip(8);
    sstg_request s;
    s.flags = r.u32();
    // Letters start at offset 12 after the flags word and end at a NUL anywhere in the message;
    // padding after it is ignored.
    auto letters = terminated_text(message, 12);
    if (!r.ok() || !letters) return std::nullopt;
    s.letters = std::move(*letters);
    return s;
}

std::optional<ssui_request> read_ssui(cmd_bytes message)
{
    byte_reader r(message);
    r.skip(8);
    ssui_request s;
    s.identifier = r.u32();
    s.interval = r.u32();
    s.flag = r.u8();
    // Offset 17 follows the header, the two words and the flag byte.
    auto letters = terminated_text(message, 17);
    if (!r.ok() || !letters) return std::nullopt;
    s.letters = std::move(*letters);
    return s;
}

std::optional<std::string> read_us(cmd_bytes message) { return terminated_text(message, 8); }

std::vector<std::uint8_t> make_gdsl_reply(std::u16string_view text)
{
    byte_writer w;
    // 8 + 2 + 512 + 2 = 524 bytes; the last two zeros sit after the text field.
    head(w, 524, cmd::gdsl);
    w.u8(1);
    w.u8(0);
    text_field(w, text, drives_text_units);
    w.zeros(2);
    return w.take();
}

std::vector<std::uint8_t> make_gdpr_reply(bool found, bool automount, std::u16string_view site_text)
{
    byte_writer w;
    // The length comes from site_text.size() before writing: header, two flags, the text and its
    // NUL unit give 12 + 2n.
    head(w, static_cast<std::uint32_t>(12 + 2 * site_text.size()), cmd::gdpr);
    w.u8(found ? 1 : 0);
    w.u8(automount ? 1 : 0);
    w.utf16(site_text);
    w.u16(0);
    return w.take();
}

std::vector<std::uint8_t> make_gadl_reply(std::u16string_view letters, const std::vector<std::u16string>& texts)
{
    byte_writer w;
    head(w, 0, cmd::gadl);
    w.u8(1);
    w.u8(0);
    text_field(w, letters, drives_text_units);
    for (const auto& t : texts) {
        w.utf16(t);
        w.u16(0);
    }
    // A closing zero unit follows the last text's own NUL, so an empty list still gives 524 bytes.
    w.u16(0);
    w.patch_u32(0, static_cast<std::uint32_t>(w.size()));
    return w.take();
}

std::vector<std::uint8_t> make_us_failure_reply()
{
    byte_writer w;
    head(w, 28, cmd::us);
    w.zeros(20);
    return w.take();
}

namespace cvdtserv_cmds {
namespace {

void read_base(archive_reader& a, mount_drive2_cmd& m)
{
    // Any field moved or added here needs the same change in write_base, or every later field is
    // misread.
    m.cbSize = a.u32();
    m.DriveLetter = a.narrow();
    m.URL = a.narrow();
    m.User = a.narrow();
    m.Pass = a.narrow();
    m.ProxyUser = a.narrow();
    m.ProxyPass = a.narrow();
    m.ProxyHost = a.narrow();
    m.ProxyPort = a.u32();
    m.Param = a.wide();
    m.AutoRemove = a.u32();
    m.ScheduleAutoMountOnly = a.u32();
    m.IsICSorTL = a.u32();
}

void write_base(archive_writer& a, const mount_drive2_cmd& m)
{
    a.u32(m.cbSize);
    a.narrow(m.DriveLetter);
    a.narrow(m.URL);
    a.narrow(m.User);
    a.narrow(m.Pass);
    a.narrow(m.ProxyUser);
    a.narrow(m.ProxyPass);
    a.narrow(m.ProxyHost);
    a.u32(m.ProxyPort);
    a.wide(m.Param);
    a.u32(m.AutoRemove);
    a.u32(m.ScheduleAutoMountOnly);
    a.u32(m.IsICSorTL);
}

void read_extension(archive_reader& a, mount_extension& e)
{
    e.Version = a.u32();
    e.Kind = a.u32();
    e.CodePage = a.u32();
    // Version 1 has no ConnectionFlag, version 2 adds it, and from version 3 a VolumeLabel
    // follows; write_extension applies the same tests.
    e.ConnectionFlag = e.Version != 1 ? a.u32() : 0;
    if (e.Version >= 3) e.VolumeLabel = a.wide();
}

void write_extension(archive_writer& a, const mount_extension& e)
{
    a.u32(e.Version);
    a.u32(e.Kind);
    a.u32(e.CodePage);
    if (e.Version != 1) a.u32(e.ConnectionFlag);
    if (e.Version >= 3) a.wide(e.VolumeLabel);
}

// Reads the header and checks the code; the caller reads the rest from `a`.
bool read_code(archive_reader& a, std::uint32_t expected)
{
    a.u32();  // length: the pipe message is what counts
    // ok() is tested after the comparison, so a message too short for the header fails whatever
    // the read returned.
    return a.u32() == expected && a.ok();
}

template<typename Record, typename Body>
std::vector<std::uint8_t> write_record(std::uint32_t code, const Record& record, Body body)
{
    // The archive writes into w, so the 0 written first is the length word that patch_u32 later
    // overwrites with the final size.
    byte_writer w;
    archive_writer a(w);
    a.u32(0);
    a.u32(code);
    body(a, record);
    w.patch_u32(0, static_cast<std::uint32_t>(w.size()));
    return w.take();
}

} // namespace

std::optional<mount_drive2_cmd> read_mount_drive2(cmd_bytes message)
{
    byte_reader r(message);
    archive_reader a(r);
    mount_drive2_cmd m;
    if (!read_code(a, cmd::mnt2)) return std::nullopt;
    read_base(a, m);
    if (!a.ok()) return std::nullopt;
    return m;
}

std::optional<mount_dav_cmd> read_mount_dav(cmd_bytes message)
{
    byte_reader r(message);
    archive_reader a(r);
    mount_dav_cmd m;
    // code defaults to 'mnt2' in the base struct, so it is set to the record's own code.
    m.code = cmd::mntd;
    if (!read_code(a, cmd::mntd)) return std::nullopt;
    read_base(a, m);
    read_extension(a, m);
    // StorageServer comes from version 4 and RateLimit from version 6, so a version 5 record
    // carries the server but leaves RateLimit at 0.
    if (m.Version >= 4) m.StorageServer = a.wide();
    if (m.Version >= 6) m.RateLimit = a.u32();
    if (!a.ok()) return std::nullopt;
    return m;
}

std::optional<mount_ftp_cmd> read_mount_ftp(cmd_bytes message)
{
    byte_reader r(message);
    archive_reader a(r);
    mount_ftp_cmd m;
    m.code = cmd::mntf;
    if (!read_code(a, cmd::mntf)) return std::nullopt;
    read_base(a, m);
    read_extension(a, m);
    m.IsPassive = a.u32();
    // count is given the 48 bytes each restriction takes, as the credentials count below is given
    // 6.
    std::uint32_t n = a.count(sizeof(QMFTPRESTRICTIONS::bytes));
    m.restrictions.resize(n);
    for (auto& restriction : m.restrictions) {
        auto b = a.bytes(restriction.bytes.size());
        // ok() is tested before the copy, so a cut record fails instead of leaving a partly filled
        // restriction.
        if (!a.ok()) return std::nullopt;
        std::memcpy(restriction.bytes.data(), b.data(), b.size());
    }
    // A credential takes at least its mask and two one-byte empty strings.
    n = a.count(6);
    m.credentials.resize(n);
    for (auto& c : m.credentials) {
        c.type_mask = a.u32();
        c.user = a.narrow();
        c.password = a.narrow();
        if (!a.ok()) return std::nullopt;
    }
    if (!a.ok()) return std::nullopt;
    return m;
}

std::optional<unmount_cmd> read_unmount(cmd_bytes message)
{
    byte_reader r(message);
    archive_reader a(r);
    unmount_cmd u;
    if (!read_code(a, cmd::umnt)) return std::nullopt;
    u.mount_point = a.narrow();
    if (!a.ok()) return std::nullopt;
    return u;
}

std::optional<label_cmd> read_label(cmd_bytes message)
{
    byte_reader r(message);
    archive_reader a(r);
    label_cmd l;
    if (!read_code(a, cmd::labl)) return std::nullopt;
    l.mount_point = a.narrow();
    l.label = a.wide();
    if (!a.ok()) return std::nullopt;
    return l;
}

std::vector<std::uint8_t> write_mount_drive2(const mount_drive2_cmd& cmd)
{
    return write_record(cmd::mnt2, cmd, write_base);
}

std::vector<std::uint8_t> write_mount_dav(const mount_dav_cmd& cmd)
{
    return write_record(cmd::mntd, cmd, [](archive_writer& a, const mount_dav_cmd& m) {
        write_base(a, m);
        write_extension(a, m);
        // The same Version tests as in read_mount_dav decide the trailing fields, so a record
        // reads back exactly as written.
        if (m.Version >= 4) a.wide(m.StorageServer);
        if (m.Version >= 6) a.u32(m.RateLimit);
    });
}

std::vector<std::uint8_t> write_mount_ftp(const mount_ftp_cmd& cmd)
{
    return write_record(cmd::mntf, cmd, [](archive_writer& a, const mount_ftp_cmd& m) {
        write_base(a, m);
        write_extension(a, m);
        a.u32(m.IsPassive);
        // Each list is preceded by its element count, which read_mount_ftp reads back through
        // a.count.
        a.count(static_cast<std::uint32_t>(m.restrictions.size()));
        for (const auto& restriction : m.restrictions)
            a.bytes(restriction.bytes);
        a.count(static_cast<std::uint32_t>(m.credentials.size()));
        for (const auto& c : m.credentials) {
            a.u32(c.type_mask);
            a.narrow(c.user);
            a.narrow(c.password);
        }
    });
}

std::vector<std::uint8_t> write_unmount(const unmount_cmd& cmd)
{
    return write_record(cmd::umnt, cmd, [](archive_writer& a, const unmount_cmd& u) { a.narrow(u.mount_point); });
}

std::vector<std::uint8_t> write_label(const label_cmd& cmd)
{
    return write_record(cmd::labl, cmd, [](archive_writer& a, const label_cmd& l) {
        a.narrow(l.mount_point);
        a.wide(l.label);
    });
}

} // namespace cvdtserv_cmds

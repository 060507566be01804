/*
 * Lays out and parses the service's fixed-size binary records with a byte writer and reader. These
 * are the 320-byte command header, the 288-byte share record, lists of share records or 2048-byte
 * entries behind a big-endian count, and the space reply's text. Text fields are zero-padded. The
 * decoders check each count against the bytes present before allocating, and turn a short or
 * malformed reply into a malformed status or nullopt.
 */
#include "service/remote/storage_record.hpp"

#include <algorithm>
#include <charconv>

#include "platform/bytes.hpp"

namespace storage {

namespace {

// Header field widths: 52 token + 4 command + 11 magic + 117 reserved + 128 argument + 4 result +
// 4 data length = 320 bytes. A share record is 32 + 128 + 128 = 288.
constexpr std::size_t token_field = 52;
constexpr std::size_t magic_field = 11;
constexpr std::size_t reserved_field = 117;
constexpr std::size_t argument_field = 128;
constexpr std::size_t share_name_field = 32;
constexpr std::size_t share_host_field = 128;
constexpr char esc = '\x1b';

// Writes text and zero-fills the rest of a field; the text must leave room for its NUL.
bool put_text(platform::byte_writer& w, std::string_view text, std::size_t field) {
    // A 52-byte field holds at most 51 characters, so at least one zero byte follows. An embedded
    // NUL would cut the text short when read back.
    if (text.size() >= field || text.find('\0') != std::string_view::npos) return false;
    w.bytes(platform::as_bytes(text));
    w.zeros(field - text.size());
    return true;
}

// The text up to the NUL inside a field; a field without one fails the reader.
std::string get_text(platform::byte_reader& r, std::size_t field) {
    const auto bytes = r.bytes(field);
    const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    if (nul == bytes.end()) {
        r.fail();
        return {};
    }
    return std::string(bytes.begin(), nul);
}

// The header's texts are never acted on: a field without a NUL is taken whole.
std::string get_header_text(platform::byte_reader& r, std::size_t field) {
    const auto bytes = r.bytes(field);
    return std::string(bytes.begin(), std::find(bytes.begin(), bytes.end(), std::uint8_t{0}));
}

std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Rejects empty text, signs, spaces, trailing characters and values over 64 bits: "12x" stops
    // before 'x' and fails.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_header(const header& h) {
    platform::byte_writer w;
    // The token is held to token_size (41) characters, tighter than the 51 its field would allow.
    if (h.token.size() > token_size || !put_text(w, h.token, token_field)) return std::nullopt;
    w.u32_be(h.command);
    // sizeof magic counts the terminating NUL and equals magic_field, so the magic fills its field
    // exactly.
    w.bytes(platform::as_bytes(std::string_view(magic, sizeof magic)));
    w.zeros(reserved_field);
    if (!put_text(w, h.argument, argument_field)) return std::nullopt;
    w.u32_be(h.result);
    w.u32_be(h.data_length);
    return w.take();
}

std::optional<header> decode_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != header_size) return std::nullopt;
    platform::byte_reader r(bytes);
    header h;
    h.token = get_header_text(r, token_field);
    h.command = r.u32_be();
    r.skip(magic_field + reserved_field);
    h.argument = get_header_text(r, argument_field);
    h.result = r.u32_be();
    h.data_length = r.u32_be();
    if (!r.ok()) return std::nullopt;
    return h;
}

std::optional<std::vector<std::uint8_t>> encode_share(const share_record& s) {
    platform::byte_writer w;
    if (!put_text(w, s.name, share_name_field) || !put_text(w, s.webdav_host, share_host_field) ||
        !put_text(w, s.storage_server, share_host_field))
        return std::nullopt;
    return w.take();
}

share_list_reply decode_share_list(std::span<const std::uint8_t> data) {
    share_list_reply out;
    if (data.empty()) {
        out.status = share_list_status::no_data;
        return out;
    }
    platform::byte_reader r(data);
    const std::uint32_t count = r.u32_be();
    if (!r.ok()) return out;
    if (count == 0) {
        out.status = share_list_status::empty;
        return out;
    }
    // The count must be backed by the bytes received, whatever it claims.
    if (count > r.remaining() / share_record_size) return out;
    // Dividing instead of multiplying count by 288 cannot overflow. With 1000 bytes after the
    // count, 1000 / 288 = 3, so a count of 4 was refused as malformed before this reserve.
    out.shares.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        share_record s;
        // A field without a NUL marks the reader failed. The loop still runs to its end, and the
        // check after it discards every record read.
        s.name = get_text(r, share_name_field);
        s.webdav_host = get_text(r, share_host_field);
        s.storage_server = get_text(r, share_host_field);
        out.shares.push_back(std::move(s));
    }
    if (!r.ok()) {
        out.shares.clear();
        return out;
    }
    out.status = share_list_status::ok;
    return out;
}

entry_list_reply decode_entry_list(std::span<const std::uint8_t> data) {
    entry_list_reply out;
    if (data.empty()) {
        out.status = entry_list_status::no_data;
        return out;
    }
    platform::byte_reader r(data);
    const std::uint32_t count = r.u32_be();
    if (!r.ok() || count > r.remaining() / entry_size) return out;
    // A count of 0 passes the bound and yields ok with no entries, unlike the share list. A count
    // too large for the data stays malformed.
    out.entries.resize(count);
    for (entry& e : out.entries) {
        const auto bytes = r.bytes(entry_size);
        std::copy(bytes.begin(), bytes.end(), e.begin());
    }
    out.status = r.ok() ? entry_list_status::ok : entry_list_status::malformed;
    if (!r.ok()) out.entries.clear();
    return out;
}

std::optional<space_figures> decode_space(std::span<const std::uint8_t> data) {
    if (data.size() > max_space_reply) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    // Everything from the first NUL on is dropped, so "1000", ESC, "250" and then zero padding
    // reads as total 1000, used 250.
    text = text.substr(0, text.find('\0'));
    const auto sep = text.find(esc);
    if (sep == std::string_view::npos) return std::nullopt;
    const auto total = decimal(text.substr(0, sep));
    // Everything after the first ESC is the used figure, so a second ESC there makes decimal fail.
    const auto used = decimal(text.substr(sep + 1));
    if (!total || !used) return std::nullopt;
    return space_figures{*total, *used};
}

}  // namespace storage

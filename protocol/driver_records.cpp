/*
 * Converts between the driver's records and byte vectors, for requests and replies that share a
 * 16-byte header (size word, packed kind/drive/generation word, request id, then a handle or a
 * reserved word), for device orders such as mount and write-protect records, and for a
 * code/length/capacity framing of control calls. Encoders append fields to a byte_writer, and most
 * end with finish to fill in the leading size word once the length is known. Decoders wrap the
 * message in a byte_reader, check the header kind first, read fields in the order the encoder
 * wrote them, and return nullopt through result_if if the reader failed anywhere. Reads keep going
 * after a failure, and the decoders test the reader's state only at checkpoints and at the end.
 * Helpers also convert between Unix seconds and 100-ns FILETIME ticks.
 */
#include "protocol/driver_records.hpp"

#include "platform/bytes.hpp"

#include <algorithm>
#include <limits>

namespace drv {

namespace {

using platform::byte_reader;
using platform::byte_writer;

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::int64_t filetime_epoch_offset = 11644473600LL;
// FILETIME counts 100-ns ticks, so one second is 10^7 ticks.
constexpr std::int64_t filetime_per_second = 10000000LL;

// The size word is a placeholder that finish, or encode_head for writes, overwrites once the body
// is written.
void put_request_header(byte_writer& w, const request_header& h)
{
    w.u32(0); // size, patched by finish()
    // Kind goes in bits 0-3, drive index in bits 4-15 and generation in bits 16-31.
    w.u32(kind_word(h.kind, h.drive_index, h.generation));
    w.u32(h.request_id);
    w.u32(h.handle);
}

// Reply headers carry no handle or generation; the last word is zero here, and a mapped read reply
// writes mapped_reply_tag there itself.
void put_reply_header(byte_writer& w, const reply_header& h)
{
    w.u32(0);
    w.u32(kind_word(h.kind, h.drive_index));
    w.u32(h.request_id);
    w.zeros(4); // reserved
}

// Sets the leading size word to the record's length.
byte_vector finish(byte_writer& w)
{
    // Call this after every field is written; the size includes the header, so a header-only
    // record states 16.
    w.patch_u32(0, static_cast<std::uint32_t>(w.size()));
    return w.take();
}

request_header get_request_header(byte_reader& r)
{
    request_header h;
    r.u32(); // size: the message length is what counts
    const std::uint32_t word = r.u32();
    // Only the low 4 bits are kept and cast, so values with no matching enumerator get through;
    // callers compare against the kind they expect.
    h.kind = static_cast<request_kind>(kind_of(word));
    h.drive_index = drive_of(word);
    h.generation = generation_of(word);
    h.request_id = r.u32();
    h.handle = r.u32();
    return h;
}

reply_header get_reply_header(byte_reader& r)
{
    reply_header h;
    r.u32();
    const std::uint32_t word = r.u32();
    h.kind = static_cast<request_kind>(kind_of(word));
    h.drive_index = drive_of(word);
    h.request_id = r.u32();
    r.skip(4);
    return h;
}

// A UTF-16 text of n bytes; an odd count is malformed.
std::u16string get_utf16_bytes(byte_reader& r, std::uint32_t nbytes)
{
    // An odd count fails the reader without consuming anything, and result_if then discards the
    // whole record.
    if (nbytes % 2 != 0) {
        r.fail();
        return {};
    }
    return r.utf16(nbytes / 2);
}

// The value is returned only if no read on r failed, so one check covers every earlier field.
template <typename T>
std::optional<T> result_if(const byte_reader& r, T value)
{
    if (!r.ok())
        return std::nullopt;
    return value;
}

// The reserved word of a reply header (0 when the message is too short to hold it).
std::uint32_t reserved_word(byte_span msg)
{
    // A separate reader over the whole message leaves the caller's reader where it was; offset 12
    // is past size, kind word and request id.
    byte_reader r(msg);
    r.skip(12);
    const std::uint32_t v = r.u32();
    return r.ok() ? v : 0;
}

// Reads a request of the expected kind: the header with its kind checked.
std::optional<request_header> header_of_kind(byte_reader& r, request_kind kind)
{
    // The generation and handle are not checked, only that the header was readable and the kind
    // matches.
    request_header h = get_request_header(r);
    if (!r.ok() || h.kind != kind)
        return std::nullopt;
    return h;
}

std::optional<reply_header> reply_header_of_kind(byte_reader& r, request_kind kind)
{
    reply_header h = get_reply_header(r);
    if (!r.ok() || h.kind != kind)
        return std::nullopt;
    return h;
}

void put_short_name(byte_writer& w, const std::array<std::uint8_t, 12>& name)
{
    w.bytes(name);
}

std::array<std::uint8_t, 12> get_short_name(byte_reader& r)
{
    std::array<std::uint8_t, 12> out{};
    // out starts zeroed and the copy is bounded by b.size(), so a short span leaves the tail of
    // the name zero.
    const byte_span b = r.bytes(out.size());
    for (std::size_t i = 0; i < b.size(); ++i)
        out[i] = b[i];
    return out;
}

// Short names are at most 12 bytes.
std::uint32_t get_short_length(byte_reader& r)
{
    const std::uint32_t n = r.u32();
    // n is still returned after the fail; the calling decoder then returns nullopt through
    // result_if.
    if (n > 12)
        r.fail();
    return n;
}

} // namespace

std::uint32_t kind_word(request_kind kind, std::uint32_t drive_index, std::uint16_t generation) noexcept
{
    // Out-of-range inputs are masked rather than rejected: drive 4097 becomes 1. Example: kind 3,
    // drive 2, generation 5 gives 0x3 | 0x20 | 0x50000 = 0x00050023.
    return (static_cast<std::uint32_t>(kind) & 0xF) | ((drive_index & 0xFFF) << 4)
        | (static_cast<std::uint32_t>(generation) << 16);
}

std::uint32_t kind_of(std::uint32_t word) noexcept { return word & 0xF; }

std::uint32_t drive_of(std::uint32_t word) noexcept { return (word >> 4) & 0xFFF; }

std::uint16_t generation_of(std::uint32_t word) noexcept { return static_cast<std::uint16_t>(word >> 16); }

// -1 is the "no time" value both ways. Unix 0 maps to 11644473600 * 10^7 = 116444736000000000
// ticks. Times before 1601 and times where the product would overflow int64 also give -1.
std::int64_t time64_to_filetime(std::int64_t unix_seconds) noexcept
{
    if (unix_seconds == -1)
        return -1;
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / filetime_per_second
        - filetime_epoch_offset;
    if (unix_seconds > limit || unix_seconds < -filetime_epoch_offset)
        return -1;
    return (unix_seconds + filetime_epoch_offset) * filetime_per_second;
}

std::optional<std::int64_t> filetime_to_unix_ns(std::int64_t filetime) noexcept
{
    if (filetime < 0)
        return std::nullopt;
    // filetime is non-negative here, so subtracting 116444736000000000 cannot overflow.
    const std::int64_t since_1970 = filetime - filetime_epoch_offset * filetime_per_second;
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 100;
    // Limiting to max/100 keeps the multiplication to nanoseconds in range. Example:
    // 116444736010000000 ticks gives since_1970 = 10^7 and returns 10^9 ns, one second after 1970.
    if (since_1970 > limit || since_1970 < -limit)
        return std::nullopt;
    return since_1970 * 100;
}

// ---- requests -----------------------------------------------------------------------------------

std::optional<request_header> decode_request_header(byte_span msg)
{
    byte_reader r(msg);
    // The kind is not checked, so callers can read it first to choose a decoder.
    request_header h = get_request_header(r);
    return result_if(r, h);
}

byte_vector encode(const read_request& q)
{
    byte_writer w;
    put_request_header(w, q.h);
    // Layout: offset at 16, length at 24, and at 28 the store only for mapped reads, which the
    // decoder detects from the bytes that remain.
    w.u64(q.offset);
    w.u32(q.length);
    if (q.mapped)
        w.u64(q.store);
    return finish(w);
}

std::optional<read_request> decode_read_request(byte_span msg)
{
    byte_reader r(msg);
    read_request q;
    auto h = header_of_kind(r, request_kind::read);
    if (!h)
        return std::nullopt;
    q.h = *h;
    q.offset = r.u64();
    q.length = r.u32();
    // mapped depends only on whether 8 more bytes follow; 1 to 7 trailing bytes are ignored and
    // the read counts as unmapped.
    if (r.ok() && r.remaining() >= 8) {
        q.mapped = true;
        q.store = r.u64();
    }
    return result_if(r, q);
}

byte_vector encode(const release_request& q)
{
    byte_writer w;
    put_request_header(w, q.h);
    w.u32(static_cast<std::uint32_t>(q.pins.size()));
    for (const std::uint64_t pin : q.pins)
        w.u64(pin);
    return finish(w);
}

std::optional<release_request> decode_release_request(byte_span msg)
{
    byte_reader r(msg);
    release_request q;
    auto h = header_of_kind(r, request_kind::release);
    if (!h)
        return std::nullopt;
    q.h = *h;
    const std::uint32_t n = r.u32();
    // The count is checked against the limit and against the bytes left before reserve, so a large
    // count in a short message never allocates.
    if (!r.ok() || n > max_released_pins || r.remaining() < std::size_t{n} * 8)
        return std::nullopt;
    q.pins.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i)
        q.pins.push_back(r.u64());
    return result_if(r, q);
}

byte_vector encode_head(const write_request& q)
{
    byte_writer w;
    put_request_header(w, q.h);
    w.u64(q.offset);
    w.u32(static_cast<std::uint32_t>(q.data.size()));
    // The size is set by hand to include data not yet appended, so the head alone states the full
    // message length; encode appends the data after it.
    w.patch_u32(0, static_cast<std::uint32_t>(w.size() + q.data.size()));
    return w.take();
}

byte_vector encode(const write_request& q)
{
    byte_vector msg = encode_head(q);
    msg.insert(msg.end(), q.data.begin(), q.data.end());
    return msg;
}

std::optional<write_request> decode_write_request(byte_span msg)
{
    byte_reader r(msg);
    write_request q;
    auto h = header_of_kind(r, request_kind::write);
    if (!h)
        return std::nullopt;
    q.h = *h;
    q.offset = r.u64();
    const std::uint32_t length = r.u32();
    // Any length the message can hold is accepted; a longer one fails the reader.
    q.data = r.bytes(length);
    return result_if(r, q);
}

byte_vector encode(const volume_info_request& q)
{
    byte_writer w;
    put_request_header(w, q.h);
    w.u32(q.info_class);
    // The drive index here is one byte, unlike the 12-bit field in the kind word; three pad bytes
    // bring the record to 24.
    w.u8(q.drive_index);
    w.zeros(3);
    return finish(w);
}

std::optional<volume_info_request> decode_volume_info_request(byte_span msg)
{
    byte_reader r(msg);
    volume_info_request q;
    auto h = header_of_kind(r, request_kind::volume_info);
    if (!h)
        return std::nullopt;
    q.h = *h;
    q.info_class = r.u32();
    q.drive_index = r.u8();
    return result_if(r, q);
}

byte_vector encode(const set_label_request& q)
{
    byte_writer w;
    put_request_header(w, q.h);
    // The length is in bytes, two per UTF-16 unit; the decoder rejects odd counts.
    w.u32(static_cast<std::uint32_t>(q.label.size() * 2));
    w.utf16(q.label);
    return finish(w);
}

std::optional<set_label_request> decode_set_label_request(byte_span msg)
{
    byte_reader r(msg);
    set_label_request q;
    auto h = header_of_kind(r, request_kind::set_label);
    if (!h)
        return std::nullopt;
    q.h = *h;
    q.label = get_utf16_bytes(r, r.u32());
    return result_if(r, q);
}

byte_vector encode(const create_request& q)
{
    byte_writer w;
    put_request_header(w, q.h);
    w.u32(q.options);
    w.u32(q.access);
    w.u32(q.value24);
    w.u32(static_cast<std::uint32_t>(q.disp));
    w.zeros(8); // 32-39: not read
    w.u32(static_cast<std::uint32_t>(q.name.size() * 2));
    w.utf16(q.name);
    return finish(w);
}

std::optional<create_request> decode_create_request(byte_span msg)
{
    byte_reader r(msg);
    create_request q;
    auto h = header_of_kind(r, request_kind::create);
    if (!h)
        return std::nullopt;
    q.h = *h;
    q.options = r.u32();
    q.access = r.u32();
    q.value24 = r.u32();
    const std::uint32_t disp = r.u32();
    // An out-of-range value fails the reader; the cast below still runs, but result_if discards
    // the record.
    if (disp > static_cast<std::uint32_t>(disposition::overwrite_or_create))
        r.fail();
    q.disp = static_cast<disposition>(disp);
    r.skip(8);
    q.name = get_utf16_bytes(r, r.u32());
    return result_if(r, q);
}

byte_vector encode(const query_request& q)
{
    byte_writer w;
    put_request_header(w, q.h);
    // The body is only the signed max at offset 16.
    w.i32(q.max);
    return finish(w);
}

std::optional<query_request> decode_query_request(byte_span msg)
{
    byte_reader r(msg);
    query_request q;
    auto h = header_of_kind(r, request_kind::query);
    if (!h)
        return std::nullopt;
    q.h = *h;
    q.max = r.i32();
    return result_if(r, q);
}

byte_vector encode(const set_info_request& q)
{
    byte_writer w;
    put_request_header(w, q.h);
    w.u32(q.info_class);
    w.zeros(4); // 20-23
    // The record size depends on the class: 24 bytes for unknown classes, 28 for delete, 32 for
    // size, and 36 plus the name for rename.
    switch (q.info_class) {
    case set_info_delete:
        w.u32(q.delete_flag);
        break;
    case set_info_size:
        w.u64(q.new_size);
        break;
    case set_info_rename:
        // Rename layout: replace at 24, target drive at 25, two pad bytes, target folder at 28,
        // name length at 32, name from 36.
        w.u8(q.replace);
        w.u8(q.target_drive);
        w.zeros(2);
        w.u32(q.target_folder);
        w.u32(static_cast<std::uint32_t>(q.new_name.size() * 2));
        w.utf16(q.new_name);
        break;
    default:
        break;
    }
    return finish(w);
}

std::optional<set_info_request> decode_set_info_request(byte_span msg)
{
    byte_reader r(msg);
    set_info_request q;
    auto h = header_of_kind(r, request_kind::set_info);
    if (!h)
        return std::nullopt;
    q.h = *h;
    q.info_class = r.u32();
    r.skip(4);
    // An unknown class still decodes successfully, with only the header and class read and the
    // other fields left at their defaults.
    switch (q.info_class) {
    case set_info_delete:
        q.delete_flag = r.u32();
        break;
    case set_info_size:
        q.new_size = r.u64();
        break;
    case set_info_rename:
        q.replace = r.u8();
        q.target_drive = r.u8();
        r.skip(2);
        q.target_folder = r.u32();
        q.new_name = get_utf16_bytes(r, r.u32());
        break;
    default:
        break;
    }
    return result_if(r, q);
}

byte_vector encode(const cleanup_request& q)
{
    byte_writer w;
    put_request_header(w, q.h);
    // Three one-byte flags and one pad byte follow the header, giving 20 bytes.
    w.u8(q.write_side);
    w.u8(q.read_side);
    w.u8(q.close);
    w.zeros(1);
    return finish(w);
}

std::optional<cleanup_request> decode_cleanup_request(byte_span msg)
{
    byte_reader r(msg);
    cleanup_request q;
    auto h = header_of_kind(r, request_kind::cleanup);
    if (!h)
        return std::nullopt;
    q.h = *h;
    q.write_side = r.u8();
    q.read_side = r.u8();
    // Both side flags are required, so this check runs before remaining() decides whether a close
    // byte exists.
    if (!r.ok())
        return std::nullopt;
    // Older drivers send no close byte (or none at all): a cleanup alone.
    if (r.remaining() > 0)
        q.close = r.u8();
    return result_if(r, q);
}

byte_vector encode(const mount_ack& q)
{
    byte_writer w;
    put_request_header(w, q.h);
    w.u8(q.result);
    // The result byte sits at 16 and zeros pad the record to mount_ack_size.
    w.zeros(mount_ack_size - request_header_size - 1);
    return finish(w);
}

std::optional<mount_ack> decode_mount_ack(byte_span msg)
{
    byte_reader r(msg);
    mount_ack q;
    auto h = header_of_kind(r, request_kind::mount_ack);
    if (!h)
        return std::nullopt;
    q.h = *h;
    q.result = r.u8();
    return result_if(r, q);
}

// Used for request kinds with no body; the record is just the 16-byte header.
byte_vector encode_header_only(const request_header& h)
{
    byte_writer w;
    put_request_header(w, h);
    return finish(w);
}

// ---- replies ------------------------------------------------------------------------------------

std::optional<reply_header> decode_reply_header(byte_span msg)
{
    byte_reader r(msg);
    reply_header h = get_reply_header(r);
    return result_if(r, h);
}

// Used for replies with no body, stating a size of 16.
byte_vector encode_reply_header_only(const reply_header& h)
{
    byte_writer w;
    put_reply_header(w, h);
    return finish(w);
}

byte_vector encode_head(const read_reply& p)
{
    byte_writer w;
    // The stated size is 23 + n although the data start at 20.
    w.u32(static_cast<std::uint32_t>(read_reply_head + p.data.size() + read_reply_slack));
    // The header is written by hand instead of with finish, because the size must also cover data
    // and slack not yet written. The zero reserved word is what lets decode_read_reply tell this
    // from a mapped reply.
    w.u32(kind_word(p.h.kind, p.h.drive_index));
    w.u32(p.h.request_id);
    w.zeros(4);
    w.u32(static_cast<std::uint32_t>(p.data.size()));
    return w.take();
}

byte_vector encode(const read_reply& p)
{
    byte_writer w;
    w.bytes(encode_head(p));
    w.bytes(p.data);
    // The slack is appended so the vector's length equals the size stated in the head.
    w.zeros(read_reply_slack);
    return w.take();
}

std::optional<read_reply> decode_read_reply(byte_span msg)
{
    byte_reader r(msg);
    read_reply p;
    auto h = reply_header_of_kind(r, request_kind::read);
    if (!h)
        return std::nullopt;
    p.h = *h;
    // A mapped reply carries places, not data.
    if (reserved_word(msg) != 0)
        return std::nullopt;
    // The data length is at 16 and the data follow at 20; bytes after the data, such as the slack,
    // are not checked.
    const std::uint32_t n = r.u32();
    p.data = r.bytes(n);
    return result_if(r, p);
}

byte_vector encode(const mapped_read_reply& p)
{
    byte_writer w;
    w.u32(0);
    w.u32(kind_word(p.h.kind, p.h.drive_index));
    w.u32(p.h.request_id);
    // The tag in the reserved word marks a mapped reply. Layout: store at 16, pin at 24, total
    // length at 32, extent count at 36, then 12-byte extents from 40.
    w.u32(mapped_reply_tag);
    w.u64(p.store);
    w.u64(p.pin);
    w.u32(p.length);
    w.u32(static_cast<std::uint32_t>(p.extents.size()));
    for (const cache_extent& e : p.extents) {
        w.u64(e.offset);
        w.u32(e.length);
    }
    return finish(w);
}

std::optional<mapped_read_reply> decode_mapped_read_reply(byte_span msg)
{
    byte_reader r(msg);
    mapped_read_reply p;
    auto h = reply_header_of_kind(r, request_kind::read);
    // Both decoders accept the read kind, and the reserved word sends each message to exactly one
    // of them.
    if (!h || reserved_word(msg) != mapped_reply_tag)
        return std::nullopt;
    p.h = *h;
    p.store = r.u64();
    p.pin = r.u64();
    p.length = r.u32();
    const std::uint32_t n = r.u32();
    // Each extent is 12 bytes (u64 offset, u32 length), so the count is checked against the
    // remaining bytes before any are read.
    if (!r.ok() || n > max_reply_extents || r.remaining() < std::size_t{n} * 12)
        return std::nullopt;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        cache_extent e;
        e.offset = r.u64();
        e.length = r.u32();
        // Zero-length extents and offsets above half the u64 range reject the whole reply.
        if (e.length == 0 || e.offset > std::numeric_limits<std::uint64_t>::max() / 2)
            return std::nullopt;
        total += e.length;
        p.extents.push_back(e);
    }
    // The extent lengths must add up exactly to the stated length: extents of 4096 and 100 bytes
    // need length 4196.
    if (total != p.length)
        return std::nullopt;
    return result_if(r, p);
}

byte_vector encode(const result_reply& p)
{
    byte_writer w;
    put_reply_header(w, p.h);
    w.u32(p.result);
    return finish(w);
}

std::optional<result_reply> decode_result_reply(byte_span msg)
{
    byte_reader r(msg);
    result_reply p;
    // The header is read without a kind check, because the kind decides the width of the result: a
    // 4-byte word for writes, and for set_label and cleanup one byte plus three skipped bytes.
    // Other kinds are rejected.
    reply_header h = get_reply_header(r);
    p.h = h;
    if (h.kind == request_kind::write) {
        p.result = r.u32();
    } else if (h.kind == request_kind::set_label || h.kind == request_kind::cleanup) {
        p.result = r.u8();
        r.skip(3);
    } else {
        return std::nullopt;
    }
    return result_if(r, p);
}

byte_vector encode(const volume_info_reply& p, std::uint32_t info_class)
{
    byte_writer w;
    put_reply_header(w, p.h);
    // Every class gets the same fixed record size, with status at 48. The full-size body fills
    // 16-47 and the short one fills 16-39; the label case fills its bytes in after the padding.
    switch (info_class) {
    case volume_full_size:
        w.u64(p.total_units);
        w.u64(p.available_units);
        w.u64(p.actual_available_units);
        w.u32(p.sectors_per_unit);
        w.u32(p.bytes_per_sector);
        break;
    case volume_short_size:
        w.u64(p.total_units);
        w.u64(p.available_units);
        w.u32(p.sectors_per_unit);
        w.u32(p.bytes_per_sector);
        break;
    default:
        break;
    }
    // The body must not pass volume_info_reply_size, since the padding count is unsigned.
    w.zeros(volume_info_reply_size - w.size());
    byte_vector out = w.take();
    // The status is placed after padding, at a fixed offset just past the largest size body.
    out[48] = p.status;
    if (info_class == volume_label) {
        // The label and its NUL start at 20; a long one runs over the status byte.
        const std::size_t units = std::min(p.label.size(), max_label_bytes / 2);
        // The length is capped at max_label_bytes and written little-endian at 16. Example: label
        // "AB" gives units 2 and nbytes 4, the record grows by 4 bytes, and three units (A, B,
        // NUL) go into bytes 20-25.
        const auto nbytes = static_cast<std::uint32_t>(units * 2);
        for (int i = 0; i < 4; ++i)
            out[16 + i] = static_cast<std::uint8_t>(nbytes >> (8 * i));
        out.resize(volume_info_reply_size + nbytes, 0);
        for (std::size_t i = 0; i <= units; ++i) {
            const char16_t c = i < units ? p.label[i] : u'\0';
            out[20 + 2 * i] = static_cast<std::uint8_t>(c);
            out[21 + 2 * i] = static_cast<std::uint8_t>(c >> 8);
        }
    }
    // The buffer has left the writer, so the size word is rewritten by hand to cover the label
    // extension.
    const auto size = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(size >> (8 * i));
    return out;
}

std::optional<volume_info_reply> decode_volume_info_reply(byte_span msg, std::uint32_t info_class)
{
    byte_reader r(msg);
    volume_info_reply p;
    // The stated size is read on its own reader so r still starts at the header; for labels it
    // decides whether the label bytes are trusted.
    const std::uint32_t stated = msg.size() >= 4 ? byte_reader(msg).u32() : 0;
    auto h = reply_header_of_kind(r, request_kind::volume_info);
    if (!h || msg.size() < volume_info_reply_size)
        return std::nullopt;
    p.h = *h;
    // A label is taken only if its length is nonzero and the stated size equals the fixed size
    // plus that length. In that case status is forced to 1, because the label may have overwritten
    // byte 48; otherwise the label stays empty.
    p.status = msg[48];
    switch (info_class) {
    case volume_full_size:
        p.total_units = r.u64();
        p.available_units = r.u64();
        p.actual_available_units = r.u64();
        p.sectors_per_unit = r.u32();
        p.bytes_per_sector = r.u32();
        break;
    case volume_short_size:
        p.total_units = r.u64();
        p.available_units = r.u64();
        p.sectors_per_unit = r.u32();
        p.bytes_per_sector = r.u32();
        break;
    case volume_label: {
        const std::uint32_t nbytes = r.u32();
        if (nbytes > max_label_bytes)
            return std::nullopt;
        if (nbytes > 0 && stated == volume_info_reply_size + nbytes) {
            p.label = get_utf16_bytes(r, nbytes);
            p.status = 1;
        }
        break;
    }
    default:
        break;
    }
    return result_if(r, p);
}

byte_vector encode(const create_reply& p)
{
    byte_writer w;
    put_reply_header(w, p.h);
    // Layout: status 16, information 20, folder flag 24, handle 28, size 32, short name 40-51,
    // short length 52, then mtime, ctime and atime at 56, 64 and 72.
    w.u32(static_cast<std::uint32_t>(p.status));
    w.u32(p.information);
    w.u8(p.is_folder);
    w.zeros(3);
    w.u32(p.handle);
    w.u64(p.size);
    put_short_name(w, p.short_name);
    w.u32(p.short_name_length);
    w.i64(p.mtime);
    w.i64(p.ctime);
    w.i64(p.atime);
    return finish(w);
}

std::optional<create_reply> decode_create_reply(byte_span msg)
{
    byte_reader r(msg);
    create_reply p;
    auto h = reply_header_of_kind(r, request_kind::create);
    if (!h)
        return std::nullopt;
    p.h = *h;
    p.status = static_cast<open_status>(r.u32());
    p.information = r.u32();
    p.is_folder = r.u8();
    r.skip(3);
    p.handle = r.u32();
    p.size = r.u64();
    p.short_name = get_short_name(r);
    // A short-name length above 12 makes the whole reply fail to decode.
    p.short_name_length = get_short_length(r);
    p.mtime = r.i64();
    p.ctime = r.i64();
    p.atime = r.i64();
    return result_if(r, p);
}

namespace {

// The fixed 68-byte part plus the 2-byte NUL plus the name, which is the record size written in
// encode_query_page and counted by encode_series.
std::size_t dir_entry_size(const dir_entry& e)
{
    return dir_entry_head + 2 + e.name.size() * 2;
}

// The page's sequel word: last page, more pages follow, or the query failed (which is sent with no
// entries).
constexpr std::uint32_t query_last = 0, query_more = 1, query_failed = 2;

byte_vector encode_query_page(const reply_header& h, std::span<const dir_entry> entries, std::uint32_t sequel)
{
    byte_writer w;
    put_reply_header(w, h);
    w.u32(static_cast<std::uint32_t>(entries.size()));
    w.u32(sequel);
    for (const dir_entry& e : entries) {
        const auto name_bytes = static_cast<std::uint32_t>(e.name.size() * 2);
        // The record size counts its own word. Inside a record: short name at 4, short length 16,
        // folder flag 20, size 24, 8 zero bytes at 32, times at 40, 48 and 56, name length 64,
        // name from 68, then a zero unit.
        w.u32(name_bytes + dir_entry_head + 2);
        put_short_name(w, e.short_name);
        w.u32(e.short_name_length);
        w.u8(e.is_folder);
        w.zeros(3);
        w.u64(e.size);
        w.u32(0);
        w.zeros(4);
        w.i64(e.mtime);
        w.i64(e.ctime);
        w.i64(e.atime);
        w.u32(name_bytes);
        w.utf16(e.name);
        w.u16(0);
    }
    return finish(w);
}

} // namespace

byte_vector encode(const query_reply& p)
{
    // A failed reply sends no entries, whatever p.entries holds.
    if (p.failed)
        return encode_query_page(p.h, {}, query_failed);
    return encode_query_page(p.h, p.entries, p.more ? query_more : query_last);
}

std::vector<byte_vector> encode_series(const query_reply& p, std::size_t max_bytes)
{
    // A failure is one page with no entries.
    if (p.failed)
        return {encode(p)};
    std::vector<byte_vector> pages;
    const std::span<const dir_entry> all(p.entries);
    std::size_t first = 0;
    // The do-loop gives an empty entry list one page marked last. Pages are filled greedily: if
    // max_bytes is query_reply_head plus 250 and each entry takes 100, each page holds two
    // entries. An entry too large for any page still gets a page to itself.
    do {
        std::size_t end = first;
        std::size_t bytes = query_reply_head;
        // At least one entry per page, so the series always ends.
        while (end < all.size() && (end == first || bytes + dir_entry_size(all[end]) <= max_bytes))
            bytes += dir_entry_size(all[end++]);
        pages.push_back(encode_query_page(p.h, all.subspan(first, end - first), end < all.size() ? query_more : query_last));
        first = end;
    } while (first < all.size());
    return pages;
}

// Only the header kind and the sequel word at 20 are checked; the count and the entries are not
// read.
bool query_reply_continues(byte_span msg)
{
    byte_reader r(msg);
    if (!reply_header_of_kind(r, request_kind::query))
        return false;
    r.skip(4);
    return r.u32() == query_more && r.ok();
}

std::optional<query_reply> decode_query_reply(byte_span msg)
{
    byte_reader r(msg);
    query_reply p;
    auto h = reply_header_of_kind(r, request_kind::query);
    if (!h)
        return std::nullopt;
    p.h = *h;
    // Checks follow: a sequel above 2 is rejected, a failed page must be empty, and the count
    // cannot exceed the remaining bytes divided by the 70-byte minimum entry size.
    const std::uint32_t count = r.u32();
    const std::uint32_t sequel = r.u32();
    p.more = sequel == query_more;
    p.failed = sequel == query_failed;
    // Every entry takes at least 70 bytes, which bounds the count by the message.
    if (!r.ok() || sequel > query_failed || (p.failed && count != 0) || count > r.remaining() / (dir_entry_head + 2))
        return std::nullopt;
    p.entries.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t record_size = r.u32();
        // The size word has been read, so the record body is record_size - 4 bytes. The inner
        // reader e covers only that body, so a bad name length cannot read into the next entry.
        if (!r.ok() || record_size < dir_entry_head + 2 || record_size - 4 > r.remaining())
            return std::nullopt;
        byte_reader e(r.bytes(record_size - 4));
        dir_entry d;
        d.short_name = get_short_name(e);
        d.short_name_length = get_short_length(e);
        d.is_folder = e.u8();
        e.skip(3);
        d.size = e.u64();
        e.skip(8);
        d.mtime = e.i64();
        d.ctime = e.i64();
        d.atime = e.i64();
        const std::uint32_t name_bytes = e.u32();
        // The name must fit between the fixed part and the 2-byte NUL; any bytes after the NUL
        // inside the record are ignored.
        if (name_bytes > record_size - dir_entry_head - 2)
            return std::nullopt;
        d.name = get_utf16_bytes(e, name_bytes);
        // The unit after the name must be zero, and e must not have run short.
        if (e.u16() != 0 || !e.ok())
            return std::nullopt;
        p.entries.push_back(std::move(d));
    }
    return result_if(r, std::move(p));
}

byte_vector encode(const set_info_reply& p)
{
    byte_writer w;
    put_reply_header(w, p.h);
    // Three flags at 16-18, one pad byte, and the refused word at 20.
    w.u8(p.result);
    w.u8(p.folder_differs);
    w.u8(p.replaced);
    w.zeros(1);
    w.u32(p.refused);
    return finish(w);
}

std::optional<set_info_reply> decode_set_info_reply(byte_span msg)
{
    byte_reader r(msg);
    set_info_reply p;
    auto h = reply_header_of_kind(r, request_kind::set_info);
    if (!h)
        return std::nullopt;
    p.h = *h;
    p.result = r.u8();
    p.folder_differs = r.u8();
    p.replaced = r.u8();
    r.skip(1);
    p.refused = r.u32();
    return result_if(r, p);
}

// ---- device orders --------------------------------------------------------------------------------

byte_vector encode(const mount_record& m)
{
    byte_writer w;
    // The size is fixed and written directly. The third word is a sequence number rather than a
    // request id; the owner uid, the drive index at 16, the flags at 20, the letter at 22 and the
    // read-ahead and connection bytes at 24-25 come before the label.
    w.u32(static_cast<std::uint32_t>(mount_record_size));
    w.u32(kind_word(request_kind::mount));
    w.u32(m.sequence);
    w.u32(m.owner_uid);
    w.u32(m.drive_index);
    w.u8(m.mount);
    w.zeros(1);
    w.u16(static_cast<std::uint16_t>(m.letter));
    w.u8(m.use_read_ahead);
    w.u8(m.connection_flag);
    // Longer labels are cut to mount_label_units, and the zero fill always leaves at least one
    // NUL.
    const std::size_t units = std::min(m.label.size(), mount_label_units);
    w.utf16(std::u16string_view(m.label).substr(0, units));
    w.zeros((mount_label_units + 1 - units) * 2); // NUL and the unused rest of the 128 bytes
    w.zeros(2);                                   // padding
    return w.take();
}

std::optional<mount_record> decode_mount_record(byte_span msg)
{
    // The size is checked before reading, so the whole fixed record is present.
    if (msg.size() < mount_record_size)
        return std::nullopt;
    byte_reader r(msg);
    mount_record m;
    r.u32();
    // Only the kind bits are compared; the drive and generation bits of the word are ignored.
    if (kind_of(r.u32()) != static_cast<std::uint32_t>(request_kind::mount))
        return std::nullopt;
    m.sequence = r.u32();
    m.owner_uid = r.u32();
    m.drive_index = r.u32();
    m.mount = r.u8();
    r.skip(1);
    m.letter = static_cast<char16_t>(r.u16());
    m.use_read_ahead = r.u8();
    m.connection_flag = r.u8();
    // The label ends at the first NUL or after mount_label_units units.
    for (std::size_t i = 0; i < mount_label_units; ++i) {
        const auto c = static_cast<char16_t>(r.u16());
        if (c == 0)
            break;
        m.label.push_back(c);
    }
    return result_if(r, std::move(m));
}

byte_vector encode(const ctl_reply& c)
{
    byte_writer w;
    w.u32(static_cast<std::uint32_t>(ctl_reply_size));
    w.u32(kind_word(c.kind));
    // The record has no request id or handle; the result byte is at 16 and the size is fixed at
    // ctl_reply_size.
    w.zeros(8);
    w.u8(c.result);
    w.zeros(3);
    return w.take();
}

std::optional<ctl_reply> decode_ctl_reply(byte_span msg)
{
    byte_reader r(msg);
    ctl_reply c;
    r.u32();
    // The kind is returned without a check, so callers must compare it themselves.
    c.kind = static_cast<request_kind>(kind_of(r.u32()));
    r.skip(8);
    c.result = r.u8();
    r.skip(3);
    return result_if(r, c);
}

byte_vector encode_getnconn_request()
{
    byte_writer w;
    w.u32(static_cast<std::uint32_t>(getnconn_request_size));
    w.u32(kind_word(request_kind::getnconn));
    w.zeros(8);
    return w.take();
}

bool decode_getnconn_request(byte_span msg)
{
    byte_reader r(msg);
    r.u32();
    // The request has no fields, so a bool reports whether 16 bytes with the right kind were
    // present.
    const std::uint32_t kind = kind_of(r.u32());
    r.skip(8);
    return r.ok() && kind == static_cast<std::uint32_t>(request_kind::getnconn);
}

byte_vector encode(const getnconn_reply& g)
{
    byte_writer w;
    w.u32(static_cast<std::uint32_t>(getnconn_reply_size));
    w.u32(kind_word(request_kind::getnconn));
    w.zeros(8);
    w.u8(g.status);
    w.zeros(3);
    w.u32(g.connections);
    w.u32(g.version);
    return w.take();
}

std::optional<getnconn_reply> decode_getnconn_reply(byte_span msg)
{
    byte_reader r(msg);
    getnconn_reply g;
    // The header is skipped without checking its kind; status at 16, connections at 20, version at
    // 24.
    r.skip(16);
    g.status = r.u8();
    r.skip(3);
    g.connections = r.u32();
    g.version = r.u32();
    return result_if(r, g);
}

byte_vector encode(const notify_request& n)
{
    byte_writer w;
    w.u32(static_cast<std::uint32_t>(notify_request_size));
    w.u32(kind_word(request_kind::notify));
    w.zeros(8);
    w.u32(n.drive_index);
    w.u32(n.handle);
    return w.take();
}

std::optional<notify_request> decode_notify_request(byte_span msg)
{
    byte_reader r(msg);
    notify_request n;
    r.u32();
    if (kind_of(r.u32()) != static_cast<std::uint32_t>(request_kind::notify))
        return std::nullopt;
    r.skip(8);
    // Drive index at 16 and handle at 20 follow the kind word and 8 bytes that are skipped.
    n.drive_index = r.u32();
    n.handle = r.u32();
    return result_if(r, n);
}

byte_vector encode(const write_protect_request& p)
{
    byte_writer w;
    w.u32(static_cast<std::uint32_t>(write_protect_request_size));
    w.u32(kind_word(request_kind::write_protect));
    w.zeros(8);
    w.u32(p.drive_index);
    w.u8(p.protect);
    w.zeros(3);
    return w.take();
}

std::optional<write_protect_request> decode_write_protect_request(byte_span msg)
{
    byte_reader r(msg);
    write_protect_request p;
    r.u32();
    if (kind_of(r.u32()) != static_cast<std::uint32_t>(request_kind::write_protect))
        return std::nullopt;
    r.skip(8);
    // Drive index at 16, then the protect flag byte at 20.
    p.drive_index = r.u32();
    p.protect = r.u8();
    return result_if(r, p);
}

// ---- control-call framing -------------------------------------------------------------------------

byte_vector encode_ctl_head(std::uint32_t code, std::size_t input_size, std::uint32_t out_cap)
{
    // The 12-byte head is the code, the input length and the output capacity; encode writes the
    // input right after it.
    byte_writer w;
    w.u32(code);
    w.u32(static_cast<std::uint32_t>(input_size));
    w.u32(out_cap);
    return w.take();
}

byte_vector encode(const ctl_call& c)
{
    byte_writer w;
    w.bytes(encode_ctl_head(c.code, c.input.size(), c.out_cap));
    w.bytes(c.input);
    return w.take();
}

std::optional<ctl_call> decode_ctl_call(byte_span msg)
{
    byte_reader r(msg);
    ctl_call c;
    c.code = r.u32();
    const std::uint32_t in_len = r.u32();
    c.out_cap = r.u32();
    // The stated input length must equal exactly what follows the head. If the head itself was
    // short, the reader has already failed, and result_if rejects the record.
    if (r.ok() && in_len != r.remaining())
        return std::nullopt;
    c.input = r.bytes(in_len);
    return result_if(r, c);
}

byte_vector encode(const ctl_answer& a)
{
    byte_writer w;
    w.u32(a.error);
    w.u32(static_cast<std::uint32_t>(a.output.size()));
    w.bytes(a.output);
    return w.take();
}

std::optional<ctl_answer> decode_ctl_answer(byte_span msg)
{
    byte_reader r(msg);
    ctl_answer a;
    a.error = r.u32();
    const std::uint32_t out_len = r.u32();
    // The output length must likewise match the remaining bytes exactly, with no trailing data
    // allowed.
    if (r.ok() && out_len != r.remaining())
        return std::nullopt;
    a.output = r.bytes(out_len);
    return result_if(r, a);
}

} // namespace drv

#pragma once
// The records that cross between the service and the qmfs driver: driver requests written into the
// drive pipe, the replies and orders sent on the device socket, and the control-call framing of that
// socket. Every layout is written once, in records.cpp; decoders check every length and offset
// against the bytes received and give nullopt for a malformed record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace drv {

using byte_span = std::span<const std::uint8_t>;
using byte_vector = std::vector<std::uint8_t>;

// What both sides must agree on before anything else is sent (CTL_GETNCONN).
// 10: requests carry their volume's generation.
constexpr std::uint32_t interface_version = 10;

// Drive indices travel in 12 bits of the kind word and four digits of the device name: at most
// 4,096 drives at one time.
constexpr std::uint32_t max_drive_index = 4095;

// Request kinds, bits 0-3 of the kind word.
enum class request_kind : std::uint32_t {
    read = 0,
    write = 1,
    volume_info = 2,
    set_label = 3,
    create = 4,
    query = 5,
    set_info = 6,
    mount = 7,
    close = 8,
    dismount = 9,
    cleanup = 10,
    getnconn = 11,
    notify = 12,
    mount_ack = 13,
    write_protect = 14,
    // One-way, driver -> service: mapped reads the driver has answered (no reply).
    release = 15,
};

// Control codes of the device (device type 0x8303, buffered).
constexpr std::uint32_t CTL_MOUNT_DRIVE = 0x83032000;
constexpr std::uint32_t CTL_REPLY = 0x83032004;
constexpr std::uint32_t CTL_GETNCONN = 0x83032008;
constexpr std::uint32_t CTL_NOTIFY = 0x8303200C;
constexpr std::uint32_t CTL_SET_WRITE_PROTECT = 0x83032010;

// Error values of a control answer, as the service's "Error=%s" texts expect them.
constexpr std::uint32_t error_success = 0;
constexpr std::uint32_t error_invalid_function = 1;
constexpr std::uint32_t error_invalid_parameter = 87;
constexpr std::uint32_t error_insufficient_buffer = 122;

// Fixed sizes of the records.
constexpr std::size_t request_header_size = 16;
constexpr std::size_t reply_header_size = 16;
constexpr std::size_t read_reply_head = 20;      // data start; the stated size is 23 + n
constexpr std::size_t read_reply_slack = 3;
constexpr std::size_t write_request_head = 28;
constexpr std::size_t create_request_head = 44;
constexpr std::size_t create_reply_size = 80;
constexpr std::size_t query_reply_head = 24;
constexpr std::size_t dir_entry_head = 68;
constexpr std::size_t volume_info_reply_size = 56;
constexpr std::size_t max_label_bytes = 1024;
constexpr std::size_t mount_record_size = 156;
constexpr std::size_t mount_label_units = 63;
constexpr std::size_t ctl_reply_size = 20;
constexpr std::size_t getnconn_request_size = 16;
constexpr std::size_t getnconn_reply_size = 28;
constexpr std::size_t notify_request_size = 24;
constexpr std::size_t write_protect_request_size = 24;
constexpr std::size_t mount_ack_size = 24;
constexpr std::size_t ctl_call_head = 12;
constexpr std::size_t ctl_answer_head = 8;

// Option bits of the open request.
constexpr std::uint32_t open_file_only = 0x01;
constexpr std::uint32_t open_directory_only = 0x02;
constexpr std::uint32_t open_parent = 0x04;
// Access bit the open reads: the caller means to write (cancels a queued upload of the file).
constexpr std::uint32_t access_write = 0x10;

enum class disposition : std::uint32_t {
    supersede = 0,
    create_new = 1,
    open = 2,
    open_or_create = 3,
    overwrite = 4,
    overwrite_or_create = 5,
};

// Statuses of the open reply.
enum class open_status : std::uint32_t {
    done = 0,
    exists = 1,
    is_folder = 2,
    is_file = 3,
    bad_path = 4,
    not_found = 5,
    // The folder's contents are unknown: its listing failed and the server never showed them.
    unavailable = 6,
    // The server cannot take the entry's path (longer than it reads).
    name_too_long = 7,
};

// Information values of the open reply (with status done).
enum class open_information : std::uint32_t {
    parent_target_exists = 1,
    parent_target_missing = 2,
    opened = 3,
    created = 4,
    superseded = 5,
    overwritten = 6,
};

// Set-information classes.
constexpr std::uint32_t set_info_delete = 1;
constexpr std::uint32_t set_info_size = 4;
constexpr std::uint32_t set_info_rename = 7;

// Rename refusals (set-information reply, offset 20).
constexpr std::uint32_t rename_refused_folder = 2;
constexpr std::uint32_t rename_refused_exists = 3;
constexpr std::uint32_t rename_refused_too_long = 4;

// Volume-information classes.
constexpr std::uint32_t volume_full_size = 3;
constexpr std::uint32_t volume_short_size = 4;
constexpr std::uint32_t volume_label = 5;

// Kind word: bits 0-3 the kind, bits 4-15 the drive index, bits 16-31 (requests only) the
// generation of the volume that sent it.
std::uint32_t kind_word(request_kind kind, std::uint32_t drive_index = 0, std::uint16_t generation = 0) noexcept;
std::uint32_t kind_of(std::uint32_t word) noexcept;
std::uint32_t drive_of(std::uint32_t word) noexcept;
std::uint16_t generation_of(std::uint32_t word) noexcept;
// A drive index is used again once its drive is gone: every request names the mount it belongs to
// by the low 16 bits of that mount record's sequence number, so a late request of a drive that
// went never reaches the drive that took its index after it.
constexpr std::uint16_t generation_of_sequence(std::uint32_t sequence) noexcept
{
    return static_cast<std::uint16_t>(sequence & 0xFFFF);
}

// FILETIME (100 ns since 1601) to and from the Unix clock; -1 means "no time" both ways.
std::int64_t time64_to_filetime(std::int64_t unix_seconds) noexcept;
std::optional<std::int64_t> filetime_to_unix_ns(std::int64_t filetime) noexcept;

// ---- driver requests (drive pipe, driver -> service) -------------------------------------------

struct request_header {
    request_kind kind = request_kind::read;
    std::uint32_t drive_index = 0;
    std::uint32_t request_id = 0;
    std::uint32_t handle = 0; // the mount sequence number for kind 13
    std::uint16_t generation = 0; // of the volume that sent the request
};

// Peeks at the 16-byte header of any request; nullopt for a message shorter than 16 bytes.
std::optional<request_header> decode_request_header(byte_span msg);

struct read_request {
    request_header h;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    // The driver takes the answer as places in the drive's cache file (a mapped reply) when the
    // service can give one; store names the cache file whose descriptor it holds (0: none yet).
    // Travels after the fields above, where a service that does not know it never looks.
    bool mapped = false;
    std::uint64_t store = 0;
};

// Mapped reads answered by the driver, whose cache blocks the service may let go of.
struct release_request {
    request_header h;
    std::vector<std::uint64_t> pins;
};
// Most pins one release names.
constexpr std::size_t max_released_pins = 1024;

struct write_request {
    request_header h;
    std::uint64_t offset = 0;
    byte_span data; // points into the message it was decoded from
};

struct volume_info_request {
    request_header h;
    std::uint32_t info_class = 0;
    std::uint8_t drive_index = 0; // this kind takes the index from byte 20
};

struct set_label_request {
    request_header h;
    std::u16string label;
};

struct create_request {
    request_header h;
    std::uint32_t options = 0;
    std::uint32_t access = 0;
    std::uint32_t value24 = 0;
    disposition disp = disposition::open;
    std::u16string name;
};

struct query_request {
    request_header h;
    std::int32_t max = -1;
};

struct set_info_request {
    request_header h;
    std::uint32_t info_class = 0;
    std::uint32_t delete_flag = 0;  // class 1
    std::uint64_t new_size = 0;     // class 4
    std::uint8_t replace = 0;       // class 7
    std::uint8_t target_drive = 0;  // class 7
    std::uint32_t target_folder = 0; // class 7
    std::u16string new_name;        // class 7
};

struct cleanup_request {
    request_header h;
    std::uint8_t write_side = 0;
    std::uint8_t read_side = 0;
    std::uint8_t close = 0; // the handle goes too: cleanup and close in one round trip
};

struct mount_ack {
    request_header h; // h.handle holds the mount sequence number
    std::uint8_t result = 0;
};

byte_vector encode(const read_request& r);
byte_vector encode(const write_request& r);
// The message of a write request up to its data (its size counts the data that follow).
byte_vector encode_head(const write_request& r);
byte_vector encode(const volume_info_request& r);
byte_vector encode(const set_label_request& r);
byte_vector encode(const create_request& r);
byte_vector encode(const query_request& r);
byte_vector encode(const set_info_request& r);
byte_vector encode(const cleanup_request& r);
byte_vector encode(const mount_ack& r);
byte_vector encode(const release_request& r);
// Close (8) and drive gone (9) are the header alone.
byte_vector encode_header_only(const request_header& h);

std::optional<read_request> decode_read_request(byte_span msg);
std::optional<write_request> decode_write_request(byte_span msg);
std::optional<volume_info_request> decode_volume_info_request(byte_span msg);
std::optional<set_label_request> decode_set_label_request(byte_span msg);
std::optional<create_request> decode_create_request(byte_span msg);
std::optional<query_request> decode_query_request(byte_span msg);
std::optional<set_info_request> decode_set_info_request(byte_span msg);
std::optional<cleanup_request> decode_cleanup_request(byte_span msg);
std::optional<mount_ack> decode_mount_ack(byte_span msg);
std::optional<release_request> decode_release_request(byte_span msg);

// ---- replies (CTL_REPLY, service -> driver) -----------------------------------------------------

struct reply_header {
    request_kind kind = request_kind::read;
    std::uint32_t drive_index = 0; // carried only by the replies to kinds 9 and 13
    std::uint32_t request_id = 0;
};

std::optional<reply_header> decode_reply_header(byte_span msg);

struct read_reply {
    reply_header h;
    byte_span data;
};

// A read answered by where its bytes lie in the drive's cache file: the extents, in file order,
// hold exactly `length` bytes. The service keeps those blocks as they are until the driver releases
// `pin` (or a bound passes). When the driver's store differs from `store`, the reply carries the
// cache file's descriptor. The reserved word of the reply header is mapped_reply_tag.
struct cache_extent {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};
struct mapped_read_reply {
    reply_header h;
    std::uint64_t store = 0;
    std::uint64_t pin = 0;
    std::uint32_t length = 0;
    std::vector<cache_extent> extents;
};
constexpr std::uint32_t mapped_reply_tag = 1;
// Most extents one mapped reply holds (a read of max 16 MiB in 64 KiB blocks, none adjoining).
constexpr std::size_t max_reply_extents = 257;

// Write (1): the length written; set label (3): the result byte; cleanup (10): always 1.
struct result_reply {
    reply_header h;
    std::uint32_t result = 0;
};

struct volume_info_reply {
    reply_header h;
    std::uint64_t total_units = 0;
    std::uint64_t available_units = 0;        // caller-available (class 3), available (class 4)
    std::uint64_t actual_available_units = 0; // class 3
    std::uint32_t sectors_per_unit = 0;
    std::uint32_t bytes_per_sector = 0;
    std::uint8_t status = 0;
    std::u16string label; // class 5
};

struct create_reply {
    reply_header h;
    open_status status = open_status::bad_path;
    std::uint32_t information = 0;
    std::uint8_t is_folder = 0;
    std::uint32_t handle = 0;
    std::uint64_t size = 0;
    std::array<std::uint8_t, 12> short_name{};
    std::uint32_t short_name_length = 0;
    std::int64_t mtime = -1; // FILETIME
    std::int64_t ctime = -1;
    std::int64_t atime = -1;
};

struct dir_entry {
    std::array<std::uint8_t, 12> short_name{};
    std::uint32_t short_name_length = 0;
    std::uint8_t is_folder = 0;
    std::uint64_t size = 0;
    std::int64_t mtime = -1;
    std::int64_t ctime = -1;
    std::int64_t atime = -1;
    std::u16string name;
};

// A listing too large for one message goes as a series of replies to the same request, each
// listing the next entries; the 32-bit at 20 (reserved in a single reply) is 1 in every reply but
// the last. A listing the service could not make is one reply without entries and 2 there.
struct query_reply {
    reply_header h;
    std::vector<dir_entry> entries;
    bool more = false;
    bool failed = false;
};

struct set_info_reply {
    reply_header h;
    std::uint8_t result = 0;
    std::uint8_t folder_differs = 0;
    std::uint8_t replaced = 0;
    std::uint32_t refused = 0;
};

byte_vector encode(const read_reply& r);
// A read reply's bytes before its data; the data and read_reply_slack zero bytes follow them.
byte_vector encode_head(const read_reply& r);
// kind 1 and kind 3/10 differ only in the width of the result (32-bit or a byte); both are 20 bytes.
byte_vector encode(const result_reply& r);
byte_vector encode(const volume_info_reply& r, std::uint32_t info_class);
byte_vector encode(const create_reply& r);
byte_vector encode(const query_reply& r);
// The listing as a series of replies of at most max_bytes each (an entry larger than that still
// goes, alone); one reply when it fits.
std::vector<byte_vector> encode_series(const query_reply& r, std::size_t max_bytes);
byte_vector encode(const set_info_reply& r);
// Close (8), drive gone (9) and mount acknowledgement (13): the 16-byte header alone.
byte_vector encode_reply_header_only(const reply_header& h);

std::optional<read_reply> decode_read_reply(byte_span msg);
byte_vector encode(const mapped_read_reply& r);
// Checks that the extents add up to length and that none is empty or wraps.
std::optional<mapped_read_reply> decode_mapped_read_reply(byte_span msg);
std::optional<result_reply> decode_result_reply(byte_span msg);
// The class is the request's: the reply does not carry it. A class-5 label longer than 14
// characters covers the status byte, so class 5 is judged by the stated size and label length.
std::optional<volume_info_reply> decode_volume_info_reply(byte_span msg, std::uint32_t info_class);
std::optional<create_reply> decode_create_reply(byte_span msg);
std::optional<query_reply> decode_query_reply(byte_span msg);
// Whether more replies to the same listing follow this one (false for anything else).
bool query_reply_continues(byte_span msg);
std::optional<set_info_reply> decode_set_info_reply(byte_span msg);

// ---- device orders (service -> driver) and their control replies -------------------------------

struct mount_record {
    std::uint32_t sequence = 0;
    std::uint32_t owner_uid = 0; // reserved bytes 12-15: the uid of the client that mounted
    std::uint32_t drive_index = 0;
    std::uint8_t mount = 0;      // 1 mount, 0 remove
    char16_t letter = 0;         // 0 for a folder mount point
    std::uint8_t use_read_ahead = 0;
    std::uint8_t connection_flag = 0;
    std::u16string label;        // at most 63 units; mount records only
};

struct ctl_reply {
    request_kind kind = request_kind::mount;
    std::uint8_t result = 0;
};

struct getnconn_reply {
    std::uint8_t status = 0;
    std::uint32_t connections = 0;
    std::uint32_t version = 0;
};

struct notify_request {
    std::uint32_t drive_index = 0;
    std::uint32_t handle = 0;
};

struct write_protect_request {
    std::uint32_t drive_index = 0;
    std::uint8_t protect = 0;
};

byte_vector encode(const mount_record& r);
byte_vector encode(const ctl_reply& r);
byte_vector encode_getnconn_request();
byte_vector encode(const getnconn_reply& r);
byte_vector encode(const notify_request& r);
byte_vector encode(const write_protect_request& r);

std::optional<mount_record> decode_mount_record(byte_span msg);
std::optional<ctl_reply> decode_ctl_reply(byte_span msg);
bool decode_getnconn_request(byte_span msg);
std::optional<getnconn_reply> decode_getnconn_reply(byte_span msg);
std::optional<notify_request> decode_notify_request(byte_span msg);
std::optional<write_protect_request> decode_write_protect_request(byte_span msg);

// ---- control-call framing of the device socket --------------------------------------------------

// One DeviceIoControl: {u32 code, u32 in_len, u32 out_cap, input}.
struct ctl_call {
    std::uint32_t code = 0;
    std::uint32_t out_cap = 0;
    byte_span input;
};

// Its answer, for every code but CTL_REPLY: {u32 error, u32 out_len, output}.
struct ctl_answer {
    std::uint32_t error = 0;
    byte_span output;
};

byte_vector encode(const ctl_call& c);
// A call's fixed part, for an input of input_size bytes sent after it.
byte_vector encode_ctl_head(std::uint32_t code, std::size_t input_size, std::uint32_t out_cap);
byte_vector encode(const ctl_answer& a);
std::optional<ctl_call> decode_ctl_call(byte_span msg);
std::optional<ctl_answer> decode_ctl_answer(byte_span msg);

} // namespace drv

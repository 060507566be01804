// The hosted storage service's binary records: the 320-byte request and reply header (numbers in
// network byte order), the share record of the share list and the text of the space reply. Every
// count, length and text read from a reply is checked against the bytes received.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace storage {

constexpr std::size_t header_size = 320;
constexpr std::size_t token_size = 41;       // the text in the 52-byte token field
constexpr std::size_t max_argument = 127;    // the text in the 128-byte argument field
constexpr std::size_t share_record_size = 288;
constexpr std::size_t entry_size = 2048;
constexpr std::size_t max_space_reply = 255;
// Larger announcements are refused before anything is allocated for them; a share list of this
// size holds more than 3,600 shares.
constexpr std::uint32_t max_reply_data = 1u << 20;
constexpr std::uint32_t result_success = 4096;
constexpr char magic[] = "VU-Rerorav";

enum command : std::uint32_t {
    cmd_space = 18,
    cmd_share_operation = 20,
    cmd_share_operation_other = 24,
    cmd_further_operation = 28,
    cmd_entry_list = 48,
    cmd_share_list = 128,
};

struct header {
    std::string token;
    std::uint32_t command = 0;
    std::string argument;
    std::uint32_t result = 0;
    std::uint32_t data_length = 0;
};

// The header's 320 bytes; nullopt when the token or the argument does not fit its field.
std::optional<std::vector<std::uint8_t>> encode_header(const header& h);
// Reads a header from exactly header_size bytes. The magic text is not required of a reply.
std::optional<header> decode_header(std::span<const std::uint8_t> bytes);

struct share_record {
    std::string name;
    std::string webdav_host;
    std::string storage_server;
};

// One share record's 288 bytes, each text NUL-terminated inside its field (names too long for
// their field are refused with nullopt).
std::optional<std::vector<std::uint8_t>> encode_share(const share_record& s);

enum class share_list_status { ok, no_data, empty, malformed };
struct share_list_reply {
    share_list_status status = share_list_status::malformed;
    std::vector<share_record> shares;
};
// The data of a share-list reply: a count, then that many records, all inside the data.
share_list_reply decode_share_list(std::span<const std::uint8_t> data);

// One entry of an entry list, as the service sends it.
using entry = std::array<std::uint8_t, entry_size>;
enum class entry_list_status { ok, no_data, malformed };
struct entry_list_reply {
    entry_list_status status = entry_list_status::malformed;
    std::vector<entry> entries;
};
// The data of an entry-list reply: a count, then that many entries, all inside the data. A count
// of 0 is an empty list.
entry_list_reply decode_entry_list(std::span<const std::uint8_t> data);

// One resource of a toolkit listing: its name below the listed folder ("a/b" at depth infinity).
struct dav_record {
    std::string name;
    bool folder = false;
    std::uint64_t size = 0;
    std::int64_t modified = -1;  // seconds since 1970 UTC, -1 unknown
    std::string source;          // the "source" property's text, empty when none
};

struct space_figures {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
};
// "total ESC used" in decimal, at most 255 bytes; a NUL ends the text early.
std::optional<space_figures> decode_space(std::span<const std::uint8_t> data);

}  // namespace storage

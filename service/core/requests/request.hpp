#pragma once
// What every request handler is given, and the lookups they share.

#include "protocol/driver_records.hpp"
#include "service/core/requests/driver_handles.hpp"
#include "service/core/requests/handle_request.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace filesys {
class geometry;
struct entry;
} // namespace filesys

namespace requests {

struct request {
    drive_lookup& drives;
    std::vector<std::uint8_t>& buffer; // the worker's reusable buffer
    std::span<const std::uint8_t> message;
    drv::request_header header;
    reply_sender& sender;

    // Kind and request id; the drive index bits are carried only where a kind says so.
    drv::reply_header reply_head() const { return {header.kind, 0, header.request_id}; }
    void reply(std::span<const std::uint8_t> bytes) const { sender.send(bytes); }
};

// A drive while a handler works on it: the shared reference keeps the connection, and with it the
// tree, alive even when the drive goes meanwhile.
struct drive_ref {
    std::shared_ptr<iconnection> connection;
    filesys::geometry* geo = nullptr;
    std::shared_ptr<driver_handles> handles;

    explicit operator bool() const { return connection != nullptr; }
};

// The drive at index, or an empty reference; the tree and handle table are set only when the drive
// has a tree.
drive_ref find_drive(drive_lookup& drives, std::uint32_t index);

// A name for one entry the tree may create or rename to: not empty, not "." or "..", and free of
// the separators and NUL that would make it name another path on the server.
bool is_entry_name(std::u16string_view name);
// A path from the volume root, "\" separated: every component an entry name; "" and "\" name the root.
bool is_volume_path(std::u16string_view path);

// Largest read served in one reply.
inline constexpr std::uint32_t max_read_length = 16u << 20;

void handle_read(const request& r);
void handle_write(const request& r);
void handle_volume_info(const request& r);
void handle_set_label(const request& r);
void handle_create(const request& r);
void handle_query(const request& r);
void handle_set_info(const request& r);
void handle_close(const request& r);
void handle_cleanup(const request& r);
void handle_release(const request& r);

// Set information, class 7 (set_info.cpp hands it over).
drv::set_info_reply rename_entry(const request& r, const drive_ref& d, const drv::set_info_request& q,
                                 filesys::entry* e);

} // namespace requests

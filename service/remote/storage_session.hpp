// A session with the hosted storage service: made for one command by one caller and destroyed by
// it. The share list finds the WebDAV host and the storage server of a share; the space query reads
// a share's total and used bytes from that storage server. Sessions are never shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "service/remote/storage_record.hpp"

struct ne_session_s;

namespace storage {
class transfer;
}  // namespace storage

struct storage_session {
    storage_session();
    // Stops and joins a running transfer first.
    ~storage_session();
    storage_session(const storage_session&) = delete;
    storage_session& operator=(const storage_session&) = delete;

    struct http_deleter {
        void operator()(ne_session_s* session) const;
    };

    struct address {
        std::string scheme;
        std::string host;
        std::uint16_t port = 0;
        std::string path;
        std::string userinfo;
    };

    // The toolkit's WebDAV side on the base address, through the proxy when one is given.
    std::unique_ptr<ne_session_s, http_deleter> http;
    address base;
    std::string user;
    std::string password;
    std::string authorization;  // for the service's WebDAV side; never logged
    std::uint32_t last_error = 0;
    std::string error_text;
    std::string storage_server;
    std::string proxy_host;
    std::uint16_t proxy_port = 0;
    // Lists handed out and not yet given back; those left go with the session.
    std::vector<std::unique_ptr<std::vector<storage::share_record>>> share_lists;
    std::vector<std::unique_ptr<std::vector<storage::entry>>> entry_lists;
    std::vector<std::unique_ptr<std::vector<storage::dav_record>>> listings;

    // Each connect, send and receive step waits at most this long.
    std::chrono::milliseconds wait{5000};
    // The storage servers answer space queries here.
    std::uint16_t space_port = 13104;
    // Each wait of a ranged transfer, in seconds.
    int transfer_wait_seconds = 10;
    // The toolkit's ranged transfer on its thread; stopped and joined first when the session ends.
    std::unique_ptr<storage::transfer> transfer;
};

// The session's end frees the share lists still held.
using storage_session_ptr = std::unique_ptr<storage_session>;

// Null when the base address does not parse or names no host, or the proxy port is not a port. An
// empty base address would mean the service's own address, which this build does not know:
// creation fails. The proxy is taken for the service's WebDAV side, which the binary commands do
// not use.
storage_session_ptr storage_session_create(const std::string& base_address, const std::string& storage_server,
                                           const std::string& user, const std::string& password,
                                           const std::string& proxy_host, std::int32_t proxy_port);

// The shares of the session's account, or null with the session's error set. The list stays valid
// until storage_free_list or the session's end.
const std::vector<storage::share_record>* storage_list_shares(storage_session& session, std::uint32_t& count);
void storage_free_list(storage_session& session, const std::vector<storage::share_record>* list);

// The share's total and used bytes from the storage server, tried up to three times while the
// attempts time out.
bool storage_query_space(storage_session& session, const std::string& share, std::uint64_t& total,
                         std::uint64_t& used);

// The entries the storage server lists for the argument (command 48), or null with the session's
// error set (30002 for a reply without data). Valid until storage_free_entries or the session's end.
const std::vector<storage::entry>* storage_list_entries(storage_session& session, const std::string& argument,
                                                        std::uint32_t& count);
void storage_free_entries(storage_session& session, const std::vector<storage::entry>* list);
// A share operation with its extra bytes: command 24 when `other` is set, else 20. The reply's
// data are not read.
bool storage_share_operation(storage_session& session, bool other, const std::string& argument,
                             std::span<const std::uint8_t> extra);
// Command 28 with its extra bytes; the reply's data are not read.
bool storage_further_operation(storage_session& session, const std::string& argument,
                               std::span<const std::uint8_t> extra);

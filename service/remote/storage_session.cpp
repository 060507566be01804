/*
 * Implements the session's binary commands on top of the record codecs and the socket exchange.
 * Creation parses the base address, stores the credentials and builds the HTTP session. Each
 * command clears the error and sends a header plus a freshly stamped payload through send_command.
 * It then decodes the reply, and any failure records an error code and text through fail. Share
 * lists given to callers are owned by the session and stay valid until freed or until the session
 * ends.
 */
#include "service/remote/storage_session.hpp"

#include <ne_session.h>
#include <ne_uri.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <system_error>

#include "service/ground/debug_output.hpp"
#include "service/remote/storage_auth.hpp"
#include "service/remote/storage_errors.hpp"
#include "service/remote/storage_http.hpp"
#include "service/remote/storage_session_internal.hpp"
#include "service/remote/storage_socket.hpp"
#include "service/remote/storage_transfer.hpp"

namespace {

constexpr int space_attempts = 3;

std::optional<storage_session::address> parse_address(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const std::string full = text.find("://") == std::string::npos ? "http://" + text : text;
    ne_uri uri{};
    const bool parsed = ne_uri_parse(full.c_str(), &uri) == 0;
    std::optional<storage_session::address> out;
    if (parsed && uri.host && *uri.host && uri.port <= 65535) {
        out.emplace();
        out->scheme = uri.scheme ? uri.scheme : "http";
        out->host = uri.host;
        // A zero port becomes 80, whatever the scheme.
        out->port = static_cast<std::uint16_t>(uri.port ? uri.port : 80);
        out->path = uri.path ? uri.path : "";
        out->userinfo = uri.userinfo ? uri.userinfo : "";
    }
    // Freed on both paths, since the fields were copied into std::strings above.
    ne_uri_free(&uri);
    return out;
}

}  // namespace

namespace storage::detail {

void fail(storage_session& s, std::uint32_t error, const char* what) {
    s.last_error = error;
    s.error_text = storage::error_text(error);
    // Only the command name and the error text go to the debug output; the credentials do not.
    const std::string line = std::string("XXX VureZur : ") + what + ": " + s.error_text + "\n";
    debug_output(line.c_str());
}

void clear_error(storage_session& s) {
    s.last_error = storage::no_error;
    s.error_text.clear();
}

bool send_command(storage_session& s, std::uint32_t command, const std::string& argument,
                  std::span<const std::uint8_t> extra, std::vector<std::uint8_t>& data, const char* what) {
    // Each command gets a new stamp from the user and password. Its token goes into the header,
    // and its payload is sent ahead of the extra bytes.
    const storage::request_stamp stamp = storage::fresh_stamp(s.user, s.password);
    storage::header h;
    h.token = stamp.token;
    h.command = command;
    h.argument = argument;
    const std::size_t length = stamp.payload.size() + extra.size();
    h.data_length = static_cast<std::uint32_t>(length);
    auto request = storage::encode_header(h);
    // The payload is limited to max_reply_data, the same bound exchange puts on reply data. A
    // token or argument too long for its field also ends here with EINVAL.
    if (!request || length > storage::max_reply_data) {
        fail(s, EINVAL, "argument does not fit the request");
        return false;
    }
    request->insert(request->end(), stamp.payload.begin(), stamp.payload.end());
    request->insert(request->end(), extra.begin(), extra.end());

    // The space query and the entry list go to the storage server, which then stays the session's
    // address; the space query on its own port.
    if (command == storage::cmd_space || command == storage::cmd_entry_list) {
        if (s.storage_server.empty()) {
            fail(s, EDESTADDRREQ, "no storage server");
            return false;
        }
        // The port change lasts as well: after a space query, a share list goes to the storage
        // server on space_port, while an entry list keeps whatever port the session last had.
        s.base.host = s.storage_server;
        if (command == storage::cmd_space) s.base.port = s.space_port;
    }
    auto result = storage::exchange(s.base.host, s.base.port, *request, s.wait);
    if (result.error) {
        fail(s, result.error, what);
        return false;
    }
    data = std::move(result.data);
    return true;
}

}  // namespace storage::detail

using storage::detail::clear_error;
using storage::detail::fail;
using storage::detail::send_command;

storage_session::storage_session() = default;
storage_session::~storage_session() = default;

// Destroys the HTTP session through the library's own call; the header only declares the type, so
// the deleter is defined here.
void storage_session::http_deleter::operator()(ne_session_s* session) const { ne_session_destroy(session); }

storage_session_ptr storage_session_create(const std::string& base_address, const std::string& storage_server,
                                           const std::string& user, const std::string& password,
                                           const std::string& proxy_host, std::int32_t proxy_port) {
    auto base = parse_address(base_address);
    // The proxy port is checked only when a proxy host is given; without one it stays 0 and is not
    // used.
    if (!base || (!proxy_host.empty() && (proxy_port <= 0 || proxy_port > 65535))) return nullptr;
    auto s = std::make_unique<storage_session>();
    s->base = std::move(*base);
    s->user = user;
    s->password = password;
    s->authorization = storage::authorization_value(user, password);
    s->storage_server = storage_server;
    if (!proxy_host.empty()) {
        s->proxy_host = proxy_host;
        s->proxy_port = static_cast<std::uint16_t>(proxy_port);
    }
    // The authorization pointer refers to a field of the heap-allocated session, so its address
    // stays fixed when the unique_ptr is returned.
    s->http = storage::detail::make_http(s->base.scheme, s->base.host, s->base.port, s->proxy_host, s->proxy_port,
                                         &s->authorization);
    if (!s->http) return nullptr;
    return s;
}

const std::vector<storage::share_record>* storage_list_shares(storage_session& s, std::uint32_t& count) {
    clear_error(s);
    count = 0;
    std::vector<std::uint8_t> data;
    // No argument and no extra bytes: the request's data are only the stamp's payload.
    if (!send_command(s, storage::cmd_share_list, {}, {}, data, "share list")) return nullptr;
    auto reply = storage::decode_share_list(data);
    switch (reply.status) {
    case storage::share_list_status::ok:
        break;
    case storage::share_list_status::no_data:
        fail(s, storage::no_data, "share list");
        return nullptr;
    case storage::share_list_status::empty:
        fail(s, storage::empty_share_list, "share list");
        return nullptr;
    case storage::share_list_status::malformed:
        fail(s, EPROTO, "share list");
        return nullptr;
    }
    count = static_cast<std::uint32_t>(reply.shares.size());
    // Each list has its own heap allocation, so the returned pointer stays valid when share_lists
    // grows.
    s.share_lists.push_back(std::make_unique<std::vector<storage::share_record>>(std::move(reply.shares)));
    return s.share_lists.back().get();
}

void storage_free_list(storage_session& s, const std::vector<storage::share_record>* list) {
    // Only the list at this exact address is released. An unknown or null pointer, or a second
    // free of the same list, removes nothing.
    std::erase_if(s.share_lists, [list](const auto& held) { return held.get() == list; });
}

bool storage_query_space(storage_session& s, const std::string& share, std::uint64_t& total, std::uint64_t& used) {
    clear_error(s);
    std::vector<std::uint8_t> data;
    bool sent = false;
    // Retries only while attempts time out, at most space_attempts (3) times. A timeout followed
    // by a success returns the figures; any other error returns false at once, keeping that error.
    for (int attempt = 0; attempt < space_attempts && !sent; ++attempt) {
        sent = send_command(s, storage::cmd_space, share, {}, data, "space query");
        if (!sent && s.last_error != storage::timed_out) return false;
    }
    if (!sent) return false;
    // A reply announcing zero data bytes is reported as no_data, not as a parse failure.
    if (data.empty()) {
        fail(s, storage::no_data, "space query");
        return false;
    }
    const auto figures = storage::decode_space(data);
    if (!figures) {
        fail(s, EPROTO, "space query");
        return false;
    }
    total = figures->total;
    used = figures->used;
    return true;
}

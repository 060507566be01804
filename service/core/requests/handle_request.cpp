#include "service/core/requests/handle_request.hpp"

#include "service/core/drv_mgr.hpp"
#include "service/core/requests/request.hpp"
#include "service/ground/service_log.hpp"

#include <array>
#include <exception>
#include <string>

namespace {

using handler = void (*)(const requests::request&);

// One handler per request kind; kinds without one get no reply (7, 11, 12 and 14 are the service's
// own control records, 9 and 13 belong to the drive manager; 15, a release, is one-way).
constexpr std::array<handler, 16> handlers = [] {
    std::array<handler, 16> t{};
    t[0] = requests::handle_read;
    t[1] = requests::handle_write;
    t[2] = requests::handle_volume_info;
    t[3] = requests::handle_set_label;
    t[4] = requests::handle_create;
    t[5] = requests::handle_query;
    t[6] = requests::handle_set_info;
    t[8] = requests::handle_close;
    t[10] = requests::handle_cleanup;
    t[15] = requests::handle_release;
    return t;
}();

// Notes whether the handler sent its reply.
class noting_sender final : public reply_sender {
public:
    explicit noting_sender(reply_sender& inner) : inner_(inner) {}
    void send(std::span<const std::span<const std::uint8_t>> parts) override
    {
        sent = true;
        inner_.send(parts);
    }
    bool send_now(std::span<const std::span<const std::uint8_t>> parts) override
    {
        sent = inner_.send_now(parts);
        return sent;
    }
    bool send_with_fd(std::span<const std::span<const std::uint8_t>> parts, int fd) override
    {
        sent = inner_.send_with_fd(parts, fd);
        return sent;
    }
    bool sent = false;

private:
    reply_sender& inner_;
};

// The drives as one request of the driver sees them: only the mount that sent it.
class drive_table final : public drive_lookup {
public:
    drive_table(drv_mgr& drives, std::uint16_t generation) : drives_(drives), generation_(generation) {}

    std::shared_ptr<iconnection> drive(std::uint32_t index) override
    {
        return drives_.get_connection(index, generation_);
    }

    std::shared_ptr<iconnection> letter_drive(char16_t letter) override
    {
        if (letter < u'A' || letter > u'Z')
            return nullptr;
        auto found = drives_.find_drives(std::string(1, static_cast<char>(letter)));
        return found.empty() ? nullptr : found.front();
    }

private:
    drv_mgr& drives_;
    const std::uint16_t generation_;
};

} // namespace

void handle_request(drive_lookup& drives, std::vector<std::uint8_t>& reply_buffer,
                    std::span<const std::uint8_t> message, reply_sender& sender)
{
    auto header = drv::decode_request_header(message);
    if (!header)
        return;
    handler h = handlers[static_cast<std::uint32_t>(header->kind) & 0xF];
    if (h == nullptr)
        return;
    // Nothing a request meets may end the service and every other drive with it: a failure that
    // escapes a handler is logged, and the driver gets a reply too short for its kind, a failure.
    noting_sender noting(sender);
    const auto kind = static_cast<unsigned>(header->kind);
    try {
        h(requests::request{drives, reply_buffer, message, *header, noting});
        return;
    } catch (const std::exception& e) {
        log_event("handle_request: request kind %u failed: %s\r\n", kind, e.what());
    } catch (...) {
        log_event("handle_request: request kind %u failed\r\n", kind);
    }
    if (!noting.sent && header->kind != drv::request_kind::release)
        sender.send(drv::encode_reply_header_only({header->kind, 0, header->request_id}));
}

void handle_driver_request(drive_context& context, std::span<const std::uint8_t> message, reply_sender& sender)
{
    auto header = drv::decode_request_header(message);
    if (!header)
        return;
    drive_table drives(context.drives, header->generation);
    handle_request(drives, context.reply_buffer, message, sender);
}

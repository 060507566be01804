/*
 * Runs the request and reply exchange on the service's command pipe. Connect gets the service
 * through StartService, polls its status until it runs, opens the pipe and checks the version
 * reply before any command is sent. Each command method sends one request with Send and reads
 * exactly one reply, either fixed-size through ReadFixedReply or growing through ReadPipeReply,
 * because replies are matched to requests only by their order. The broken_ flag is shared by all
 * of them: after a failed write or read, Send and both readers do nothing. Only Connect clears the
 * flag, and only when it opens a new pipe.
 */
#include "api/service_connection.hpp"

#include "platform/bytes.hpp"
#include "platform/codepage.hpp"
#include "platform/message_box.hpp"
#include "platform/paths.hpp"
#include "protocol/cmd_codes.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

namespace qmapi {
namespace {

using platform::pipe_status;

// The service's version must lie in [lowest_version, version_limit): a reply of exactly
// version_limit is refused, just as one below lowest_version is.
constexpr std::uint32_t lowest_version = 0x10000;
constexpr std::uint32_t version_limit = 0x70000;
// Connect makes at most 1000 polls, 10 ms apart, which is roughly ten seconds. If the service is
// still not running after that, Connect tries the pipe anyway.
constexpr int status_polls = 1000;
constexpr std::chrono::milliseconds status_poll_interval { 10 };

// The result byte of the replies that carry one at offset 8.
bool says_success(const std::vector<std::uint8_t>& reply) { return reply.size() > 8 && reply[8] != 0; }

} // namespace

// With connect set, the constructor connects at once and drops the error text and code, so a
// caller learns of a failure only through connected().
CServiceConnection::CServiceConnection(login_info_callback login_info, void* user_data,
                                       idrive_manager_t_callback* progress, bool connect)
    : login_info_(login_info), user_data_(user_data), progress_(progress)
{
    if (connect) Connect(nullptr, 0, nullptr);
}

// Closing the pipe and dropping the service handle together makes connected() false, so the next
// Connect starts again from StartService.
void CServiceConnection::Disconnect()
{
    pipe_.close();
    service_.reset();
}

bool CServiceConnection::Connect(std::string* error_text, int, int* error_code)
{
    // A caller that passes no error_code still gets every write below, into a local that is then
    // discarded.
    int scratch = 0;
    if (!error_code) error_code = &scratch;
    *error_code = -1;
    // An existing service handle returns true at once, without looking at the pipe, even when
    // broken_ is set.
    if (service_) return true;

    if (!StartService(error_code)) {
        if (error_text) *error_text = "The service could not be started";
        return false;
    }

    for (int i = 0; i < status_polls; ++i) {
        std::error_code ec;
        auto status = service_->query_status(ec);
        // A failed status query disconnects with -16 instead of waiting out the remaining polls.
        if (!status) {
            if (error_text) *error_text = ec.message();
            *error_code = -16;
            Disconnect();
            return false;
        }
        if (status->state == platform::service_state::running) break;
        std::this_thread::sleep_for(status_poll_interval);
    }

    std::error_code ec;
    auto path = platform::paths::pipe_path(command_pipe_name);
    pipe_ = platform::message_pipe::connect(*path, ec);
    if (!pipe_.valid()) {
        if (error_text) *error_text = ec.message();
        *error_code = -16;
        Disconnect();
        return false;
    }
    // A new pipe clears any failure left by the previous one; without this, the version request
    // below would be skipped.
    broken_ = false;

    // The version handshake comes before any command. A missing reply, an oversized one or a
    // version outside the window disconnects with -8.
    Send(write_gver(0));
    auto reply = ReadFixedReply(12);
    auto version = reply ? read_gver_reply(*reply) : std::nullopt;
    if (!version || *version < lowest_version || *version >= version_limit) {
        if (error_text) *error_text = wrong_version_text;
        *error_code = -8;
        Disconnect();
        return false;
    }
    return true;
}

void CServiceConnection::Send(std::span<const std::uint8_t> request)
{
    // Once the connection is broken, nothing more is written. A lost request would leave a reply
    // out of step and shift every later pairing.
    if (broken_ || !pipe_.valid()) return;
    if (pipe_.write(request).status != pipe_status::ok) broken_ = true;
}

void CServiceConnection::Drain()
{
    // Reads and discards the rest of an over-long message in 512-byte pieces until the pipe
    // reports the message's end. A read error breaks the connection.
    std::uint8_t scratch[512];
    for (;;) {
        auto r = pipe_.read(scratch);
        if (r.status == pipe_status::more_data) continue;
        if (r.status != pipe_status::ok) broken_ = true;
        break;
    }
}

std::optional<std::vector<std::uint8_t>> CServiceConnection::ReadFixedReply(std::size_t size)
{
    if (broken_ || !pipe_.valid()) return std::nullopt;
    std::vector<std::uint8_t> reply(size);
    auto r = pipe_.read(reply);
    // The reply was longer than size, so the rest is drained and the next read starts at the next
    // reply. This reply is refused, but the connection stays usable.
    if (r.status == pipe_status::more_data) {
        Drain();
        return std::nullopt;
    }
    if (r.status != pipe_status::ok) {
        broken_ = true;
        return std::nullopt;
    }
    // A shorter reply is accepted and trimmed to its real length; callers check the size they
    // need.
    reply.resize(r.bytes);
    return reply;
}

std::size_t CServiceConnection::ReadPipeReply(std::vector<std::uint8_t>& reply)
{
    reply.assign(512, 0);
    std::size_t length = 0;
    if (broken_ || !pipe_.valid()) {
        reply.clear();
        return 0;
    }
    for (;;) {
        // After each more_data read the buffer is full, so the size is doubled and reading resumes
        // at length. For example, 512 bytes are read, the buffer grows to 1024, and the next read
        // fills it from byte 512.
        auto r = pipe_.read(std::span(reply).subspan(length));
        length += r.bytes;
        if (r.status == pipe_status::more_data) {
            reply.resize(reply.size() * 2);
            continue;
        }
        if (r.status != pipe_status::ok) broken_ = true;
        break;
    }
    // On a read error, whatever bytes arrived are still returned, but the connection is marked
    // broken.
    reply.resize(length);
    return length;
}

std::optional<mount_reply> CServiceConnection::ReadMountReply()
{
    auto bytes = ReadFixedReply(mount_reply::size);
    auto reply = bytes ? read_mount_reply(*bytes) : std::nullopt;
    // Later replies of this mount may still come; no other request could tell them from its own.
    if (!reply) broken_ = true;
    return reply;
}

int CServiceConnection::ReadMountResult(const std::function<void(std::uint32_t)>& on_progress)
{
    for (;;) {
        auto reply = ReadMountReply();
        if (!reply) return -1;
        // A reply whose ok is not 1 ends the mount with the service's result, and progress 100
        // ends it with 0. For example, replies at 30, 70 and 100 call on_progress(30) and
        // on_progress(70), then return 0.
        if (reply->ok != 1) return reply->result;
        if (reply->progress == 100) return 0;
        if (on_progress) on_progress(reply->progress);
    }
}

bool CServiceConnection::SendForResult(std::span<const std::uint8_t> request, std::uint32_t code)
{
    Send(request);
    auto reply = ReadFixedReply(12);
    // A missing reply, or one that read_cmd_reply cannot parse for this code, counts as failure.
    return reply && read_cmd_reply(*reply, code).value_or(false);
}

int CServiceConnection::SendForResultCode(std::span<const std::uint8_t> request, std::uint32_t code)
{
    Send(request);
    auto bytes = ReadFixedReply(16);
    auto reply = bytes ? read_result_reply(*bytes, code) : std::nullopt;
    if (!reply) return -1;
    // An ok reply maps to 0, whatever its result field holds.
    return reply->ok ? 0 : reply->result;
}

std::vector<std::uint8_t> CServiceConnection::SendForVariableReply(std::span<const std::uint8_t> request)
{
    Send(request);
    std::vector<std::uint8_t> reply;
    ReadPipeReply(reply);
    return reply;
}

bool CServiceConnection::MountDrive(char letter, bool mount, bool bind)
{
    Send(write_mnt(letter, mount, bind));
    // Progress is reported only when mounting, not when unmounting, and only when a callback
    // object was given; its bool return is ignored.
    int result = ReadMountResult([&](std::uint32_t percent) {
        if (mount && progress_) progress_->on_progress(static_cast<int>(percent));
    });
    return result == 0;
}

bool CServiceConnection::MountDrive(std::u16string_view letter, bool mount, bool bind)
{
    // Only the first character is used. Anything above 0x7F cannot be narrowed to char, so the
    // call fails without sending.
    if (letter.empty() || letter.front() > 0x7F) return false;
    return MountDrive(static_cast<char>(letter.front()), mount, bind);
}

void CServiceConnection::ShowLastError()
{
    const int error = errno;
    platform::message_box(std::strerror(error), "Error");
}

// A space letter with mount and bind both false is the remove-all form of the mnt request.
bool CServiceConnection::RemoveAllDrives() { return MountDrive(' ', false, false); }

bool CServiceConnection::SetAutoMount(char16_t letter, bool enable)
{
    // The same letter is sent both as the drive letter and as the record letter.
    return SendForResult(write_aumt(letter, enable, letter), cmd::aumt);
}

bool CServiceConnection::SetSizes(char16_t letter, std::uint64_t total, std::uint64_t free)
{
    return SendForResult(write_size(letter, total, free), cmd::size);
}

std::optional<std::u16string> CServiceConnection::GetDrivesList()
{
    Send(write_header_only(cmd::gdsl));
    // A reply longer than 524 bytes is drained and refused; a shorter one still has to pass
    // says_success.
    auto reply = ReadFixedReply(524);
    if (!reply || !says_success(*reply)) return std::nullopt;
    return read_gdsl_reply(*reply);
}

std::optional<gdpr_reply> CServiceConnection::GetDriveProperty(char16_t letter)
{
    auto reply = read_gdpr_reply(SendForVariableReply(write_gdpr(letter)));
    // A reply that parsed but reports the drive as not found also gives nullopt.
    if (!reply || !reply->found) return std::nullopt;
    return reply;
}

std::optional<gadl_reply> CServiceConnection::GetAutomountedDrivesList()
{
    auto bytes = SendForVariableReply(write_header_only(cmd::gadl));
    // The check runs on the raw bytes, so a reply of 8 bytes or fewer fails before it is parsed.
    if (!says_success(bytes)) return std::nullopt;
    return read_gadl_reply(bytes);
}

void CServiceConnection::ShowNetworkActivityWindow()
{
    Send(write_header_only(cmd::snaw));
    // The reply is read only to keep requests and replies in step; its content is ignored.
    ReadFixedReply(12);
}

bool CServiceConnection::SetProxy(std::u16string_view host, std::uint32_t port)
{
    // The host and port are stored before sending, so they are kept even if the request fails.
    proxy_host_ = host;
    proxy_port_ = port;
    Send(write_prxy(platform::utf16_to_utf8(host), port));
    auto reply = ReadFixedReply(12);
    // Unlike the other commands, a missing or unparsable reply counts as success here; only a
    // parsed reply can say false.
    return reply ? read_cmd_reply(*reply, cmd::prxy).value_or(true) : true;
}

bool CServiceConnection::ManageLogin(std::u16string_view url, std::u16string_view site_text, bool hosted)
{
    // The callback fills at most 63 and 127 characters; the last byte stays a NUL whatever it does.
    char user[64] = {};
    char password[128] = {};
    // Both buffers start zeroed, so without a callback an empty user and password are sent. The
    // callback's return value is ignored.
    if (login_info_) login_info_(user_data_, 0, 0, user, password);
    user[sizeof user - 1] = 0;
    password[sizeof password - 1] = 0;
    Send(write_lgin(platform::utf8_to_utf16(user), platform::utf8_to_utf16(password), url, site_text, hosted));
    auto reply = ReadFixedReply(12);
    return reply && read_cmd_reply(*reply, cmd::lgin).value_or(false);
}

void CServiceConnection::SetOutput(std::u16string_view path)
{
    Send(write_outp(path));
    // The reply is read only to keep the pairing in step.
    ReadFixedReply(12);
}

} // namespace qmapi

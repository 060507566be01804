#include "api/service_connection.hpp"

#include "api/requests.hpp"
#include "platform/bytes.hpp"
#include "platform/codepage.hpp"
#include "platform/paths.hpp"
#include "service/core/cmd_codes.hpp"

#include <thread>

namespace qmapi {
namespace {

using platform::pipe_status;

constexpr std::uint32_t lowest_version = 0x10000;
constexpr std::uint32_t version_limit = 0x70000;
constexpr int status_polls = 1000;
constexpr std::chrono::milliseconds status_poll_interval { 10 };

std::uint32_t reply_code(std::span<const std::uint8_t> reply)
{
    platform::byte_reader r(reply);
    r.skip(4);
    return r.u32();
}

} // namespace

CServiceConnection::CServiceConnection(login_info_callback login_info, void* user_data,
                                       idrive_manager_t_callback* progress, bool connect)
    : login_info_(login_info), user_data_(user_data), progress_(progress)
{
    if (connect) Connect(nullptr, 0, nullptr);
}

void CServiceConnection::Disconnect()
{
    pipe_.close();
    service_.reset();
}

bool CServiceConnection::Connect(std::string* error_text, int, int* error_code)
{
    int scratch = 0;
    if (!error_code) error_code = &scratch;
    *error_code = -1;
    if (service_) return true;

    if (!StartService(error_code)) {
        if (error_text) *error_text = "The service could not be started";
        return false;
    }

    for (int i = 0; i < status_polls; ++i) {
        std::error_code ec;
        auto status = service_->query_status(ec);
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
    broken_ = false;

    Send(request::gver());
    auto reply = ReadFixedReply(12, cmd::gver);
    std::uint32_t version = 0;
    if (reply) {
        platform::byte_reader r(*reply);
        r.skip(8);
        version = r.u32();
    }
    if (!reply || version < lowest_version || version >= version_limit) {
        if (error_text) *error_text = wrong_version_text;
        *error_code = -8;
        Disconnect();
        return false;
    }
    return true;
}

void CServiceConnection::Send(std::span<const std::uint8_t> request)
{
    if (broken_ || !pipe_.valid()) return;
    if (pipe_.write(request).status != pipe_status::ok) broken_ = true;
}

void CServiceConnection::Drain()
{
    std::uint8_t scratch[512];
    for (;;) {
        auto r = pipe_.read(scratch);
        if (r.status == pipe_status::more_data) continue;
        if (r.status != pipe_status::ok) broken_ = true;
        break;
    }
}

std::optional<std::vector<std::uint8_t>> CServiceConnection::ReadFixedReply(std::size_t size, std::uint32_t code)
{
    if (broken_ || !pipe_.valid()) return std::nullopt;
    std::vector<std::uint8_t> reply(size);
    auto r = pipe_.read(reply);
    if (r.status == pipe_status::more_data) {
        Drain();
        return std::nullopt;
    }
    if (r.status != pipe_status::ok) {
        broken_ = true;
        return std::nullopt;
    }
    if (r.bytes != size || reply_code(reply) != code) return std::nullopt;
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
        auto r = pipe_.read(std::span(reply).subspan(length));
        length += r.bytes;
        if (r.status == pipe_status::more_data) {
            reply.resize(reply.size() * 2);
            continue;
        }
        if (r.status != pipe_status::ok) broken_ = true;
        break;
    }
    reply.resize(length);
    return length;
}

std::optional<mount_progress> CServiceConnection::ReadMountReply()
{
    auto reply = ReadFixedReply(20, cmd::mnt);
    if (!reply) {
        // Later replies of this mount may still come; no other request could tell them from its own.
        broken_ = true;
        return std::nullopt;
    }
    platform::byte_reader r(*reply);
    r.skip(8);
    mount_progress m;
    m.ok = r.u8() == 1;
    r.skip(3);
    m.progress = r.u32();
    m.result = r.i32();
    return m;
}

int CServiceConnection::ReadMountResult(const std::function<void(std::uint32_t)>& on_progress)
{
    for (;;) {
        auto reply = ReadMountReply();
        if (!reply) return -1;
        if (!reply->ok) return reply->result;
        if (reply->progress == 100) return 0;
        if (on_progress) on_progress(reply->progress);
    }
}

bool CServiceConnection::SendForResult(std::span<const std::uint8_t> request, std::uint32_t code)
{
    Send(request);
    auto reply = ReadFixedReply(12, code);
    return reply && (*reply)[8] == 1;
}

int CServiceConnection::SendForResultCode(std::span<const std::uint8_t> request, std::uint32_t code)
{
    Send(request);
    auto reply = ReadFixedReply(16, code);
    if (!reply) return -1;
    platform::byte_reader r(*reply);
    r.skip(8);
    if (r.u8() != 0) return 0;
    r.skip(3);
    return r.i32();
}

std::optional<std::vector<std::uint8_t>> CServiceConnection::SendForVariableReply(
    std::span<const std::uint8_t> request, std::uint32_t code)
{
    Send(request);
    std::vector<std::uint8_t> reply;
    ReadPipeReply(reply);
    if (reply.size() < 8 || reply_code(reply) != code) return std::nullopt;
    return reply;
}

bool CServiceConnection::MountDrive(char letter, bool mount, bool bind)
{
    Send(request::mnt(letter, mount, bind));
    int result = ReadMountResult([&](std::uint32_t percent) {
        if (mount && progress_) progress_->on_progress(static_cast<int>(percent));
    });
    return result == 0;
}

bool CServiceConnection::RemoveAllDrives() { return MountDrive(' ', false, false); }

bool CServiceConnection::SetAutoMount(char16_t letter, bool enable)
{
    return SendForResult(request::aumt(letter, enable, letter), cmd::aumt);
}

bool CServiceConnection::SetSizes(char16_t letter, std::uint64_t total, std::uint64_t free)
{
    return SendForResult(request::size(letter, total, free), cmd::size);
}

std::optional<std::vector<std::uint8_t>> CServiceConnection::GetDrivesList()
{
    Send(request::header_only(cmd::gdsl));
    return ReadFixedReply(524, cmd::gdsl);
}

std::optional<std::vector<std::uint8_t>> CServiceConnection::GetDriveProperty(char16_t letter)
{
    return SendForVariableReply(request::gdpr(letter), cmd::gdpr);
}

std::optional<std::vector<std::uint8_t>> CServiceConnection::GetAutomountedDrivesList()
{
    return SendForVariableReply(request::header_only(cmd::gadl), cmd::gadl);
}

void CServiceConnection::ShowNetworkActivityWindow()
{
    Send(request::snaw());
    ReadFixedReply(12, cmd::snaw);
}

bool CServiceConnection::SetProxy(std::u16string_view host, std::uint32_t port)
{
    proxy_host_ = host;
    proxy_port_ = port;
    Send(request::prxy(platform::utf16_to_utf8(host), port));
    auto reply = ReadFixedReply(12, cmd::prxy);
    return reply ? (*reply)[8] != 0 : true;
}

bool CServiceConnection::ManageLogin(std::u16string_view url, std::u16string_view site_text, bool hosted)
{
    // The callback fills at most 63 and 127 characters; the last byte stays a NUL whatever it does.
    char user[64] = {};
    char password[128] = {};
    if (login_info_) login_info_(user_data_, 0, 0, user, password);
    user[sizeof user - 1] = 0;
    password[sizeof password - 1] = 0;
    Send(request::lgin(platform::utf8_to_utf16(user), platform::utf8_to_utf16(password), url, site_text, hosted));
    auto reply = ReadFixedReply(12, cmd::lgin);
    return reply && (*reply)[8] != 0;
}

void CServiceConnection::SetOutput(std::u16string_view path)
{
    Send(request::outp(path));
    ReadFixedReply(12, cmd::outp);
}

} // namespace qmapi

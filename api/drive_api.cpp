#include "api/drive_api.hpp"

#include "api/mount_request.hpp"
#include "api/requests.hpp"
#include "platform/bytes.hpp"
#include "platform/codepage.hpp"
#include "service/core/cmd_records.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qmapi {
namespace {

constexpr std::size_t list_reply_size = 524;  // {head, result, padding, WCHAR[256]}
constexpr std::size_t list_text_at = 10;
constexpr std::size_t list_texts_at = 522;    // 'gadl': the site texts follow the letters field

// The NUL-terminated UTF-16 text at `offset`, at most `max_units` long with its NUL, inside `reply`.
std::optional<std::u16string> text_at(std::span<const std::uint8_t> reply, std::size_t offset, std::size_t max_units)
{
    if (offset > reply.size()) return std::nullopt;
    std::size_t units = std::min((reply.size() - offset) / 2, max_units);
    platform::byte_reader r(reply.subspan(offset, units * 2));
    std::u16string text;
    for (std::size_t i = 0; i < units; ++i) {
        char16_t c = r.u16();
        if (c == 0) return text;
        text.push_back(c);
    }
    return std::nullopt;
}

// Copies `text` and its NUL.
QMWCHAR* put_text(QMWCHAR* out, const std::u16string& text)
{
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
    return out + text.size() + 1;
}

char16_t first_letter(const char* text) { return static_cast<unsigned char>(text[0]); }

} // namespace

bool QuillmapCtrlData::on_progress(int percent)
{
    return progress_callback ? progress_callback(percent, progress_user) != 0 : true;
}

bool QuillmapCtrlData::GetLoginInfo(void* user_data, int, int, char* user, char* password)
{
    auto* data = static_cast<QuillmapCtrlData*>(user_data);
    std::memcpy(user, data->user, sizeof data->user);
    std::memcpy(password, data->password, sizeof data->password);
    user[sizeof data->user - 1] = 0;
    password[sizeof data->password - 1] = 0;
    return true;
}

int CDriveApi::Startup()
{
    if (started_) return 0;
    data_.connection = std::make_unique<CServiceConnection>(&QuillmapCtrlData::GetLoginInfo, &data_, &data_, false);
    int error = -1;
    if (!data_.connection->Connect(nullptr, 0, &error)) {
        data_.connection.reset();
        return error;
    }
    started_ = true;
    return 0;
}

int CDriveApi::Shutdown()
{
    if (!started_) return -7;
    data_.connection.reset();
    started_ = false;
    return 0;
}

int CDriveApi::MountDrive(const MountDriveParams* params)
{
    auto request = build_mount_request(params);
    if (!request) return -10;
    MountProgressCallback callback = params->ProgressCallback;
    void* context = params->ProgressContext;
    connection().Send(*request);
    return connection().ReadMountResult([&](std::uint32_t percent) {
        if (callback) callback(static_cast<int>(percent), context);
    });
}

int CDriveApi::UnmountDrive(const char* mount_point)
{
    if (!mount_point) return -10;
    return connection().SendForResultCode(cvdtserv_cmds::write_unmount({ mount_point }), cmd::umnt);
}

int CDriveApi::RemoveAllDrives() { return connection().RemoveAllDrives() ? 0 : -1; }

int CDriveApi::SetSizes(const char* letter, std::uint64_t total, std::uint64_t free)
{
    if (!letter) return -10;
    if (!*letter) return -1;
    return connection().SetSizes(first_letter(letter), total, free) ? 0 : -1;
}

int CDriveApi::ShowNetworkActivityWindow()
{
    connection().ShowNetworkActivityWindow();
    return 0;
}

int CDriveApi::SetServiceAutostart(int autostart) { return connection().SetAutostart(autostart != 0); }

int CDriveApi::GetServiceAutostart(int* autostart)
{
    int result = connection().GetAutostart();
    if (result < 0) return result;
    if (autostart) *autostart = result;
    return 0;
}

int CDriveApi::SetDriveAutoMount(const char* letter, int enable)
{
    if (!letter) return -10;
    return connection().SetAutoMount(first_letter(letter), enable != 0) ? 0 : -1;
}

int CDriveApi::SetDriveWriteProtected(const char* mount_point, int protect)
{
    if (!mount_point) return -10;
    std::string_view text = mount_point;
    auto request = text.size() <= 1 ? request::wrpr_letter(text.empty() ? 0 : first_letter(mount_point), protect != 0)
                                    : request::wrpr_path(platform::utf8_to_utf16(text), protect != 0);
    return connection().SendForResult(request, cmd::wrpr) ? 0 : -1;
}

int CDriveApi::SetDriveLabel(const char* mount_point, const QMWCHAR* label)
{
    if (!mount_point) return -10;
    cvdtserv_cmds::label_cmd record { mount_point, label ? std::u16string(label) : std::u16string() };
    return connection().SendForResultCode(cvdtserv_cmds::write_label(record), cmd::labl);
}

int CDriveApi::SetStatisticsToGather(const char* letters, int flags)
{
    if (!letters) return -10;
    std::string normalized = normalize_letters(letters);
    if (normalized.empty()) return -10;
    data_.subscriptions.add_to_gather(letters, static_cast<std::uint32_t>(flags));
    return connection().SendForResult(request::sstg(static_cast<std::uint32_t>(flags), normalized), cmd::sstg) ? 0
                                                                                                               : -1;
}

int CDriveApi::SetStatisticsUpdateInterval(const char* letters, int interval, int flag, int extra)
{
    if (!letters) return -10;
    std::string normalized = normalize_letters(letters);
    if (normalized.empty()) return -10;
    const auto& record = data_.subscriptions.add_update_interval(normalized, interval, flag, extra);
    auto request = request::ssui(record.identifier, static_cast<std::uint32_t>(interval), flag == 0 ? 1 : 0, normalized);
    return connection().SendForResult(request, cmd::ssui) ? 0 : -1;
}

int CDriveApi::ObtainStatistics(const char* letters, void** out)
{
    if (!letters || !out) return -10;
    std::string normalized = normalize_letters(letters);
    if (normalized.empty()) return -10;
    auto reply = connection().SendForVariableReply(request::us(normalized), cmd::us);
    if (!reply || reply->size() < 12 || (*reply)[8] == 0) return -1;
    void* block = build_statistics_block(*reply, normalized.size());
    if (!block) return -1;
    *out = block;
    return 0;
}

int CDriveApi::FreeStatistics(void* block)
{
    std::free(block);
    return 0;
}

int CDriveApi::GetDrivesList(unsigned cch, QMWCHAR* buffer)
{
    auto reply = connection().GetDrivesList();
    if (!reply || (*reply)[8] == 0) return -1;
    auto text = text_at(*reply, list_text_at, drives_text_units);
    if (!text) return -1;
    if (cch < text->size() + 1) return -9;
    if (!buffer) return -10;
    put_text(buffer, *text);
    return 0;
}

int CDriveApi::GetDriveProperties(const char* letter, unsigned cch, QMWCHAR* param, int* automount)
{
    if (!letter) return -10;
    auto reply = connection().GetDriveProperty(first_letter(letter));
    if (!reply || reply->size() <= 11 || (*reply)[8] == 0) return -1;
    auto text = text_at(*reply, list_text_at, reply->size());
    if (!text) return -1;
    if (param) {
        if (cch < text->size() + 1) return -9;
        put_text(param, *text);
    }
    if (automount) *automount = (*reply)[9] != 0 ? 1 : 0;
    return 0;
}

int CDriveApi::GetAutomountedDrivesList(unsigned cch_letters, QMWCHAR* letters, unsigned cch_params,
                                        QMWCHAR* params)
{
    auto reply = connection().GetAutomountedDrivesList();
    if (!reply || reply->size() < list_reply_size || (*reply)[8] == 0) return -1;
    auto letter_text = text_at(*reply, list_text_at, drives_text_units);
    if (!letter_text) return -1;
    std::vector<std::u16string> texts;
    std::size_t needed = 0;
    std::size_t at = list_texts_at;
    for (std::size_t i = 0; i < letter_text->size(); ++i) {
        auto text = text_at(*reply, at, reply->size());
        if (!text) return -1;
        at += 2 * (text->size() + 1);
        needed += text->size() + 1;
        texts.push_back(std::move(*text));
    }
    if (cch_letters == 0 || cch_params == 0) return -1;
    if (cch_letters < letter_text->size() + 1 || cch_params < needed) return -9;
    if (!letters || !params) return -10;
    put_text(letters, *letter_text);
    for (const auto& text : texts)
        params = put_text(params, text);
    return 0;
}

} // namespace qmapi

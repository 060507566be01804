/*
 * Carries out each library call against the service. A method checks its pointers and text, builds
 * a request, sends it through the connection Startup opened, and turns the reply into a result
 * code. Success is 0; -9 means a buffer is too small, -10 a bad parameter, and -1 most other
 * failures. Startup passes GetLoginInfo as the login callback and data_ as both user data and
 * callback object, and Shutdown drops the connection. Every other method reaches the service
 * through connection(), so it needs a successful Startup first. List queries copy text into caller
 * buffers sized in QMWCHAR units.
 */
#include "api/drive_api.hpp"

#include "api/mount_request.hpp"
#include "platform/bytes.hpp"
#include "platform/codepage.hpp"
#include "protocol/cmd_client_records.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qmapi {
namespace {

// Copies `text` and its NUL.
QMWCHAR* put_text(QMWCHAR* out, const std::u16string& text)
{
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
    // Returns the slot after the NUL, so calls chain to pack texts back to back: "ab" written at
    // out fills three units and returns out + 3.
    return out + text.size() + 1;
}

// Only the first byte counts, widened through unsigned char so a byte such as 0xC3 becomes 195
// rather than a negative value; "" gives 0. Callers check for null first.
char16_t first_letter(const char* text) { return static_cast<unsigned char>(text[0]); }

} // namespace

bool QuillmapCtrlData::on_progress(int percent)
{
    // Without a callback this answers true; with one, it answers whether the callback returned
    // nonzero.
    return progress_callback ? progress_callback(percent, progress_user) != 0 : true;
}

bool QuillmapCtrlData::GetLoginInfo(void* user_data, int, int, char* user, char* password)
{
    auto* data = static_cast<QuillmapCtrlData*>(user_data);
    // Whole arrays are copied, so the destinations must hold at least 64 and 128 bytes. The last
    // byte of each is then set to NUL so an unterminated stored value still ends.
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
    // This value is returned as is if Connect fails without changing it.
    int error = -1;
    if (!data_.connection->Connect(nullptr, 0, &error)) {
        // The connection is dropped on failure so started_ stays false and a later Startup builds
        // a fresh one.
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
    // A block that is none of the three forms, or whose record is too big for one pipe message, is
    // a bad parameter.
    if (!request) return -10;
    MountProgressCallback callback = params->ProgressCallback;
    void* context = params->ProgressContext;
    connection().Send(*request);
    // Each percent read from the reply stream goes to the caller's callback, if any; its return
    // value is ignored.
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
    // Null is a bad parameter, but an empty string is a plain failure.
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
    // A negative value is an error passed through. Otherwise it is the setting, stored only when
    // the caller gave a pointer.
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
    // For example, "" sends an empty text, "E" the letter E, and "E:" the two-unit path "E:".
    std::string_view text = mount_point;
    // One character travels as the letter, anything longer as the folder path.
    auto wide = text.size() <= 1 ? std::u16string(text.size(), first_letter(mount_point)) : platform::utf8_to_utf16(text);
    return connection().SendForResult(write_wrpr(wide, protect != 0), cmd::wrpr) ? 0 : -1;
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
    return connection().SendForResult(write_sstg(static_cast<std::uint32_t>(flags), normalized), cmd::sstg) ? 0
                                                                                                               : -1;
}

int CDriveApi::SetStatisticsUpdateInterval(const char* letters, int interval, int flag, int extra)
{
    if (!letters) return -10;
    std::string normalized = normalize_letters(letters);
    if (normalized.empty()) return -10;
    const auto& record = data_.subscriptions.add_update_interval(normalized, interval, flag, extra);
    // The wire flag is the inverse of the caller's: flag 0 sends 1, and any other value, say 3,
    // sends 0.
    auto request = write_ssui(record.identifier, static_cast<std::uint32_t>(interval), flag == 0 ? 1 : 0, normalized);
    return connection().SendForResult(request, cmd::ssui) ? 0 : -1;
}

int CDriveApi::ObtainStatistics(const char* letters, void** out)
{
    if (!letters || !out) return -10;
    std::string normalized = normalize_letters(letters);
    if (normalized.empty()) return -10;
    auto reply = connection().SendForVariableReply(write_us(normalized));
    platform::byte_reader head(reply);
    // The reply's first four bytes are skipped. It is refused unless the us code follows, then a
    // nonzero byte, with no read past the end.
    head.skip(4);
    if (head.u32() != cmd::us || head.u8() == 0 || !head.ok()) return -1;
    void* block = build_statistics_block(reply, normalized.size());
    if (!block) return -1;
    *out = block;
    return 0;
}

int CDriveApi::FreeStatistics(void* block)
{
    // Blocks from build_statistics_block are released with std::free, which accepts null.
    std::free(block);
    return 0;
}

int CDriveApi::GetDrivesList(unsigned cch, QMWCHAR* buffer)
{
    auto text = connection().GetDrivesList();
    if (!text) return -1;
    // The size check comes before the buffer check, so cch 0 with a null buffer answers -9; a list
    // "EF" needs cch of at least 3.
    if (cch < text->size() + 1) return -9;
    if (!buffer) return -10;
    put_text(buffer, *text);
    return 0;
}

int CDriveApi::GetDriveProperties(const char* letter, unsigned cch, QMWCHAR* param, int* automount)
{
    if (!letter) return -10;
    auto reply = connection().GetDriveProperty(first_letter(letter));
    if (!reply) return -1;
    // A null param skips the text and its size check but still fills automount.
    if (param) {
        if (cch < reply->site_text.size() + 1) return -9;
        put_text(param, reply->site_text);
    }
    if (automount) *automount = reply->automount ? 1 : 0;
    return 0;
}

int CDriveApi::GetAutomountedDrivesList(unsigned cch_letters, QMWCHAR* letters, unsigned cch_params,
                                        QMWCHAR* params)
{
    auto reply = connection().GetAutomountedDrivesList();
    if (!reply) return -1;
    // Zero sizes are refused with -1, not -9.
    if (cch_letters == 0 || cch_params == 0) return -1;
    std::size_t needed = 0;
    for (const auto& text : reply->site_texts)
        needed += text.size() + 1;
    if (cch_letters < reply->letters.size() + 1 || cch_params < needed) return -9;
    if (!letters || !params) return -10;
    put_text(letters, reply->letters);
    for (const auto& text : reply->site_texts)
        params = put_text(params, text);
    return 0;
}

} // namespace qmapi

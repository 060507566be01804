/*
 * Copies a caller's mount parameter block into a command record and serializes it.
 * build_mount_request tells the form from cbSize, then from Version and Kind. copy_base fills the
 * shared fields for every form, copy_extension fills the Version-6 fields, and dav_request or
 * ftp_request fills the rest. Null strings become empty ones, and each pointed-to string and array
 * is copied into the record.
 */
#include "api/mount_request.hpp"

#include "platform/codepage.hpp"
#include "platform/message_pipe.hpp"
#include "protocol/cmd_records.hpp"

#include <cstring>
#include <string>

namespace qmapi {
namespace {

// The cbSize the service is told: the block's size in the 32-bit layout, whatever this build's is.
constexpr std::uint32_t wire_base_size = 60;
// These equal the 32-bit QM_MDP_SIZE_DAV and QM_MDP_SIZE_FTP.
constexpr std::uint32_t wire_dav_size = 88;
constexpr std::uint32_t wire_ftp_size = 100;

std::string narrow(const char* text) { return text ? std::string(text) : std::string(); }

std::u16string wide(const QMWCHAR* text) { return text ? std::u16string(text) : std::u16string(); }

void copy_base(cvdtserv_cmds::mount_drive2_cmd& cmd, const MountDriveParams& p, std::uint32_t wire_size)
{
    cmd.cbSize = wire_size;
    cmd.DriveLetter = narrow(p.DriveLetter);
    cmd.URL = narrow(p.URL);
    cmd.User = narrow(p.User);
    cmd.Pass = narrow(p.Pass);
    cmd.ProxyUser = narrow(p.ProxyUser);
    cmd.ProxyPass = narrow(p.ProxyPass);
    cmd.ProxyHost = narrow(p.ProxyHost);
    cmd.ProxyPort = p.ProxyPort;
    cmd.Param = wide(p.Param);
    cmd.AutoRemove = static_cast<std::uint32_t>(p.AutoRemove);
    cmd.ScheduleAutoMountOnly = static_cast<std::uint32_t>(p.ScheduleAutoMountOnly);
    cmd.IsICSorTL = static_cast<std::uint32_t>(p.IsICSorTL);
}

template<typename Block>
void copy_extension(cvdtserv_cmds::mount_extension& ext, const Block& p)
{
    ext.Version = p.Version;
    ext.Kind = p.Kind;
    ext.CodePage = p.CodePage;
    ext.ConnectionFlag = p.ConnectionFlag;
    ext.VolumeLabel = wide(p.VolumeLabel);
}

std::vector<std::uint8_t> dav_request(const MountDriveParamsEx& p)
{
    cvdtserv_cmds::mount_dav_cmd cmd;
    cmd.code = cmd::mntd;
    // The header's static asserts keep the base fields at the same offsets in every form, so an
    // extended block can be read through MountDriveParams.
    copy_base(cmd, reinterpret_cast<const MountDriveParams&>(p), wire_dav_size);
    copy_extension(cmd, p);
    // StorageServer goes out as UTF-16, unlike the narrow base strings.
    cmd.StorageServer = platform::utf8_to_utf16(narrow(p.StorageServer));
    cmd.RateLimit = p.RateLimit;
    return cvdtserv_cmds::write_mount_dav(cmd);
}

std::optional<std::vector<std::uint8_t>> ftp_request(const MountDriveParamsFtp& p)
{
    // A null array counts as no entries, whatever its count says.
    std::size_t restrictions = p.Restrictions ? p.RestrictionCount : 0;
    std::size_t credentials = p.Credentials ? p.CredentialCount : 0;
    // Counts no message could carry are refused before anything is copied.
    if (restrictions > platform::max_pipe_message / sizeof(QMFTPRESTRICTIONS)
        || credentials > platform::max_pipe_message / 6)
        return std::nullopt;

    cvdtserv_cmds::mount_ftp_cmd cmd;
    cmd.code = cmd::mntf;
    copy_base(cmd, reinterpret_cast<const MountDriveParams&>(p), wire_ftp_size);
    copy_extension(cmd, p);
    cmd.IsPassive = p.IsPassive;
    cmd.restrictions.resize(restrictions);
    for (std::size_t i = 0; i < restrictions; ++i)
        std::memcpy(cmd.restrictions[i].bytes.data(), p.Restrictions[i].Bytes, sizeof p.Restrictions[i].Bytes);
    cmd.credentials.resize(credentials);
    for (std::size_t i = 0; i < credentials; ++i) {
        cmd.credentials[i].type_mask = p.Credentials[i].TypeMask;
        cmd.credentials[i].user = narrow(p.Credentials[i].User);
        cmd.credentials[i].password = narrow(p.Credentials[i].Password);
    }
    return cvdtserv_cmds::write_mount_ftp(cmd);
}

} // namespace

std::optional<std::vector<std::uint8_t>> build_mount_request(const MountDriveParams* params)
{
    if (!params || params->cbSize < QM_MDP_SIZE_BASE) return std::nullopt;
    if (!params->DriveLetter || !*params->DriveLetter) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> request;
    // Only the exact base size takes the base form.
    if (params->cbSize == QM_MDP_SIZE_BASE) {
        cvdtserv_cmds::mount_drive2_cmd cmd;
        copy_base(cmd, *params, wire_base_size);
        request = cvdtserv_cmds::write_mount_drive2(cmd);
    } else if (params->cbSize >= QM_MDP_SIZE_EXT) {
        const auto& ext = *reinterpret_cast<const MountDriveParamsEx*>(params);
        if (ext.Version != QM_MDP_VERSION) return std::nullopt;
        // Kind must agree with cbSize: Kind 1 with the DAV size (152 on 64-bit builds) leaves
        // request empty and gives nullopt.
        if (ext.Kind == 0 && params->cbSize == QM_MDP_SIZE_DAV) request = dav_request(ext);
        else if (ext.Kind == 1 && params->cbSize == QM_MDP_SIZE_FTP)
            request = ftp_request(*reinterpret_cast<const MountDriveParamsFtp*>(params));
    }
    // A record the pipe could not carry in one message never reaches the service whole.
    if (request && request->size() > platform::max_pipe_message) return std::nullopt;
    return request;
}

} // namespace qmapi

#include "gui/main/mount_block.hpp"

#include "gui/main/site_address.hpp"
#include "platform/codepage.hpp"

namespace main_window {

namespace {

constexpr std::u16string_view param_prefix = u"PE;";

template <class Block>
void FillShared(Block& b, const std::string& drive, const std::string& url, const std::string& user,
                const std::string& pass, const std::u16string& param, MountProgressCallback callback, void* context)
{
    b.DriveLetter = drive.c_str();
    b.URL = url.c_str();
    b.User = user.c_str();
    b.Pass = pass.c_str();
    b.Param = param.c_str();
    b.AutoRemove = 1;
    b.ScheduleAutoMountOnly = 0;
    b.IsICSorTL = 0;
    b.ProgressCallback = callback;
    b.ProgressContext = context;
    b.Version = QM_MDP_VERSION;
}

} // namespace

std::u16string SiteParamText(std::u16string_view name)
{
    return std::u16string(param_prefix) + std::u16string(name);
}

std::u16string SiteNameFromParam(std::u16string_view param)
{
    // The first piece must be "PE"; the second piece (up to the next ';') names the site.
    if (param.substr(0, param_prefix.size()) != param_prefix) return {};
    auto rest = param.substr(param_prefix.size());
    return std::u16string(rest.substr(0, rest.find(u';')));
}

std::unique_ptr<MountBlock> MountBlock::ForSite(const SiteInfo& site, MountProgressCallback callback, void* context)
{
    if (site.Type != 0 && site.Type != 1) return nullptr;
    std::unique_ptr<MountBlock> b(new MountBlock);
    b->ftp_ = site.Type == 0;
    b->drive_ = platform::utf16_to_utf8(site.Drive);
    // The site's kind chooses the protocol, whatever plain scheme was typed before the host; the
    // folder follows the port. An address typed with a TLS scheme keeps it, so the service refuses
    // it with its own code rather than reading "https:" as the server's name.
    const SiteAddress a = SplitSiteAddress(site.Addr);
    if (a.tls) {
        b->url_ = platform::utf16_to_utf8(a.host) + ":" + std::to_string(site.Port);
    } else {
        b->url_ = std::string(b->ftp_ ? "ftp://" : "http://") + platform::utf16_to_utf8(a.host) + ":"
            + std::to_string(a.port.value_or(site.Port)) + platform::utf16_to_utf8(a.path);
    }
    b->user_ = platform::utf16_to_utf8(site.ID);
    b->pass_ = platform::utf16_to_utf8(site.PWD);
    b->param_ = SiteParamText(site.Name);
    if (b->ftp_) {
        auto& f = b->ftpParams_;
        f.cbSize = QM_MDP_SIZE_FTP;
        FillShared(f, b->drive_, b->url_, b->user_, b->pass_, b->param_, callback, context);
        f.Kind = 1;
        f.IsPassive = static_cast<std::uint32_t>(site.IsPassive);
    } else {
        auto& d = b->davParams_;
        d.cbSize = QM_MDP_SIZE_DAV;
        FillShared(d, b->drive_, b->url_, b->user_, b->pass_, b->param_, callback, context);
        d.Kind = 0;
    }
    return b;
}

const MountDriveParams* MountBlock::Params() const
{
    return ftp_ ? reinterpret_cast<const MountDriveParams*>(&ftpParams_)
                : reinterpret_cast<const MountDriveParams*>(&davParams_);
}

} // namespace main_window

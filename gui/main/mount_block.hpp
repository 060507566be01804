#pragma once
// The mount parameter block the window hands to MountDrive for a site: the FTP form for Type 0,
// the WebDAV form for Type 1, with the site's texts in ANSI owned by the block.

#include "api/qmapi.h"
#include "gui/sites/site_info.hpp"

#include <memory>
#include <string>

namespace main_window {

// "PE;" followed by the site's Name: the text the service keeps with the drive, by which a window
// started later knows the drive as this site's.
std::u16string SiteParamText(std::u16string_view name);
// The Name in such a text; empty for a text of another form or an empty name.
std::u16string SiteNameFromParam(std::u16string_view param);

class MountBlock {
public:
    // Nullptr for a Type other than 0 and 1 (only an edited site list can hold one).
    static std::unique_ptr<MountBlock> ForSite(const SiteInfo& site, MountProgressCallback callback, void* context);

    MountBlock(const MountBlock&) = delete;
    MountBlock& operator=(const MountBlock&) = delete;

    // The block as MountDrive takes it; valid while this object lives.
    const MountDriveParams* Params() const;
    bool IsFtp() const { return ftp_; }
    const MountDriveParamsFtp& Ftp() const { return ftpParams_; }
    const MountDriveParamsEx& Dav() const { return davParams_; }
    const std::string& DriveLetter() const { return drive_; }

private:
    MountBlock() = default;

    bool ftp_ = false;
    std::string drive_, url_, user_, pass_;
    std::u16string param_;
    MountDriveParamsFtp ftpParams_ {};
    MountDriveParamsEx davParams_ {};
};

} // namespace main_window

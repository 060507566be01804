#pragma once
// The client-library calls the window makes, behind one interface so that its threads can be
// tested alone; QmapiDriveApi is the real library.

#include "api/qmapi.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace main_window {

class DriveApi {
public:
    virtual ~DriveApi() = default;
    virtual int MountDrive(const MountDriveParams* params) = 0;
    virtual int UnmountDrive(const std::string& drive) = 0;
    virtual int SetDriveLabel(const std::string& drive, const std::u16string& label) = 0;
    // The mount points run together (letters as letters), nullopt on failure.
    virtual std::optional<std::u16string> DrivesList() = 0;
    // The site text kept with a letter's drive, nullopt on failure.
    virtual std::optional<std::u16string> DriveParam(char16_t letter) = 0;
    virtual int Shutdown() = 0;
};

class QmapiDriveApi final : public DriveApi {
public:
    int MountDrive(const MountDriveParams* params) override;
    int UnmountDrive(const std::string& drive) override;
    int SetDriveLabel(const std::string& drive, const std::u16string& label) override;
    std::optional<std::u16string> DrivesList() override;
    std::optional<std::u16string> DriveParam(char16_t letter) override;
    int Shutdown() override;
};

// Calls fill with a buffer of cch characters, doubled while it answers ResultBufferTooSmall (up
// to a million); the text up to its NUL, or nullopt when fill fails otherwise.
std::optional<std::u16string> GrowingBuffer(unsigned cch, const std::function<int(unsigned, QMWCHAR*)>& fill);

// The names of the sites whose drives are mounted now, as the texts kept with the drives give
// them ("PE;" and the Name), each with its letter. Drives of other texts are left out.
struct MountedSite {
    char16_t letter;
    std::u16string name;
};
std::vector<MountedSite> MountedSites(DriveApi& api);

} // namespace main_window

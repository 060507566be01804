#pragma once
// One item of the site tree: a folder or the connection settings of one remote server.

#include <cstddef>
#include <string>
#include <string_view>

struct SiteInfo {
    static constexpr std::size_t name_limit = 259;   // Name, Addr
    static constexpr std::size_t drive_limit = 2;    // "Z:"
    static constexpr std::size_t login_limit = 1023; // ID, PWD

    int IsFolder = 1;
    std::u16string Name;
    std::u16string Addr;
    int Port = 21;
    int Type = 0; // 0 FTP, 1 WebDAV
    std::u16string Drive;
    int IsAnnoy = 0;
    std::u16string ID;
    std::u16string PWD;
    int IsSave = 1;
    int IsRun = 0;
    int IsPassive = 0;
    int IsRemainCon = 1;
    int ConnTime = 10;
    int ConnNum = 3;
    int TransType = 0;
    int DisconnectCmdId = 0; // run time only, never stored
    int IsBoot = 0;

    // Copies cut to the field's limit (in UTF-16 units, never splitting a surrogate pair).
    void SetName(std::u16string_view v) { Name = CutText(v, name_limit); }
    void SetAddr(std::u16string_view v) { Addr = CutText(v, name_limit); }
    void SetDrive(std::u16string_view v) { Drive = CutText(v, drive_limit); }
    void SetID(std::u16string_view v) { ID = CutText(v, login_limit); }
    void SetPWD(std::u16string_view v) { PWD = CutText(v, login_limit); }

    static std::u16string CutText(std::u16string_view text, std::size_t limit);

    bool operator==(const SiteInfo&) const = default;
};

// A record with the defaults of a new site or folder.
inline SiteInfo InitSiteInfo() { return SiteInfo{}; }

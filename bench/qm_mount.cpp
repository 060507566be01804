// qm_mount: mounts a WebDAV or FTP site on a folder through libqmapi, for the benchmark script.
//   qm_mount URL FOLDER [USER PASSWORD]    the drive stays after the program exits
//   qm_mount -u FOLDER                      unmounts it
// The service must be installed (qmsvc /Install) under the same QUILLMAP_ROOT.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "api/qmapi.h"

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "-u") == 0) {
        int rc = QuillmapStartup();
        if (rc == ResultOk) rc = UnmountDrive(argv[2]);
        QuillmapShutdown();
        if (rc != ResultOk) std::fprintf(stderr, "qm_mount: unmount failed: %d\n", rc);
        return rc == ResultOk ? 0 : 1;
    }
    if (argc != 3 && argc != 5) {
        std::fputs("usage: qm_mount URL FOLDER [USER PASSWORD] | qm_mount -u FOLDER\n", stderr);
        return 2;
    }
    const bool ftp = std::strncmp(argv[1], "ftp://", 6) == 0;
    // The two extended forms share their first fields; each is filled as its own type.
    MountDriveParamsEx dav {};
    MountDriveParamsFtp site {};
    auto fill = [&](auto& p, std::uint32_t size, std::uint32_t kind) {
        p.cbSize = size;
        p.DriveLetter = argv[2];
        p.URL = argv[1];
        p.User = argc == 5 ? argv[3] : "";
        p.Pass = argc == 5 ? argv[4] : "";
        p.Param = u"bench";
        p.Version = QM_MDP_VERSION;
        p.Kind = kind;
    };
    fill(dav, QM_MDP_SIZE_DAV, 0);
    fill(site, QM_MDP_SIZE_FTP, 1);
    site.IsPassive = 1;
    const auto* params = ftp ? reinterpret_cast<const MountDriveParams*>(&site) : reinterpret_cast<const MountDriveParams*>(&dav);
    int rc = QuillmapStartup();
    if (rc == ResultOk) rc = MountDrive(params);
    QuillmapShutdown();
    if (rc != ResultOk) std::fprintf(stderr, "qm_mount: mount failed: %d\n", rc);
    return rc == ResultOk ? 0 : 1;
}

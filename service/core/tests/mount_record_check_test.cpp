// Which mount records are refused before anything acts on them: every text they carry, wide or
// narrow, is free of NUL and other control characters, so what is remembered reads back whole.

#include "service/core/mount_record_check.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace std::string_literals;
using cvdtserv_cmds::mount_dav_cmd;
using cvdtserv_cmds::mount_ftp_cmd;

// A DAV record that passes every check; the é in the site text shows that a non-ASCII letter is
// not taken for a control character.
mount_dav_cmd good_dav()
{
    mount_dav_cmd m;
    m.DriveLetter = "X";
    m.URL = "http://127.0.0.1:8080/dav";
    m.User = "user";
    m.Pass = "pass word";
    m.Param = u"My site \u00e9";
    m.ScheduleAutoMountOnly = 1;
    m.VolumeLabel = u"Label";
    m.StorageServer = u"store";
    return m;
}

std::string fault_of(const mount_dav_cmd& m)
{
    // Checks the record as a mntd command, passing the same record for both record arguments along
    // with its storage server text.
    return mount_record_fault(cmd::mntd, m, &m, &m.StorageServer);
}

} // namespace

TEST(MountRecordCheck, EveryTextOfTheRecordIsFreeOfControlCharacters)
{
    EXPECT_EQ(fault_of(good_dav()), "");
    struct row {
        const char* what;
        std::function<void(mount_dav_cmd&)> spoil;
        const char* fault;
    };
    // Each row spoils one field of a good record and names the fault group the check must report.
    // The literals holding a NUL take the s suffix so the string keeps its full length past the
    // NUL instead of ending there. Besides C0 characters such as tab, escape and line end, DEL
    // (0x7f) and the C1 character 0x85 are refused too.
    const row rows[] = {
        { "NUL in the site text", [](mount_dav_cmd& m) { m.Param = u"Si\0te|0"s; }, "site text" },
        { "line end in the site text", [](mount_dav_cmd& m) { m.Param = u"a\nb"; }, "site text" },
        { "C1 character in the site text", [](mount_dav_cmd& m) { m.Param = u"a\x85"; }, "site text" },
        { "DEL in the label", [](mount_dav_cmd& m) { m.VolumeLabel = u"L\x7f"; }, "volume label" },
        { "NUL in the storage server", [](mount_dav_cmd& m) { m.StorageServer = u"s\0t"s; }, "storage server" },
        { "NUL in the password", [](mount_dav_cmd& m) { m.Pass = "p\0w"s; }, "login or proxy text" },
        { "tab in the user", [](mount_dav_cmd& m) { m.User = "u\tv"; }, "login or proxy text" },
        { "escape in the proxy host", [](mount_dav_cmd& m) { m.ProxyHost = "h\x1b"; }, "login or proxy text" },
        { "NUL in the address", [](mount_dav_cmd& m) { m.URL = "http://h\0/"s; }, "site address" },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh good record each time, so only the one spoiled field can cause the fault.
        mount_dav_cmd m = good_dav();
        r.spoil(m);
        EXPECT_EQ(fault_of(m), r.fault);
    }
}

TEST(MountRecordCheck, FtpCredentialsAreCheckedToo)
{
    mount_ftp_cmd m;
    m.DriveLetter = "F";
    m.URL = "ftp://127.0.0.1:2121/";
    m.credentials.push_back({ 1, "anonymous", "guest" });
    // An FTP record passes no storage server text; its credential list is checked instead.
    EXPECT_EQ(mount_record_fault(cmd::mntf, m, &m, nullptr, &m.credentials), "");
    // The NUL sits in the second credential, so entries past the first are checked as well.
    m.credentials.push_back({ 1, "second", "p\0w"s });
    EXPECT_EQ(mount_record_fault(cmd::mntf, m, &m, nullptr, &m.credentials), "login or proxy text");
}

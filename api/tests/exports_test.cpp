// The exports of libqmapi.so against a scripted command-pipe server: the bytes every export sends,
// what it makes of short, long and wrong replies, and that the next request still gets its own.

#include "api/qmapi.h"
#include "tests/support/fake_service.hpp"

#include "platform/bytes.hpp"
#include "protocol/cmd_records.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

// Declared with C linkage and compared in CAndCxxSeeOneLayout with sizeof(MountDriveParams) as
// this file sees it, so a layout that differs for C shows as a size mismatch.
extern "C" int qmapi_header_c_size_base(void);

namespace {

// Little-endian command codes as they appear on the wire.
constexpr const char* umnt = "746e6d75";
constexpr const char* labl = "6c62616c";
constexpr const char* mnt = "746e6d00";
constexpr const char* size = "657a6973";
constexpr const char* snaw = "77616e73";
constexpr const char* aumt = "746d7561";
constexpr const char* wrpr = "72707277";
constexpr const char* sstg = "67747373";
constexpr const char* gdsl = "6c736467";
constexpr const char* gdpr = "72706467";
constexpr const char* gadl = "6c646167";

// Joins hex fragments so each expected request can be written as length, code and fields.
std::string cat(std::initializer_list<std::string> parts)
{
    std::string s;
    for (const auto& p : parts)
        s += p;
    return s;
}

// Twelve bytes: the length, the code, a result byte that is 1 for any nonzero result, and three
// zero bytes.
bytes_t reply12(const char* code, int result) { return hex(cat({ "0c000000", code, result ? "01" : "00", "000000" })); }

// Sixteen bytes: the length, the code, the ok byte, three zero bytes and a signed result, so
// refusals can carry -1.
bytes_t reply16(const char* code, bool ok, std::int32_t result)
{
    platform::byte_writer w;
    w.u32(16);
    w.bytes(hex(code));
    w.u8(ok ? 1 : 0);
    w.zeros(3);
    w.i32(result);
    return w.take();
}

// Same encoding as the helper in connection_test.cpp; each file keeps its own copy in its
// anonymous namespace.
bytes_t mount(bool ok, std::uint32_t progress, std::int32_t result)
{
    return mount_reply { static_cast<std::uint8_t>(ok), progress, result }.encode();
}

// A reply with its length field and code, padded with zeros to `length` bytes.
bytes_t sized(const char* code, std::size_t length, std::uint8_t result = 1)
{
    // Zero-filled to the full length first; only the length, code and result byte are written over
    // its start, so sized(umnt, 4000) is a 4000-byte reply stating its own 4000 bytes.
    bytes_t b(length, 0);
    platform::byte_writer w;
    w.u32(static_cast<std::uint32_t>(length));
    w.bytes(hex(code));
    w.u8(result);
    std::copy(w.data().begin(), w.data().end(), b.begin());
    return b;
}

// Copies up to the first NUL, so a buffer compares equal only if the export wrote the NUL.
std::u16string text(const QMWCHAR* s) { return s; }

class Api : public testing::Test {
protected:
    // The fake must exist before start-up connects; its requests are drained so each test sees
    // only its own.
    void start()
    {
        fake_ = std::make_unique<fake_service>();
        ASSERT_EQ(QuillmapStartup(), ResultOk);
        fake_->take_requests();
    }

    void TearDown() override
    {
        // Shuts the library down before its server is destroyed; when the test never started it,
        // the call returns ResultNotStarted, which is ignored.
        QuillmapShutdown();
        fake_.reset();
    }

    // The one request sent since the last look.
    bytes_t sent()
    {
        // Flags any count other than one and still returns the last request, or an empty one when
        // none came.
        auto requests = fake_->take_requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? bytes_t {} : requests.back();
    }

    // A following request gets its own reply: nothing of the last one is left in the pipe.
    void expect_next_request_served()
    {
        // If bytes of an earlier reply were still unread, SetSizes would take them as its reply
        // and fail, so ResultOk here shows each reply was read whole.
        fake_->script({ reply12(size, 1) });
        EXPECT_EQ(SetSizes("Q", 1, 2), ResultOk);
        fake_->take_requests();
    }

    std::unique_ptr<fake_service> fake_;
};

TEST(ApiHeader, CAndCxxSeeOneLayout)
{
    EXPECT_EQ(qmapi_header_c_size_base(), static_cast<int>(sizeof(MountDriveParams)));
}

TEST_F(Api, EveryExportButStartupAnswersNotStartedBeforeStartup)
{
    QMWCHAR buf[8];
    int automount = 0;
    void* stats = nullptr;
    MountDriveParams params {};
    // A valid block and letter, so each refusal comes from the library not being started rather
    // than from the arguments.
    params.cbSize = QM_MDP_SIZE_BASE;
    params.DriveLetter = "Z";
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        { "QuillmapShutdown", [] { return QuillmapShutdown(); } },
        { "MountDrive", [&] { return MountDrive(&params); } },
        { "UnmountDrive", [] { return UnmountDrive("Z"); } },
        { "RemoveAllDrives", [] { return RemoveAllDrives(); } },
        { "SetSizes", [] { return SetSizes("Z", 1, 1); } },
        { "ShowNetworkActivityWindow", [] { return ShowNetworkActivityWindow(); } },
        { "SetServiceAutostart", [] { return SetServiceAutostart(1); } },
        { "GetServiceAutostart", [&] { return GetServiceAutostart(&automount); } },
        { "SetDriveAutoMount", [] { return SetDriveAutoMount("Z", 1); } },
        { "SetDriveWriteProtected", [] { return SetDriveWriteProtected("Z", 1); } },
        { "SetDriveLabel", [] { return SetDriveLabel("Z", u"x"); } },
        { "SetStatisticsToGather", [] { return SetStatisticsToGather("Z", 1); } },
        { "SetStatisticsUpdateInterval", [] { return SetStatisticsUpdateInterval("Z", 1, 0, 0); } },
        { "ObtainStatistics", [&] { return ObtainStatistics("Z", &stats); } },
        { "FreeStatistics", [] { return FreeStatistics(nullptr); } },
        { "GetDrivesList", [&] { return GetDrivesList(8, buf); } },
        { "GetDriveProperties", [&] { return GetDriveProperties("Z", 8, buf, &automount); } },
        { "GetAutomountedDrivesList", [&] { return GetAutomountedDrivesList(8, buf, 8, buf); } },
    };
    // FreeStatistics and QuillmapShutdown are refused as well, even with a null block.
    for (const auto& [name, call] : calls)
        EXPECT_EQ(call(), ResultNotStarted) << name;
}

TEST_F(Api, StartupIsNotCountedAndOneShutdownEndsTheLibrary)
{
    start();
    // A second start-up returns ResultOk without connecting again.
    EXPECT_EQ(QuillmapStartup(), ResultOk);
    EXPECT_TRUE(fake_->take_requests().empty()) << "a second start-up connects again";
    EXPECT_EQ(QuillmapShutdown(), ResultOk);
    // One shutdown ends the library however many start-ups came before, and a second shutdown is
    // refused.
    EXPECT_EQ(QuillmapShutdown(), ResultNotStarted);
    EXPECT_EQ(FreeStatistics(nullptr), ResultNotStarted);
    EXPECT_EQ(QuillmapStartup(), ResultOk);
    // A fresh start-up sends exactly one request, the version query that the gver replies in the
    // next test answer.
    EXPECT_EQ(fake_->take_requests(), std::vector<bytes_t> { hex("0c000000 72657667 00000000") });
}

TEST_F(Api, VersionOutsideTheWindowIsRefused)
{
    struct row {
        const char* name;
        std::function<void(fake_service&)> setup;
        int result;
    };
    // Accepted versions run from 0x00010000 to 0x0006FFFF; 0x0000FFFF is one below and 0x00070000
    // one above. Replies of 11 or 16 bytes, or with another code, are refused too.
    const std::vector<row> rows = {
        { "0x00040006", [](fake_service& f) { f.version = 0x00040006; }, ResultOk },
        { "0x00010000", [](fake_service& f) { f.version = 0x00010000; }, ResultOk },
        { "0x0006FFFF", [](fake_service& f) { f.version = 0x0006FFFF; }, ResultOk },
        { "0x00070000", [](fake_service& f) { f.version = 0x00070000; }, ResultWrongServiceVersion },
        { "0x0000FFFF", [](fake_service& f) { f.version = 0x0000FFFF; }, ResultWrongServiceVersion },
        { "11 bytes", [](fake_service& f) { f.set_gver_reply(hex("0c000000 72657667 060004")); }, ResultWrongServiceVersion },
        { "16 bytes", [](fake_service& f) { f.set_gver_reply(hex("10000000 72657667 06000400 00000000")); },
          ResultWrongServiceVersion },
        { "another code", [](fake_service& f) { f.set_gver_reply(hex("0c000000 6c736467 06000400")); },
          ResultWrongServiceVersion },
    };
    for (const auto& r : rows) {
        // Only one fake exists at a time; the previous one goes before the next is made.
        fake_.reset();
        fake_ = std::make_unique<fake_service>();
        r.setup(*fake_);
        EXPECT_EQ(QuillmapStartup(), r.result) << r.name;
        // A refused start-up leaves nothing behind: the library is still not started.
        EXPECT_EQ(QuillmapShutdown(), r.result == ResultOk ? ResultOk : ResultNotStarted) << r.name;
        fake_.reset();
    }
}

TEST_F(Api, StartupWithoutServiceOrPipe)
{
    // With no service start-up reports ResultServiceNotFound; with a service but no pipe it
    // reports ResultServiceCommFailed and stays not started.
    fake_ = std::make_unique<fake_service>(false, false);
    EXPECT_EQ(QuillmapStartup(), ResultServiceNotFound);
    fake_.reset();
    fake_ = std::make_unique<fake_service>(true, false);
    EXPECT_EQ(QuillmapStartup(), ResultServiceCommFailed);
    EXPECT_EQ(QuillmapShutdown(), ResultNotStarted);
}

// One export call: the bytes it must send, the replies scripted for it and the result it must
// return.
struct request_case {
    const char* name;
    std::function<int()> call;
    std::string request;
    std::vector<bytes_t> replies;
    int result;
};

TEST_F(Api, RequestsAreByteExactAndWrongRepliesAreReadToTheirEnd)
{
    start();
    // The list exports get 300 units, enough for every scripted text. GetDrivesList accepts only a
    // 524-byte reply: 523 and 1100 fail, as does 524 with result 0 or with the gadl code, while
    // GetAutomountedDrivesList takes 524 zero-padded bytes as a list with no records.
    QMWCHAR buf[300];
    // From "xyz" GetDriveProperties sends only the first character; an 11-byte reply, a text
    // without its NUL or another code makes it fail.
    int automount = -1;
    // Expected lengths count the whole message: "Z:" to UnmountDrive gives 8 + 1 + 2 = 11, 0x0b,
    // and "/srv/a" 8 + 1 + 6 = 15, 0x0f. SetDriveWriteProtected with a path sends a zero letter
    // and the path as UTF-16: 8 + 2 + 2 + 12 = 24, 0x18. ShowNetworkActivityWindow still returns 0
    // on a 40-byte reply.
    const std::vector<request_case> cases = {
        { "UnmountDrive", [] { return UnmountDrive("Z:"); }, cat({ "0b000000", umnt, "025a3a" }),
          { reply16(umnt, true, 0) }, 0 },
        { "UnmountDrive refused", [] { return UnmountDrive("Z:"); }, cat({ "0b000000", umnt, "025a3a" }),
          { reply16(umnt, false, -1) }, -1 },
        { "UnmountDrive short reply", [] { return UnmountDrive("/srv/a"); },
          cat({ "0f000000", umnt, "06 2f7372762f61" }), { reply12(umnt, 1) }, -1 },
        { "UnmountDrive long reply", [] { return UnmountDrive("Z"); }, cat({ "0a000000", umnt, "015a" }),
          { sized(umnt, 4000) }, -1 },
        { "UnmountDrive reply of another code", [] { return UnmountDrive("Z"); }, cat({ "0a000000", umnt, "015a" }),
          { reply16(labl, true, 0) }, -1 },
        { "SetDriveLabel", [] { return SetDriveLabel("Z:", u"Quillmap"); },
          cat({ "1f000000", labl, "025a3a fffeff08 5100750069006c006c006d0061007000" }), { reply16(labl, true, 0) }, 0 },
        { "SetDriveLabel null label", [] { return SetDriveLabel("Z:", nullptr); },
          cat({ "0f000000", labl, "025a3a fffeff00" }), { reply16(labl, false, -1) }, -1 },
        { "RemoveAllDrives", [] { return RemoveAllDrives(); }, cat({ "0c000000", mnt, "20000000" }),
          { mount(true, 100, 0) }, 0 },
        { "RemoveAllDrives refused", [] { return RemoveAllDrives(); }, cat({ "0c000000", mnt, "20000000" }),
          { mount(false, 100, -1) }, -1 },
        { "SetSizes", [] { return SetSizes("Zx", 0x0102030405060708ull, 5); },
          cat({ "20000000", size, "0807060504030201 0500000000000000 5a00 000000000000" }), { reply12(size, 1) }, 0 },
        { "SetSizes refused", [] { return SetSizes("Z", 0, 0); },
          cat({ "20000000", size, "0000000000000000 0000000000000000 5a00 000000000000" }), { reply12(size, 0) }, -1 },
        { "SetSizes long reply", [] { return SetSizes("Z", 0, 0); },
          cat({ "20000000", size, "0000000000000000 0000000000000000 5a00 000000000000" }), { sized(size, 16) }, -1 },
        { "ShowNetworkActivityWindow", [] { return ShowNetworkActivityWindow(); }, cat({ "08000000", snaw }),
          { reply12(snaw, 1) }, 0 },
        { "ShowNetworkActivityWindow long reply", [] { return ShowNetworkActivityWindow(); },
          cat({ "08000000", snaw }), { sized(snaw, 40) }, 0 },
        { "SetDriveAutoMount", [] { return SetDriveAutoMount("q", 5); },
          cat({ "10000000", aumt, "7100 01 00 7100 0000" }), { reply12(aumt, 1) }, 0 },
        { "SetDriveAutoMount off, reply of another code", [] { return SetDriveAutoMount("q", 0); },
          cat({ "10000000", aumt, "7100 00 00 7100 0000" }), { reply12(size, 1) }, -1 },
        { "SetDriveWriteProtected letter", [] { return SetDriveWriteProtected("Y", 1); },
          cat({ "0c000000", wrpr, "5900 0100" }), { reply12(wrpr, 1) }, 0 },
        { "SetDriveWriteProtected path", [] { return SetDriveWriteProtected("/mnt/a", 0); },
          cat({ "18000000", wrpr, "0000 0000 2f006d006e0074002f006100" }), { reply12(wrpr, 1) }, 0 },
        { "SetDriveWriteProtected empty", [] { return SetDriveWriteProtected("", 1); },
          cat({ "0c000000", wrpr, "0000 0100" }), { reply12(wrpr, 0) }, -1 },
        { "SetStatisticsToGather", [] { return SetStatisticsToGather("c, a; c", 0x300); },
          cat({ "12000000", sstg, "00030000 434100 000000" }), { reply12(sstg, 1) }, 0 },
        { "SetStatisticsToGather short reply", [] { return SetStatisticsToGather("b", 1); },
          cat({ "11000000", sstg, "01000000 4200 000000" }), { hex(cat({ "09000000", sstg, "01" })) }, -1 },
        { "GetDrivesList", [&] { return GetDrivesList(300, buf); }, cat({ "08000000", gdsl }),
          { make_gdsl_reply(u"XY") }, 0 },
        { "GetDrivesList short reply", [&] { return GetDrivesList(300, buf); }, cat({ "08000000", gdsl }),
          { sized(gdsl, 523) }, -1 },
        { "GetDrivesList long reply", [&] { return GetDrivesList(300, buf); }, cat({ "08000000", gdsl }),
          { sized(gdsl, 1100) }, -1 },
        { "GetDrivesList result 0", [&] { return GetDrivesList(300, buf); }, cat({ "08000000", gdsl }),
          { sized(gdsl, 524, 0) }, -1 },
        { "GetDrivesList reply of another code", [&] { return GetDrivesList(300, buf); }, cat({ "08000000", gdsl }),
          { sized(gadl, 524) }, -1 },
        { "GetDriveProperties", [&] { return GetDriveProperties("xyz", 300, buf, &automount); },
          cat({ "0c000000", gdpr, "7800 0000" }), { make_gdpr_reply(true, true, u"site") }, 0 },
        { "GetDriveProperties no drive", [&] { return GetDriveProperties("x", 300, buf, &automount); },
          cat({ "0c000000", gdpr, "7800 0000" }), { make_gdpr_reply(false, true, u"") }, -1 },
        { "GetDriveProperties 11 bytes", [&] { return GetDriveProperties("x", 300, buf, &automount); },
          cat({ "0c000000", gdpr, "7800 0000" }), { hex(cat({ "0b000000", gdpr, "010100" })) }, -1 },
        { "GetDriveProperties text without NUL", [&] { return GetDriveProperties("x", 300, buf, &automount); },
          cat({ "0c000000", gdpr, "7800 0000" }), { hex(cat({ "0e000000", gdpr, "0101 4100 4200" })) }, -1 },
        { "GetDriveProperties reply of another code", [&] { return GetDriveProperties("x", 300, buf, &automount); },
          cat({ "0c000000", gdpr, "7800 0000" }), { make_gdsl_reply(u"") }, -1 },
        { "GetAutomountedDrivesList", [&] { return GetAutomountedDrivesList(300, buf, 300, buf); },
          cat({ "08000000", gadl }), { make_gadl_reply(u"A", { u"a" }) }, 0 },
        { "GetAutomountedDrivesList short reply", [&] { return GetAutomountedDrivesList(300, buf, 300, buf); },
          cat({ "08000000", gadl }), { sized(gadl, 523) }, -1 },
        { "GetAutomountedDrivesList no records", [&] { return GetAutomountedDrivesList(300, buf, 300, buf); },
          cat({ "08000000", gadl }), { sized(gadl, 524) }, 0 },
    };
    // Each case scripts its replies, checks the result and the exact bytes sent, then that the
    // next request gets its own reply, which shows even a rejected reply was read to its end.
    // SetSizes writes each size as eight little-endian bytes, 0x0102030405060708 as
    // 0807060504030201, and "Zx" gives the same letter field as "Z".
    for (const auto& c : cases) {
        fake_->script(c.replies);
        EXPECT_EQ(c.call(), c.result) << c.name;
        EXPECT_EQ(sent(), hex(c.request)) << c.name;
        expect_next_request_served();
    }
}

TEST_F(Api, MountBlockFormsAndTheirRecords)
{
    start();
    // The base block, copied below into the start of the WebDAV and FTP blocks, which therefore
    // must begin with the same fields.
    MountDriveParams base {};
    base.cbSize = QM_MDP_SIZE_BASE;
    base.DriveLetter = "Z:";
    base.URL = "http://h/";
    base.ProxyPort = 8080;
    base.Param = u"PE";
    base.AutoRemove = 1;
    base.IsICSorTL = 1;

    MountDriveParamsEx dav {};
    std::memcpy(&dav, &base, sizeof base);
    dav.cbSize = QM_MDP_SIZE_DAV;
    dav.User = "u";
    dav.Pass = "p";
    dav.ProxyUser = "pu";
    dav.ProxyPass = "pp";
    dav.ProxyHost = "ph";
    dav.Version = 6;
    dav.Kind = 0;
    dav.CodePage = 949;
    dav.ConnectionFlag = 1;
    dav.VolumeLabel = u"V";
    dav.StorageServer = "s";
    dav.RateLimit = 1000;

    // Restriction bytes 0 to 47 in order, so restriction_hex can spell them out the same way.
    QMFTPRESTRICTIONS restriction;
    for (int i = 0; i < 48; ++i)
        restriction.Bytes[i] = static_cast<std::uint8_t>(i);
    // The second credential has a null user, which the expected request carries as a zero length
    // with no text after it.
    const QMFTPCREDENTIALS credentials[2] = { { 3, "u", "p" }, { 0x10, nullptr, "pw" } };
    MountDriveParamsFtp ftp {};
    std::memcpy(&ftp, &base, sizeof base);
    ftp.cbSize = QM_MDP_SIZE_FTP;
    ftp.URL = "ftp://h";
    ftp.AutoRemove = 0;
    ftp.ScheduleAutoMountOnly = 1;
    ftp.Version = 6;
    ftp.Kind = 1;
    ftp.IsPassive = 1;
    ftp.CredentialCount = 2;
    ftp.Credentials = credentials;
    ftp.RestrictionCount = 1;
    ftp.Restrictions = &restriction;

    // Fields shared by all three forms; ProxyPort 8080 is 0x1f90 and appears as 901f0000.
    std::string base_fields = "025a3a 09687474703a2f2f682f 00 00 00 00 00 901f0000 fffeff02 50004500 01000000 00000000 01000000";
    struct mount_case {
        const char* name;
        const MountDriveParams* block;
        std::string request;
    };
    std::string restriction_hex;
    for (int i = 0; i < 48; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", i);
        restriction_hex += b;
    }
    // cbSize picks the form: the base size gives the mnt2 request, the WebDAV size mntd and the
    // FTP size mntf. CodePage 949 appears as b5030000 and RateLimit 1000 as e8030000.
    const std::vector<mount_case> cases = {
        { "mnt2", &base, cat({ "36000000 32746e6d 3c000000", base_fields }) },
        { "mntd", reinterpret_cast<const MountDriveParams*>(&dav),
          cat({ "5e000000 64746e6d 58000000 025a3a 09687474703a2f2f682f 0175 0170 027075 027070 027068 901f0000",
                "fffeff02 50004500 01000000 00000000 01000000",
                "06000000 00000000 b5030000 01000000 fffeff01 5600 fffeff01 7300 e8030000" }) },
        { "mntf", reinterpret_cast<const MountDriveParams*>(&ftp),
          cat({ "90000000 66746e6d 64000000 025a3a 076674703a2f2f68 00 00 00 00 00 901f0000",
                "fffeff02 50004500 00000000 01000000 01000000",
                "06000000 01000000 00000000 00000000 fffeff00 01000000 0100", restriction_hex,
                "0200 03000000 0175 0170 10000000 00 027077" }) },
    };
    for (const auto& c : cases) {
        fake_->script({ mount(true, 100, 0) });
        EXPECT_EQ(MountDrive(c.block), ResultOk) << c.name;
        auto request = sent();
        // Comparing hex text makes a mismatch print readably.
        EXPECT_EQ(to_hex(request), to_hex(hex(c.request))) << c.name;
    }
}

TEST_F(Api, BadMountBlocksAreRefusedWithoutARequest)
{
    start();
    // One block reused by every row, each row setting size, letter, version and kind afresh.
    MountDriveParamsFtp block {};
    block.DriveLetter = "Z";
    block.Version = 6;
    struct row {
        const char* name;
        std::uint32_t size;
        const char* letter;
        std::uint32_t version;
        std::uint32_t kind;
    };
    // The size must be exactly QM_MDP_SIZE_BASE, QM_MDP_SIZE_DAV or QM_MDP_SIZE_FTP; the two
    // larger forms need version 6 and the matching kind, 0 for WebDAV and 1 for FTP; the letter
    // must be present and non-empty.
    const std::vector<row> rows = {
        { "size 0", 0, "Z", 6, 0 },
        { "one byte short of the base", QM_MDP_SIZE_BASE - 1, "Z", 6, 0 },
        { "between base and extension", QM_MDP_SIZE_BASE + 4, "Z", 6, 0 },
        { "extension with version 5", QM_MDP_SIZE_DAV, "Z", 5, 0 },
        { "WebDAV size with kind 1", QM_MDP_SIZE_DAV, "Z", 6, 1 },
        { "FTP size with kind 0", QM_MDP_SIZE_FTP, "Z", 6, 0 },
        { "kind 2", QM_MDP_SIZE_FTP, "Z", 6, 2 },
        { "null letter", QM_MDP_SIZE_BASE, nullptr, 6, 0 },
        { "empty letter", QM_MDP_SIZE_BASE, "", 6, 0 },
    };
    for (const auto& r : rows) {
        block.cbSize = r.size;
        block.DriveLetter = r.letter;
        block.Version = r.version;
        block.Kind = r.kind;
        EXPECT_EQ(MountDrive(reinterpret_cast<const MountDriveParams*>(&block)), ResultBadParameter) << r.name;
    }
    EXPECT_EQ(MountDrive(nullptr), ResultBadParameter);
    EXPECT_TRUE(fake_->take_requests().empty());
    // A credential count no message could carry is refused before anything is read.
    block.cbSize = QM_MDP_SIZE_FTP;
    block.Kind = 1;
    block.DriveLetter = "Z";
    QMFTPCREDENTIALS one { 1, "u", "p" };
    block.Credentials = &one;
    // Only one credential exists, so reading by this count would run past it.
    block.CredentialCount = 0xFFFFFFFF;
    EXPECT_EQ(MountDrive(reinterpret_cast<const MountDriveParams*>(&block)), ResultBadParameter);
    EXPECT_TRUE(fake_->take_requests().empty());
}

struct progress_log {
    std::vector<int> seen;
    int nested_result = 1;
    bool call_back_in = false;
};

// Records each percentage and, when asked, calls another export from inside the callback; it
// returns 1 every time.
int record_progress(int percent, void* context)
{
    auto* log = static_cast<progress_log*>(context);
    log->seen.push_back(percent);
    if (log->call_back_in) {
        QMWCHAR buf[8];
        log->nested_result = GetDrivesList(8, buf);
    }
    return 1;
}

TEST_F(Api, MountReportsTheServicesProgressAndResult)
{
    start();
    progress_log log;
    MountDriveParams block {};
    block.cbSize = QM_MDP_SIZE_BASE;
    block.DriveLetter = "Z";
    block.ProgressCallback = record_progress;
    block.ProgressContext = &log;

    // Five replies; the one at 100 ends the mount, so the callback sees the four before it.
    fake_->script({ mount(true, 30, 0), mount(true, 50, 0), mount(true, 60, 0), mount(true, 80, 0), mount(true, 100, 0) });
    EXPECT_EQ(MountDrive(&block), ResultOk);
    EXPECT_EQ(log.seen, (std::vector<int> { 30, 50, 60, 80 }));

    log.seen.clear();
    // A first reply that fails passes its result code through as the export's result, with no
    // progress reported.
    fake_->script({ mount(false, 0, ResultAuthFailed) });
    EXPECT_EQ(MountDrive(&block), ResultAuthFailed);
    EXPECT_TRUE(log.seen.empty());

    block.ProgressCallback = nullptr;
    // Without a callback the mount still reads all three replies, and a final failing reply at 100
    // gives its result.
    fake_->script({ mount(true, 60, 0), mount(true, 80, 0), mount(false, 100, ResultLetterInUse) });
    EXPECT_EQ(MountDrive(&block), ResultLetterInUse);
    fake_->take_requests();
    expect_next_request_served();
}

TEST_F(Api, CallFromTheProgressCallbackIsRefusedAndTheMountCompletes)
{
    start();
    progress_log log;
    log.call_back_in = true;
    MountDriveParams block {};
    block.cbSize = QM_MDP_SIZE_BASE;
    block.DriveLetter = "Z";
    block.ProgressCallback = record_progress;
    block.ProgressContext = &log;
    fake_->script({ mount(true, 60, 0), mount(true, 80, 0), mount(true, 100, 0) });
    // The nested GetDrivesList is refused with ResultFailed without touching the pipe, and the
    // mount goes on to ResultOk.
    EXPECT_EQ(MountDrive(&block), ResultOk);
    EXPECT_EQ(log.seen, (std::vector<int> { 60, 80 }));
    EXPECT_EQ(log.nested_result, ResultFailed);
    EXPECT_EQ(fake_->take_requests().size(), 1u) << "the nested call reached the pipe";
    expect_next_request_served();
}

// The flags are atomic because the other thread writes them while the callback and the test read
// them.
struct other_thread_call {
    std::thread thread;
    std::atomic<bool> done { false };
    std::atomic<int> result { 1 };
    std::atomic<bool> returned_during_mount { false };
};

int start_call_on_other_thread(int, void* context)
{
    auto* call = static_cast<other_thread_call*>(context);
    // Only the first progress call starts the thread; later ones return at once.
    if (call->thread.joinable()) return 1;
    call->thread = std::thread([call] {
        call->result = SetSizes("Q", 1, 2);
        call->done = true;
    });
    // The other thread waits for the library lock while this mount holds it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Still false after 100 ms means SetSizes was held back while the mount ran.
    call->returned_during_mount = call->done.load();
    return 1;
}

TEST_F(Api, CallFromAnotherThreadWaitsForTheMountAndGetsItsOwnReply)
{
    start();
    other_thread_call call;
    MountDriveParams block {};
    block.cbSize = QM_MDP_SIZE_BASE;
    block.DriveLetter = "Z";
    block.ProgressCallback = start_call_on_other_thread;
    block.ProgressContext = &call;
    // Both scripts queue in order: the three mount replies, then the reply the other thread's
    // SetSizes must get.
    fake_->script({ mount(true, 60, 0), mount(true, 80, 0), mount(true, 100, 0) });
    fake_->script({ reply12(size, 1) });
    EXPECT_EQ(MountDrive(&block), ResultOk);
    call.thread.join();
    EXPECT_FALSE(call.returned_during_mount);
    EXPECT_EQ(call.result, ResultOk);
    auto requests = fake_->take_requests();
    ASSERT_EQ(requests.size(), 2u);
    // The second request is the other thread's SetSizes: 1 and 2 as eight-byte sizes, then the
    // letter field.
    EXPECT_EQ(requests[1], hex(cat({ "20000000", size, "0100000000000000 0200000000000000 5100 000000000000" })));
}

TEST_F(Api, BrokenMountStreamLeavesTheConnectionBroken)
{
    start();
    MountDriveParams block {};
    block.cbSize = QM_MDP_SIZE_BASE;
    block.DriveLetter = "Z";
    // A 19-byte progress reply: the rest of this mount's replies could not be told from the next
    // request's own, so every later request fails without touching the pipe.
    bytes_t cut = mount(true, 60, 0);
    // Dropping one byte leaves a 19-byte reply, one short of a full mount reply.
    cut.pop_back();
    fake_->script({ cut, mount(true, 100, 0) });
    EXPECT_EQ(MountDrive(&block), ResultFailed);
    fake_->take_requests();
    EXPECT_EQ(SetSizes("Z", 1, 1), ResultFailed);
    // ShowNetworkActivityWindow still returns ResultOk while the connection is broken, yet sends
    // nothing.
    EXPECT_EQ(ShowNetworkActivityWindow(), ResultOk);
    EXPECT_TRUE(fake_->take_requests().empty());
    // Shutting down and starting again gives a working connection.
    EXPECT_EQ(QuillmapShutdown(), ResultOk);
    EXPECT_EQ(QuillmapStartup(), ResultOk);
    fake_->take_requests();
    expect_next_request_served();
}

TEST_F(Api, ListBuffersAreCheckedAgainstTheTexts)
{
    start();
    QMWCHAR buf[16];
    // Filled with '#' so units the export did not write can be told apart.
    std::fill(std::begin(buf), std::end(buf), u'#');

    fake_->script({ make_gdsl_reply(u"X") });
    // Sizes count units with the NUL: "XY/srv/a" has 8 units and needs 9; 0 is too small even for
    // "X".
    EXPECT_EQ(GetDrivesList(0, buf), ResultBufferTooSmall);
    fake_->script({ make_gdsl_reply(u"XY/srv/a") });
    EXPECT_EQ(GetDrivesList(8, buf), ResultBufferTooSmall);
    fake_->script({ make_gdsl_reply(u"XY/srv/a") });
    EXPECT_EQ(GetDrivesList(9, buf), ResultOk);
    EXPECT_EQ(text(buf), u"XY/srv/a");
    std::fill(std::begin(buf), std::end(buf), u'#');
    fake_->script({ make_gdsl_reply(u"X") });
    EXPECT_EQ(GetDrivesList(2, buf), ResultOk);
    EXPECT_EQ(text(buf), u"X");
    // buf[2] keeps '#': only the text and its NUL, 2 units, were written.
    EXPECT_EQ(buf[2], u'#');

    int automount = -1;
    fake_->script({ make_gdpr_reply(true, true, u"PE;site") });
    // With no buffer and size 0 the call still succeeds and fills the automount flag.
    EXPECT_EQ(GetDriveProperties("Z", 0, nullptr, &automount), ResultOk);
    EXPECT_EQ(automount, 1);
    fake_->script({ make_gdpr_reply(true, false, u"PE;site") });
    // "PE;site" is 7 units and needs 8.
    EXPECT_EQ(GetDriveProperties("Z", 7, buf, &automount), ResultBufferTooSmall);
    fake_->script({ make_gdpr_reply(true, false, u"PE;site") });
    EXPECT_EQ(GetDriveProperties("Z", 8, buf, &automount), ResultOk);
    EXPECT_EQ(text(buf), u"PE;site");
    EXPECT_EQ(automount, 0);

    // A site text longer than the first read's 512 bytes comes whole through the doublings.
    std::u16string long_text(1494, u'a');
    // The last unit differs so a cut-off copy would not compare equal; the null automount pointer
    // below is accepted.
    long_text.back() = u'z';
    std::vector<QMWCHAR> big(1500);
    fake_->script({ make_gdpr_reply(true, false, long_text) });
    EXPECT_EQ(GetDriveProperties("Z", 1500, big.data(), nullptr), ResultOk);
    EXPECT_EQ(text(big.data()), long_text);

    QMWCHAR letters[4], params[16];
    auto gadl = make_gadl_reply(u"AB", { u"one", u"two" });
    fake_->script({ gadl });
    // A zero-size parameter buffer fails with ResultFailed, not ResultBufferTooSmall.
    EXPECT_EQ(GetAutomountedDrivesList(4, letters, 0, params), ResultFailed);
    fake_->script({ gadl });
    // "AB" needs 3 units and "one\0two\0" 8, so 2 and 7 are each one too few.
    EXPECT_EQ(GetAutomountedDrivesList(2, letters, 16, params), ResultBufferTooSmall);
    fake_->script({ gadl });
    EXPECT_EQ(GetAutomountedDrivesList(3, letters, 7, params), ResultBufferTooSmall);
    fake_->script({ gadl });
    EXPECT_EQ(GetAutomountedDrivesList(3, letters, 8, params), ResultOk);
    EXPECT_EQ(text(letters), u"AB");
    // Compared by length because the parameter texts are separated by NULs.
    EXPECT_EQ(std::u16string(params, 8), std::u16string(u"one\0two\0", 8));
    // The list's closing NUL reads as an empty second text; without it B has no text at all.
    fake_->script({ make_gadl_reply(u"AB", { u"one" }) });
    EXPECT_EQ(GetAutomountedDrivesList(3, letters, 16, params), ResultOk);
    bytes_t cut = make_gadl_reply(u"AB", { u"one" });
    cut.resize(cut.size() - 2);
    fake_->script({ cut });
    EXPECT_EQ(GetAutomountedDrivesList(3, letters, 16, params), ResultFailed);
}

TEST_F(Api, StatisticsRequestsAndTheNativeBlock)
{
    start();
    fake_->script({ reply12(sstg, 1) });
    EXPECT_EQ(SetStatisticsToGather("a", 0x300), ResultOk);
    // The mask 0x300 is sent as four little-endian bytes, 00030000.
    EXPECT_EQ(sent(), hex(cat({ "11000000", sstg, "00030000 4100 000000" })));

    // 'ssui' names a fresh subscription each time; the flag travels inverted.
    fake_->script({ reply12("69757373", 1) });
    EXPECT_EQ(SetStatisticsUpdateInterval("a;b", 500, 0, 7), ResultOk);
    bytes_t first = sent();
    fake_->script({ reply12("69757373", 0) });
    EXPECT_EQ(SetStatisticsUpdateInterval("b", 250, 1, 0), ResultFailed);
    bytes_t second = sent();
    // Two letters make the first request one byte longer: 22 against 21.
    ASSERT_EQ(first.size(), 22u);
    ASSERT_EQ(second.size(), 21u);
    // The subscription id sits right after the 8-byte header.
    auto id = [](const bytes_t& request) {
        platform::byte_reader r(request);
        r.skip(8);
        return r.u32();
    };
    std::uint32_t a = id(first), b = id(second);
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    // The id is cut out so the rest compares exactly: interval 500 is f4010000 and 250 fa000000;
    // flag 0 is sent as 01 and 1 as 00.
    first.erase(first.begin() + 8, first.begin() + 12);
    second.erase(second.begin() + 8, second.begin() + 12);
    EXPECT_EQ(first, hex("16000000 69757373 f4010000 01 414200 0000"));
    EXPECT_EQ(second, hex("15000000 69757373 fa000000 00 4200 0000"));

    // Nothing to subscribe to: refused before anything is sent.
    void* block = nullptr;
    // None of these texts holds a letter.
    EXPECT_EQ(SetStatisticsToGather(" ,;1", 1), ResultBadParameter);
    EXPECT_EQ(SetStatisticsUpdateInterval("--", 1, 0, 0), ResultBadParameter);
    EXPECT_EQ(ObtainStatistics("", &block), ResultBadParameter);
    EXPECT_TRUE(fake_->take_requests().empty());

    // A reply for letters "AB" holding only A's record (B has no drive): one long entry (a running
    // read) and one short entry (a finished listing).
    platform::byte_writer w;
    // The length is left 0 here and written once the whole reply exists.
    w.u32(0);
    w.u32(0x7573);
    w.u8(1);
    w.zeros(3);
    // Long list at 28 with one entry, short list at 56 with one entry; the broken replies below
    // patch these fields at offsets 12, 16 and 24.
    w.u32(28); w.u32(1); w.u32(56); w.u32(1);      // drive A at 12
    // A long entry is flags, an eight-byte offset, an eight-byte size, a path offset and a zero
    // word: 28 bytes, ending at 56. Its path offset lies at 28 + 20 = 48, the field the last
    // broken case patches.
    w.u32(257); w.u64(0x123456789AB); w.u64(4096); // long entry at 28
    w.u32(68); w.u32(0);
    w.u32(1024); w.u32(75); w.u32(0);              // short entry at 56
    // Each path is stored with its NUL: 7 bytes at 68 and 5 at 75, 80 bytes in all.
    w.bytes(platform::as_bytes(std::string_view("/a.txt", 7)));  // 68
    w.bytes(platform::as_bytes(std::string_view("/dir", 5)));    // 75
    bytes_t reply = w.take();
    platform::byte_writer len;
    len.u32(static_cast<std::uint32_t>(reply.size()));
    std::copy(len.data().begin(), len.data().end(), reply.begin());

    fake_->script({ reply });
    ASSERT_EQ(ObtainStatistics("a,b", &block), ResultOk);
    // "a,b" is sent as the letters alone, with no separator.
    EXPECT_EQ(sent(), hex("0e000000 73750000 414200 000000"));
    // One QMSTAT_DRIVE per requested letter, in order; B has no record, so its counts are 0 and
    // its list pointer null.
    auto* drives = static_cast<const QMSTAT_DRIVE*>(block);
    ASSERT_EQ(drives[0].LongCount, 1u);
    EXPECT_EQ(drives[0].Long[0].Flags, 257u);
    EXPECT_EQ(drives[0].Long[0].Offset, 0x123456789ABull);
    EXPECT_EQ(drives[0].Long[0].Size, 4096u);
    EXPECT_STREQ(drives[0].Long[0].Path, "/a.txt");
    ASSERT_EQ(drives[0].ShortCount, 1u);
    EXPECT_EQ(drives[0].Short[0].Flags, 1024u);
    EXPECT_STREQ(drives[0].Short[0].Path, "/dir");
    EXPECT_EQ(drives[1].LongCount, 0u);
    EXPECT_EQ(drives[1].Long, nullptr);
    EXPECT_EQ(drives[1].ShortCount, 0u);
    EXPECT_EQ(FreeStatistics(block), ResultOk);

    // Counts, offsets and texts that leave the reply are refused, not followed.
    struct bad {
        const char* name;
        std::size_t at;
        std::uint32_t value;
    };
    const std::vector<bad> bads = {
        { "long count past the end", 16, 2 },
        { "short count huge", 24, 0x40000000 },
        { "long list offset past the end", 12, 4000 },
        { "long list inside the head", 12, 4 },
        { "path offset past the end", 48, 500 },
    };
    for (const auto& c : bads) {
        // Each case patches one four-byte field of a copy of the good reply and expects failure
        // with the block left null.
        bytes_t broken = reply;
        platform::byte_writer v;
        v.u32(c.value);
        std::copy(v.data().begin(), v.data().end(), broken.begin() + static_cast<std::ptrdiff_t>(c.at));
        fake_->script({ broken });
        // Reset so a block from an earlier call cannot pass the null check.
        block = nullptr;
        EXPECT_EQ(ObtainStatistics("AB", &block), ResultFailed) << c.name;
        EXPECT_EQ(block, nullptr) << c.name;
    }
    // A path without its NUL inside the reply.
    bytes_t unterminated = reply;
    // Removing the last byte drops the NUL of "/dir"; the length is corrected so only the missing
    // NUL is wrong.
    unterminated.pop_back();
    platform::byte_writer v;
    v.u32(static_cast<std::uint32_t>(unterminated.size()));
    std::copy(v.data().begin(), v.data().end(), unterminated.begin());
    fake_->script({ unterminated });
    EXPECT_EQ(ObtainStatistics("AB", &block), ResultFailed);
    // The service's answer when no letter names a drive.
    fake_->script({ make_us_failure_reply() });
    EXPECT_EQ(ObtainStatistics("AB", &block), ResultFailed);
    fake_->take_requests();
    // The failed replies were read whole, so the next request is still served.
    expect_next_request_served();
}

} // namespace

// The dispatcher in-process, over a connected pipe pair: request bytes in, reply bytes out, with
// drives put into the drive table through its table step.

#include "platform/bytes.hpp"
#include "service/core/automount_store.hpp"
#include "protocol/cmd_client_records.hpp"
#include "service/core/dispatcher.hpp"
#include "service/core/drv_mgr.hpp"
#include "service/core/tests/fake_connection.hpp"

#include "tests/support/byte_tables.hpp"

#include <gtest/gtest.h>

namespace {

using namespace byte_tables;
using platform::pipe_status;

// Keeps records in memory. Removal ignores the caller and always succeeds, so these tests check
// the dispatcher's filtering, not the store's.
class fake_automount : public automount_store {
public:
    bool exists(char16_t letter) override { return records.count(letter) != 0; }
    bool remove(char16_t letter, uid_t) override
    {
        records.erase(letter);
        return true;
    }
    bool remove_all(uid_t) override
    {
        records.clear();
        return true;
    }
    bool store(char16_t letter, iconnection& connection, uid_t owner) override
    {
        records[letter] = connection.get_site_text();
        owners[letter] = owner;
        return true;
    }
    std::vector<entry> list() override
    {
        std::vector<entry> out;
        for (auto& [letter, text] : records)
            out.push_back({ letter, text, owners[letter] });
        return out;
    }
    std::map<char16_t, std::u16string> records;
    std::map<char16_t, uid_t> owners;
};

// The length field counts the 8-byte header too; for example, a 4-byte body gives a length of 12.
bytes_t request(std::uint32_t code, bytes_t body = {})
{
    platform::byte_writer w;
    w.u32(static_cast<std::uint32_t>(8 + body.size()));
    w.u32(code);
    w.bytes(body);
    return w.take();
}

class Dispatcher : public testing::Test {
protected:
    Dispatcher()
    {
        auto [ours, theirs] = platform::message_pipe::pair();
        peer_ = std::move(theirs);
        // Client id 5, which ClientKnowsItsPeer checks and which mount's owner argument can name.
        client_ = std::make_unique<pipe_client>(std::move(ours), 5);
    }

    dispatch_result send(const bytes_t& message) { return dispatch(message, *client_, context_); }

    // The client becomes a process of another user: the kernel records the effective uid of the
    // pair's maker as each end's peer.
    void connect_as(uid_t uid)
    {
        // The pair is made with the effective uid switched and then set back to 0, so only the
        // client's peer credentials change; this needs root.
        ASSERT_EQ(::seteuid(uid), 0);
        auto [ours, theirs] = platform::message_pipe::pair();
        ASSERT_EQ(::seteuid(0), 0);
        peer_ = std::move(theirs);
        client_ = std::make_unique<pipe_client>(std::move(ours), 7);
        ASSERT_EQ(client_->caller().uid, uid);
    }

    // Drains only the messages already waiting, without blocking, into a buffer of 64 KiB.
    std::vector<bytes_t> replies()
    {
        std::vector<bytes_t> out;
        bytes_t buf(1 << 16);
        while (peer_.wait_readable(0)) {
            auto r = peer_.read(buf);
            if (r.status != pipe_status::ok) break;
            out.emplace_back(buf.begin(), buf.begin() + static_cast<long>(r.bytes));
        }
        return out;
    }

    // Puts a drive straight into the table; owner names a client id (-1 for none) and uid is the
    // user the drive belongs to.
    std::shared_ptr<fake_connection> mount(std::u16string mp, std::u16string site, std::int32_t owner = -1,
                                           uid_t uid = 0)
    {
        auto c = std::make_shared<fake_connection>(std::move(site));
        drives_.add_drive(c, mp, owner, uid);
        return c;
    }

    drv_mgr drives_;
    fake_automount automount_;
    std::vector<std::uint8_t> reply_buffer_;
    int shown_ = 0;
    command_context context_ { drives_, &automount_, [this](uid_t) { ++shown_; }, reply_buffer_ };
    platform::message_pipe peer_;
    std::unique_ptr<pipe_client> client_;
};


TEST_F(Dispatcher, VersionSetsExtendedStatisticsOnlyWithFlagOne)
{
    EXPECT_EQ(send(request(cmd::gver, le32(0))), dispatch_result::done);
    EXPECT_EQ(client_->extended_statistics, 0);
    // The same request with a flag of 1 turns extended statistics on; a flag of 0 leaves it off.
    EXPECT_EQ(send(request(cmd::gver, le32(1))), dispatch_result::done);
    EXPECT_EQ(client_->extended_statistics, 1);
    auto r = replies();
    ASSERT_EQ(r.size(), 2u);
    // A 12-byte reply: the header plus a 4-byte body.
    EXPECT_EQ(r[1], le32(12) + le32(cmd::gver) + bytes_of({ 0x06, 0x00, 0x04, 0x00 }));
}

TEST_F(Dispatcher, MountByLetterRemovesAllMountsPendingOrRemovesOne)
{
    mount(u"Q", u"q");
    // A blank letter removes every mount, so drive Q goes and the reply is ok with progress 100
    // and result 0.
    EXPECT_EQ(send(request(cmd::mnt, { ' ', 0, 0, 0 })), dispatch_result::done);
    EXPECT_EQ(send(request(cmd::mnt, { 'X', 1, 1, 0 })), dispatch_result::done);
    EXPECT_EQ(send(request(cmd::mnt, { 'Y', 0, 0, 0 })), dispatch_result::done);
    auto r = replies();
    ASSERT_EQ(r.size(), 3u);
    auto mnt = [](std::uint8_t ok, std::uint32_t progress, std::uint32_t result) {
        return le32(20) + le32(cmd::mnt) + bytes_of({ ok, 0, 0, 0 }) + le32(progress) + le32(result);
    };
    EXPECT_EQ(r[0], mnt(1, 100, 0));
    // 0xFFFFFFFF is -1 as a signed 32-bit result.
    EXPECT_EQ(r[1], mnt(0, 100, 0xFFFFFFFF)) << "nothing pending to mount";
    EXPECT_EQ(r[2], mnt(0, 100, 0xFFFFFFFF)) << "no drive Y";
    EXPECT_EQ(drives_.drives_list(), u"");
}

TEST_F(Dispatcher, LoginToAnUnreachableSiteEndsWithOneFailureReply)
{
    cvdtserv_cmds::mount_dav_cmd m;
    m.DriveLetter = "X";
    m.URL = "http://127.0.0.1:1/dav";
    EXPECT_EQ(send(cvdtserv_cmds::write_mount_dav(m)), dispatch_result::done);
    auto r = replies();
    ASSERT_EQ(r.size(), 1u) << "no progress replies";
    // Ok 0, progress 0 and a result of -2 read as signed.
    EXPECT_EQ(r[0], le32(20) + le32(cmd::mnt) + bytes_t(4, 0) + le32(0) + le32(0xFFFFFFFE));
}

TEST_F(Dispatcher, DrivesListRunsLettersAndFoldersTogether)
{
    mount(u"x:", u"one");
    mount(u"/srv/sites/a", u"two");
    // A drive marked as unmounting is left out of the list.
    auto gone = mount(u"Y", u"three");
    gone->set_unmounting(true);
    send(request(cmd::gdsl));
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    // The reply has a fixed size; the names are read from byte 10 as little-endian UTF-16 up to a
    // NUL pair.
    ASSERT_EQ(r[0].size(), 524u);
    std::u16string text;
    for (std::size_t i = 10; r[0][i] || r[0][i + 1]; i += 2)
        text += static_cast<char16_t>(r[0][i] | r[0][i + 1] << 8);
    // The lowercase "x:" is listed as "X", and letters and folder paths run together with no
    // separator.
    EXPECT_EQ(text, u"X/srv/sites/a");
}

TEST_F(Dispatcher, ListsShowAUserOnlyTheirOwnDrivesAndRecords)
{
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    mount(u"R", u"root's");
    mount(u"/srv/root", u"root's folder");
    mount(u"/home/u/d", u"user's folder", -1, 4242);
    mount(u"u", u"user's", -1, 4242);
    mount(u"O", u"another's", -1, 4343);
    fake_connection site(u"s");
    automount_.store(u'R', site, 0);
    automount_.store(u'U', site, 4242);
    automount_.store(u'V', site, 4343);

    send(request(cmd::gdsl));
    send(request(cmd::gadl));
    auto r = replies();
    ASSERT_EQ(r.size(), 2u);
    // The lowercase "u" is listed as "U", and root sees drives and records of every owner.
    EXPECT_EQ(read_gdsl_reply(r[0]), u"R/srv/root/home/u/dUO") << "root sees every drive";
    EXPECT_EQ(r[1], make_gadl_reply(u"RUV", { u"s", u"s", u"s" }));

    connect_as(4242);
    send(request(cmd::gdsl));
    send(request(cmd::gadl));
    r = replies();
    ASSERT_EQ(r.size(), 2u);
    // As uid 4242 the client sees only that uid's folder and letter, and only that uid's record.
    EXPECT_EQ(read_gdsl_reply(r[0]), u"/home/u/dU");
    EXPECT_EQ(r[1], make_gadl_reply(u"U", { u"s" }));

    // A letter's site text and record are shown only to their owner.
    send(request(cmd::gdpr, { 'O', 0, 0, 0 }));
    send(request(cmd::gdpr, { 'V', 0, 0, 0 }));
    send(request(cmd::gdpr, { 'U', 0, 0, 0 }));
    r = replies();
    ASSERT_EQ(r.size(), 3u);
    // Another user's drive is answered as if no drive were there.
    EXPECT_EQ(r[0], make_gdpr_reply(false, false, u"")) << "another user's drive";
    EXPECT_EQ(r[1], make_gdpr_reply(false, false, u"")) << "another user's record";
    // For its owner, the reply shows the drive, its automount record and its site text.
    EXPECT_EQ(r[2], make_gdpr_reply(true, true, u"user's"));
}

TEST_F(Dispatcher, DrivePropertyGivesSiteTextAndAutomountState)
{
    mount(u"Z:", u"Site");
    automount_.records[u'Z'] = u"Site";
    send(request(cmd::gdpr, { 'Z', 0, 0, 0 }));
    send(request(cmd::gdpr, { 'K', 0, 0, 0 }));
    auto r = replies();
    ASSERT_EQ(r.size(), 2u);
    // Both flags are set, followed by the site text in UTF-16 with a closing NUL: 20 bytes in all.
    EXPECT_EQ(r[0], le32(20) + le32(cmd::gdpr) + bytes_of({ 1, 1, 'S', 0, 'i', 0, 't', 0, 'e', 0, 0, 0 }));
    // An unknown letter gives both flags clear and no text, in 12 bytes.
    EXPECT_EQ(r[1], le32(12) + le32(cmd::gdpr) + bytes_of({ 0, 0, 0, 0 }));
}

TEST_F(Dispatcher, AutomountStoreListAndDelete)
{
    mount(u"d", u"Dsite");
    // Stores an automount record under E for the mounted drive D; the list that follows shows E
    // with D's site text.
    send(request(cmd::aumt, { 'D', 0, 1, 0, 'E', 0, 0, 0 }));
    send(request(cmd::aumt, { 'M', 0, 1, 0, 'M', 0, 0, 0 }));
    send(request(cmd::gadl));
    // Blank letters delete every record, so the next list is empty.
    send(request(cmd::aumt, { ' ', 0, 0, 0, ' ', 0, 0, 0 }));
    send(request(cmd::gadl));
    auto r = replies();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0], make_cmd_reply(cmd::aumt, true));
    EXPECT_EQ(r[1], make_cmd_reply(cmd::aumt, false)) << "no drive M";
    EXPECT_EQ(r[2], make_gadl_reply(u"E", { u"Dsite" }));
    EXPECT_EQ(r[3], make_cmd_reply(cmd::aumt, true));
    EXPECT_EQ(r[4], make_gadl_reply(u"", {}));
}

TEST_F(Dispatcher, OnlyTheOwnerOrRootChangesADrive)
{
    auto other = mount(u"O", u"other", -1, 4242);
    // The test runs as root; a caller of another uid is refused.
    command_caller stranger { 9, 1000 };
    // The stranger's uid is neither 4242 nor 0, so both the label and the removal are refused and
    // the drive stays mounted.
    EXPECT_FALSE(drives_.set_drive_label(stranger, u"O", u"mine"));
    EXPECT_FALSE(drives_.RemoveDrive(stranger, u"O", -1));
    EXPECT_FALSE(other->is_unmounting());
    // The owning uid may change the label, and the "O:" form of the letter is accepted.
    EXPECT_TRUE(drives_.set_drive_label({ 9, 4242 }, u"O:", u"mine"));
    EXPECT_EQ(other->space_.volume_label, u"mine");

    // Through the pipe the caller is this process, running as root, so both the lowercase label
    // request and the unmount succeed on another user's drive.
    send(cvdtserv_cmds::write_label({ "o", u"root's" }));
    send(cvdtserv_cmds::write_unmount({ "O:" }));
    auto r = replies();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], make_result_reply(cmd::labl, true));
    EXPECT_EQ(r[1], make_result_reply(cmd::umnt, true));
    EXPECT_TRUE(other->is_unmounting());
}

TEST_F(Dispatcher, ForgettingAClientRemovesOnlyTheDrivesItOwns)
{
    auto a = mount(u"A", u"a", 5);
    auto b = mount(u"B", u"b", 5);
    auto kept = mount(u"C", u"c", -1);
    auto foreign = mount(u"D", u"d", 6);
    // Only drives whose owner is client 5 are unmounted; a drive with no owner or with another
    // client's id stays.
    drives_.forget_client(5);
    EXPECT_TRUE(a->is_unmounting());
    EXPECT_TRUE(b->is_unmounting());
    EXPECT_FALSE(kept->is_unmounting());
    EXPECT_FALSE(foreign->is_unmounting());
    // A and B are unmounting, so they drop out of the list.
    EXPECT_EQ(drives_.drives_list(), u"CD");
}

TEST_F(Dispatcher, SizesAndStatisticsLookupsUseNormalisedLetters)
{
    auto z = mount(u"Z:", u"z");
    // 32 bytes: the header, two 64-bit values, a 16-bit letter and 6 bytes of padding.
    bytes_t size = le32(32) + le32(cmd::size);
    platform::byte_writer w;
    w.u64(1024 * 1024);
    w.u64(4096);
    w.u16('Z');
    w.zeros(6);
    size = size + w.take();
    send(size);
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], make_cmd_reply(cmd::size, true));
    // 1 MiB in 512-byte units gives 2048 total units.
    EXPECT_EQ(z->space_.full_size.total_units, 1024u * 1024 / 512);
    // 4096 bytes in 512-byte units gives 8 available units.
    EXPECT_EQ(z->space_.full_size.caller_available_units, 8u);
    // "z" and "Z" both match drive Z and "q" matches nothing, so two drives are found.
    EXPECT_EQ(drives_.find_drives("zZq").size(), 2u);
}

TEST_F(Dispatcher, ProxyIsPerClientAndOtherCommandsAnswer)
{
    // A 128-byte host field followed by a 32-bit port; the host name is copied into the start of
    // that field.
    bytes_t prxy = request(cmd::prxy, bytes_t(128, 0) + le32(3128));
    std::copy_n("proxy", 5, prxy.begin() + 8);
    send(prxy);
    send(request(cmd::snaw));
    send(request(cmd::outp, bytes_t(256, 0)));
    auto r = replies();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], make_cmd_reply(cmd::prxy, true));
    EXPECT_EQ(r[1], make_cmd_reply(cmd::snaw, true));
    // The snaw command calls the context's show callback once.
    EXPECT_EQ(shown_, 1);
    EXPECT_EQ(r[2], make_cmd_reply(cmd::outp, true));
}

TEST_F(Dispatcher, UnknownCodesGetNoReplyAndCodelessMessagesDropTheClient)
{
    EXPECT_EQ(send(request(command_code("what"))), dispatch_result::done);
    EXPECT_TRUE(replies().empty());
    // Five bytes are shorter than the 8-byte header, so the client is dropped instead of answered.
    EXPECT_EQ(send(bytes_of({ 8, 0, 0, 0, 'a' })), dispatch_result::drop);
    EXPECT_EQ(send(bytes_of({ 0, 0, 0, 0, 't', 'n', 'm', 'u', 5, 'x' })), dispatch_result::drop)
        << "an archive record cut short";
}

TEST_F(Dispatcher, StatisticsCommandsFailWithoutDrives)
{
    send(request(cmd::sstg, le32(256) + bytes_of({ 'X', 0 })));
    send(request(cmd::ssui, le32(1) + le32(100) + bytes_of({ 0, 'X', 0 })));
    send(request(cmd::us, { 'X', 0 }));
    auto r = replies();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], make_cmd_reply(cmd::sstg, false));
    EXPECT_EQ(r[1], make_cmd_reply(cmd::ssui, false));
    EXPECT_EQ(r[2], make_us_failure_reply());
}

TEST_F(Dispatcher, ClientKnowsItsPeer)
{
    // The peer credentials recorded for the pair are this process's own.
    EXPECT_EQ(client_->peer.uid, ::getuid());
    EXPECT_EQ(client_->peer.pid, ::getpid());
    EXPECT_EQ(client_->caller().client_id, 5u);
}

TEST_F(Dispatcher, ReplyWithoutRoomWaitsInTheClientsBuffer)
{
    // Nonblocking, so a full pipe makes the dispatcher keep the reply instead of waiting; the loop
    // is capped at 200000 sends.
    client_->pipe.set_nonblocking(true);
    dispatch_result last = dispatch_result::done;
    int sent = 0;
    while (sent < 200000 && (last = send(request(cmd::gver, le32(0)))) == dispatch_result::done)
        ++sent;
    ASSERT_EQ(last, dispatch_result::pending);
    // While the peer has read nothing, flushing still cannot finish.
    EXPECT_EQ(client_->flush_reply(), dispatch_result::pending);
    bytes_t buf(64);
    // Each read by the peer makes room, and the loop flushes until the kept reply has gone out.
    ASSERT_EQ(peer_.read(buf).status, pipe_status::ok);
    int flushed = 0;
    while (client_->flush_reply() == dispatch_result::pending && flushed < 100000) {
        peer_.read(buf);
        ++flushed;
    }
    EXPECT_EQ(client_->flush_reply(), dispatch_result::done);
}

// A command whose handler throws answers its failure reply and keeps the client, so the drives it
// mounted to go with it stay.
TEST(DispatcherFailure, AThrowingCommandAnswersItsFailureAndKeepsTheClient)
{
    // Every connection builder throws, so each mount or login command fails inside its handler.
    auto refuse = [](iconnection_callback&, const auto&) -> std::shared_ptr<iconnection> {
        throw std::runtime_error("no connection today");
    };
    drv_mgr drives({ refuse, refuse }, nullptr);
    std::vector<std::uint8_t> reply_buffer;
    command_context context { drives, nullptr, nullptr, reply_buffer };
    auto [ours, peer] = platform::message_pipe::pair();
    pipe_client client(std::move(ours), 3);
    auto kept = std::make_shared<fake_connection>(u"kept");
    // The kept drive is owned by client 3, the same id as the pipe client, so dropping that client
    // would unmount it.
    drives.add_drive(kept, u"K", 3, 0);

    cvdtserv_cmds::mount_dav_cmd dav;
    dav.DriveLetter = "X";
    dav.URL = "http://127.0.0.1:1/dav";
    cvdtserv_cmds::mount_ftp_cmd ftp;
    ftp.DriveLetter = "Y";
    ftp.URL = "ftp://127.0.0.1:1/";
    cvdtserv_cmds::mount_drive2_cmd plain;
    plain.DriveLetter = "Z";
    plain.URL = "http://127.0.0.1:1/";
    // A mount failure: ok 0, progress 0, result -6.
    const bytes_t mount_failed = mount_reply { 0, 0, -6 }.encode();
    const struct {
        const char* what;
        bytes_t request;
        bytes_t failure;
    } cases[] = {
        { "mntd", cvdtserv_cmds::write_mount_dav(dav), mount_failed },
        { "mntf", cvdtserv_cmds::write_mount_ftp(ftp), mount_failed },
        { "mnt2", cvdtserv_cmds::write_mount_drive2(plain), mount_failed },
        { "lgin", write_lgin(u"u", u"p", u"http://127.0.0.1:1/", u"site", false), make_cmd_reply(cmd::lgin, false) },
    };
    bytes_t buf(1 << 16);
    for (const auto& c : cases) {
        // The throw still ends in done, not drop, and one failure reply is sent for each command.
        EXPECT_EQ(dispatch(c.request, client, context), dispatch_result::done) << c.what;
        ASSERT_TRUE(peer.wait_readable(0)) << c.what << ": no reply";
        auto r = peer.read(buf);
        ASSERT_EQ(r.status, pipe_status::ok) << c.what;
        EXPECT_EQ(bytes_t(buf.begin(), buf.begin() + static_cast<long>(r.bytes)), c.failure) << c.what;
    }
    // The client was not dropped, so the drive it owns stays mounted and listed.
    EXPECT_FALSE(kept->is_unmounting());
    EXPECT_EQ(drives.drives_list(), u"K");
}

} // namespace

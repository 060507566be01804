// The drive manager against a driver in the test process: the mount and unmount exchanges, their
// failures, the driver link's set-up and loss, and whose drives a caller may change.

#include "platform/codepage.hpp"
#include "platform/paths.hpp"
#include "service/core/automount_builder.hpp"
#include "service/core/automount_records.hpp"
#include "service/core/drv_mgr.hpp"
#include "service/ground/service_log.hpp"
#include "service/ground/settings.hpp"
#include "service/ground/work_queue.hpp"
#include "service/core/tests/fake_connection.hpp"
#include "service/core/tests/fake_driver.hpp"
#include "service/core/tests/request_drives.hpp"
#include "service/ground/tests/temp_root.hpp"
#include "service/remote/login_params.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <pwd.h>
#include <stdexcept>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls the condition up to 500 times with a 10 ms sleep between tries, about five seconds in all,
// and stops as soon as it holds. Tests use it for state that the manager's worker threads or the
// driver change on their own time, such as an entry emptied once the driver reports a drive gone.
bool eventually(const std::function<bool()>& condition)
{
    for (int i = 0; i < 500 && !condition(); ++i)
        std::this_thread::sleep_for(10ms);
    // The result is one more call made after the loop, so a condition that comes true during the
    // last sleep still counts; false means it was still unmet after the whole wait.
    return condition();
}

// Each test gets a fresh temp root, a fresh fake_driver and a drv_mgr built over connection
// builders that record every login's parameters. The fields below steer what the next login hands
// back: a failing result, a thrown failure, a prepared drive with a file tree, or a queue of
// prepared connections.
class DrvMgr : public temp_root_test {
protected:
    void SetUp() override
    {
        // The base set-up runs first because root_ must exist before the drive root is derived
        // from it.
        temp_root_test::SetUp();
        // Letter links appear under root_/drives; link() and exists() read them from there.
        global_settings().DriveRoot = platform::utf8_to_utf16((root_ / "drives").string());
        // The driver is made before the manager and destroyed after it in TearDown, so the manager
        // has it for its whole life.
        driver_ = std::make_unique<fake_driver>();
        connection_builders builders;
        // Each login's parameters are appended to logins_ before any choice, so even a throwing
        // login or one served by a prepared connection is counted. The choice runs in a fixed
        // order: throw, then tree_drive_, then the front of next_connections_, else a fresh
        // fake_connection named after the user.
        builders.webdav = [this](iconnection_callback&, const webdav_params& p) -> std::shared_ptr<iconnection> {
            logins_.push_back(p);
            // Lets a test make the build of a connection fail; ManageLogin then answers -13 and
            // leaves the caller's pending slot as it was.
            if (throw_cache_failure_) throw std::runtime_error("cache_fs");
            // std::exchange hands the prepared drive out and clears the field, so each assignment
            // serves exactly one login.
            if (tree_drive_) return std::exchange(tree_drive_, nullptr);
            // Taking and erasing the front hands the prepared connections out in the order a test
            // listed them, which is how each test knows which connection backs which letter.
            if (!next_connections_.empty()) {
                auto c = next_connections_.front();
                next_connections_.erase(next_connections_.begin());
                return c;
            }
            // The user name becomes the connection's name, so a later get_site_text() tells whose
            // login a drive came from.
            auto c = std::make_shared<fake_connection>(platform::utf8_to_utf16(p.user));
            // Whatever login_result_ holds is what this connection's login reports; -3 makes
            // TestConnection fail with -3.
            c->login_result = login_result_;
            return c;
        };
        // The FTP builder has no failure paths: it records the parameters and always returns a
        // fresh connection.
        builders.ftp = [this](iconnection_callback&, const ftp_params& p) -> std::shared_ptr<iconnection> {
            ftp_logins_.push_back(p);
            return std::make_shared<fake_connection>(platform::utf8_to_utf16(p.user));
        };
        // The second argument is what the manager calls to set the driver up; it counts the calls
        // in installs_ and always reports success, so tests see from the count when the driver
        // link was set up again.
        drives_ = std::make_unique<drv_mgr>(builders, [this] {
            ++installs_;
            return true;
        });
        // A short acknowledgement wait keeps the case where the driver never acknowledges from
        // holding the test long.
        drives_->set_ack_timeout(500);
    }

    void TearDown() override
    {
        // The manager goes while its driver is still there, then the driver, then the temp root
        // both of them used.
        drives_.reset();
        driver_.reset();
        temp_root_test::TearDown();
    }

    // Logs the caller in to a site and mounts it; the progress values land in progress_.
    int mount(const command_caller& caller, std::u16string_view mount_point, std::int32_t owner = -1)
    {
        EXPECT_EQ(drives_->ManageLogin(caller, "http://127.0.0.1:8080/dav", 1, "user", "pw", u"site", false), 0);
        // Cleared per call so progress_ holds only this mount's values: a first mount gives 30,
        // 50, 60, 80 and a later one 60, 80.
        progress_.clear();
        // The progress callback returns true on every value.
        return drives_->MountDrive(caller, mount_point, [this](std::uint32_t p) {
            progress_.push_back(p);
            return true;
        }, owner, u"");
    }

    // The caller's letter may come in either case, but links are checked by upper-case name: a
    // mount of "y:" is found at link('Y').
    fs::path link(char letter) const { return root_ / "drives" / std::string(1, letter); }
    // symlink_status looks at the link itself, so a link whose volume path does not exist still
    // counts; fs::exists on the path would follow it and say false.
    static bool exists(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

    std::unique_ptr<fake_driver> driver_;
    std::unique_ptr<drv_mgr> drives_;
    std::vector<webdav_params> logins_;
    std::vector<ftp_params> ftp_logins_;
    std::vector<std::uint32_t> progress_;
    // Counts the driver set-ups; it stays the same across mounts while the link is up and grows by
    // one for each new set-up.
    int installs_ = 0;
    // The result the next default WebDAV connection's login reports; 0 lets it succeed.
    std::int32_t login_result_ = 0;
    // While set, every WebDAV login throws from inside the builder, after its parameters have been
    // recorded.
    bool throw_cache_failure_ = false;
    // The next login's connection, when a test needs a drive with a tree over an in-memory server.
    std::shared_ptr<requests::testing::test_drive> tree_drive_;
    // The next logins' connections, in order, when a test needs its own.
    std::vector<std::shared_ptr<iconnection>> next_connections_;
    // The second member is the uid that ownership is checked against; records carry 1000 as
    // owner_uid for alice_'s mounts.
    const command_caller alice_ { 1, 1000 };
    const command_caller bob_ { 2, 1001 };
};

// With the driver reporting 5 connections, drive indices begin at 5: X takes 5 and y takes 6. The
// driver is set up once, on the first mount, which is why only that mount reports the two extra
// progress values.
TEST_F(DrvMgr, FirstMountSetsUpTheDriverAndIndicesStartAtItsConnectionCount)
{
    driver_->connections = 5;
    EXPECT_EQ(mount(alice_, u"X"), 0);
    EXPECT_EQ(progress_, (std::vector<std::uint32_t> { 30, 50, 60, 80 }));
    EXPECT_EQ(mount(alice_, u"y:"), 0);
    EXPECT_EQ(progress_, (std::vector<std::uint32_t> { 60, 80 }));
    EXPECT_EQ(installs_, 1);

    // The records are the mount and removal records the driver received, in the order it got them.
    auto records = driver_->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].drive_index, 5u);
    // Sequence numbers start at 1 with the first record.
    EXPECT_EQ(records[0].sequence, 1u);
    EXPECT_EQ(records[0].mount, 1);
    EXPECT_EQ(records[0].letter, u'X');
    EXPECT_EQ(records[0].owner_uid, 1000u);
    // The mount passed an empty label, so the driver gets this default label.
    EXPECT_EQ(records[0].label, u"QMFS");
    EXPECT_EQ(records[1].drive_index, 6u);
    EXPECT_EQ(records[1].letter, u'y') << "the letter in the caller's case";
    // Each link names the volume path of its drive's index, 5 here, so a remount at the same index
    // gets the same target.
    EXPECT_EQ(fs::read_symlink(link('X')), platform::paths::volume_path(5));
    EXPECT_EQ(fs::read_symlink(link('Y')), platform::paths::volume_path(6));
    // The list holds upper-case letters, in mount order here, whatever case the caller used.
    EXPECT_EQ(drives_->drives_list(), u"XY");
    EXPECT_EQ(logins_[0].server_host, "127.0.0.1");
    EXPECT_EQ(logins_[0].port, 8080);
    EXPECT_EQ(logins_[0].path, "/dav");
    // The plain login road gives this code page when the caller names none.
    EXPECT_EQ(logins_[0].code_page, 949);
}

// Each case gives the driver a reaction to the mount record: refuse the record, accept it but
// refuse the acknowledgement, or accept it and never acknowledge. Only the last leaves doubt
// whether the driver made the volume, so only then does a removal record follow.
TEST_F(DrvMgr, FailedMountsEndWithMinusSixAndTakeBackOnlyWhatTheDriverHolds)
{
    struct failure {
        const char* what;
        std::uint8_t accept;
        fake_driver::ack_mode acks;
        bool removal_sent;
    };
    const failure cases[] = {
        { "record refused", 0, fake_driver::ack_mode::done, false },
        { "acknowledgement refused", 1, fake_driver::ack_mode::refused, false },
        { "no acknowledgement", 1, fake_driver::ack_mode::never, true },
    };
    // The cases share one fixture, so records are counted from before, and earlier cases' records
    // stay in the list.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        driver_->accept_records = c.accept;
        driver_->acks = c.acks;
        const auto before = driver_->records().size();
        // Every case ends in -6 whatever failed.
        EXPECT_EQ(mount(alice_, u"X"), -6);
        auto records = driver_->records();
        ASSERT_EQ(records.size() - before, c.removal_sent ? 2u : 1u);
        // A volume the driver never made leaves its index free; one it may hold keeps it.
        EXPECT_EQ(records[before].drive_index, 0u);
        if (c.removal_sent) {
            EXPECT_EQ(records.back().mount, 0);
            EXPECT_EQ(records.back().drive_index, 0u);
        }
        // Nothing remains of a failed mount: no connection at index 0, no link, and the pending
        // login was used up by the attempt.
        EXPECT_EQ(drives_->get_connection(0), nullptr);
        EXPECT_FALSE(exists(link('X')));
        EXPECT_EQ(drives_->pending(alice_), nullptr);
    }
    // Driver behaviour put back to normal, so the next mount succeeds.
    driver_->accept_records = 1;
    driver_->acks = fake_driver::ack_mode::done;
    EXPECT_EQ(mount(alice_, u"X"), 0);
    EXPECT_EQ(driver_->records().back().drive_index, 1u) << "index 0 waits for the driver's drive gone";
}

// The driver answers the first mount record only after the 300 wait ran out, so the manager counts
// the mount failed while the driver may still make the volume.
TEST_F(DrvMgr, AMountRecordAnsweredTooLateIsTakenBackAndItsAnswerIsNotTakenForTheNextCall)
{
    drives_->set_answer_wait(300);
    driver_->late_first_mount_answer = true;
    EXPECT_EQ(mount(alice_, u"X"), -6);
    auto records = driver_->records();
    // The removal carries the same index as the mount it takes back.
    ASSERT_EQ(records.size(), 2u) << "the driver may still make the volume: a removal record follows";
    EXPECT_EQ(records[1].mount, 0);
    EXPECT_EQ(records[1].drive_index, records[0].drive_index);
    EXPECT_FALSE(exists(link('X')));

    // The late "refused" went to the removal's call, which dropped it; this mount reads its own.
    EXPECT_EQ(mount(alice_, u"Y"), 0);
    // The second mount succeeds because its call read its own answer, not the late one left on the
    // link.
    EXPECT_TRUE(exists(link('Y')));
}

TEST_F(DrvMgr, UnmountTakesTheLinkAwayAndTheDriverReportsTheDriveGone)
{
    // The remove below uses "x" in lower case, which still finds the drive mounted as X.
    ASSERT_EQ(mount(alice_, u"X"), 0);
    auto connection = drives_->get_connection(0);
    ASSERT_TRUE(connection);
    EXPECT_TRUE(drives_->RemoveDrive(alice_, u"x", -1));
    EXPECT_FALSE(exists(link('X')));
    // The connection learns at once that it is going, before the driver confirms the drive gone.
    EXPECT_TRUE(connection->is_unmounting());
    // The entry at index 0 empties only once the driver reports the drive gone, which comes later
    // from another thread, so the test polls for it.
    EXPECT_TRUE(eventually([&] { return drives_->get_connection(0) == nullptr; })) << "kind 9 empties the entry";
    // The drive is already gone, so a second removal finds nothing and answers false.
    EXPECT_FALSE(drives_->RemoveDrive(alice_, u"X", -1));
    auto records = driver_->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].mount, 0);
    EXPECT_EQ(records[1].letter, u'X');
    // The removal record carries a later sequence number than the mount it undoes.
    EXPECT_GT(records[1].sequence, records[0].sequence);

    // The drive is gone: a remount takes its index and device again.
    ASSERT_EQ(mount(alice_, u"X"), 0);
    // Index 0 is free again after the drive went, so the remount takes it and its volume path.
    EXPECT_EQ(fs::read_symlink(link('X')), platform::paths::volume_path(0));
}

// Only the drives held at one time count: a user's mount and unmount rounds past 4,096 leave every
// user's next mount its index.
TEST_F(DrvMgr, IndicesAreTakenAgainOnceTheirDrivesAreGone)
{
    // bob_ holds index 0 for the whole test, so alice_'s rounds can only use the indices above it.
    ASSERT_EQ(mount(bob_, u"B"), 0);
    // 4,200 rounds go past 4,096, so the test shows indices are reused rather than counted up to a
    // limit.
    for (int round = 0; round < 4200; ++round) {
        ASSERT_EQ(mount(alice_, u"X"), 0) << "round " << round;
        ASSERT_TRUE(drives_->RemoveDrive(alice_, u"X", -1)) << "round " << round;
    }
    // A third caller, with uid 0, mounts after all the rounds and still gets index 1, the lowest
    // free one.
    EXPECT_EQ(mount(command_caller { 3, 0 }, u"R"), 0);
    const auto records = driver_->records();
    EXPECT_EQ(records.back().drive_index, 1u);
    EXPECT_EQ(drives_->drives_list(), u"BR");
    // No record in all the rounds ever used an index above 1.
    std::uint32_t highest = 0;
    for (const auto& r : records) highest = std::max(highest, r.drive_index);
    EXPECT_EQ(highest, 1u);
}

// A request of a drive that went (a late cleanup, a close the driver gives back) carries its
// mount's generation: it never reaches the drive that took the index after it, and the old drive's
// report of being gone does not remove the new one.
TEST_F(DrvMgr, ALateRequestOfAGoneDriveDoesNotReachTheDriveThatTookItsIndex)
{
    // X takes index 0; its generation is read from the driver before the drive goes.
    ASSERT_EQ(mount(alice_, u"X"), 0);
    const auto old_connection = drives_->get_connection(0);
    const std::uint16_t old_generation = driver_->generation(0);
    ASSERT_TRUE(drives_->RemoveDrive(alice_, u"X", -1));
    // Y takes the freed index 0 under a new generation, which is what the requests below tell
    // apart.
    ASSERT_EQ(mount(bob_, u"Y"), 0);
    ASSERT_EQ(drives_->get_connection(0)->get_mount_point(), u"Y:");
    const std::uint16_t new_generation = driver_->generation(0);
    ASSERT_NE(old_generation, new_generation);

    // Polls the driver's replies for the one whose header carries this request id, decodes it as a
    // volume-label reply and returns its status; it returns nullopt if none came in about five
    // seconds.
    const auto status_of = [&](std::uint32_t id) -> std::optional<std::uint8_t> {
        std::optional<std::uint8_t> status;
        eventually([&] {
            for (const auto& r : driver_->replies())
                if (auto h = drv::decode_reply_header(r); h && h->request_id == id)
                    if (auto v = drv::decode_volume_info_reply(r, drv::volume_label)) status = v->status;
            return status.has_value();
        });
        return status;
    };
    drv::volume_info_request q;
    q.info_class = drv::volume_label;
    // Both queries name drive 0 and differ only in request id and generation: 501 carries the gone
    // drive's, 502 the live one's.
    q.h = { drv::request_kind::volume_info, 0, 501, 0, old_generation };
    ASSERT_TRUE(driver_->send_request(drv::encode(q)));
    q.h = { drv::request_kind::volume_info, 0, 502, 0, new_generation };
    ASSERT_TRUE(driver_->send_request(drv::encode(q)));
    // A status of 0 is what the stale generation gets; the live drive's own query gets 1.
    EXPECT_EQ(status_of(501), std::optional<std::uint8_t>(0)) << "the old drive's request finds no drive";
    EXPECT_EQ(status_of(502), std::optional<std::uint8_t>(1));

    // Nor does the old drive's connection tell the driver of a file that changed on its server.
    EXPECT_EQ(old_connection->get_drive_index(), no_drive_index);
    EXPECT_FALSE(drives_->notify(old_connection->get_drive_index(), 7));
    // No notify input reached the driver at all.
    EXPECT_TRUE(driver_->inputs_of(drv::CTL_NOTIFY).empty());

    // A report of the drive gone under the old generation.
    ASSERT_TRUE(driver_->send_request(drv::encode_header_only({ drv::request_kind::dismount, 0, 503, 0, old_generation })));
    // The correct outcome is that nothing changes, which cannot be polled for, so the test waits a
    // fixed time before looking.
    std::this_thread::sleep_for(100ms);
    ASSERT_NE(drives_->get_connection(0), nullptr) << "the old drive's report leaves the new drive mounted";
    EXPECT_EQ(drives_->drives_list(), u"Y");
}

// Writes data to a new file of the drive's tree as a program would, without closing it.
filesys::file* write_new_file(filesys::geometry& tree, const std::u16string& path, const std::string& data)
{
    // The disposition and access values are passed to the tree's open as they stand.
    filesys::open_request request;
    request.disposition = 3;
    request.access = 0x10;
    filesys::open_reply reply;
    // The entry is opened with no caller context; the file stays open on return, and the caller
    // decides when, or whether, cleanup and close come.
    filesys::entry* e = tree.open(nullptr, path, request, reply);
    // A null result means the open failed, the entry is not a file, or the write was short.
    if (!e || !e->as_file()) return nullptr;
    if (tree.write(e->as_file(), 0, static_cast<std::uint32_t>(data.size()), data.data()) != data.size()) return nullptr;
    return e->as_file();
}

// The answer to an unmount comes once the drive's changes are on the server: the upload queued at
// the last cleanup (held at the server a while), and a file whose cleanup the driver never sent.
// Changes that cannot get there make the unmount fail, and so does a volume still in use.
TEST_F(DrvMgr, UnmountAnswersOnceEveryChangeIsOnTheServer)
{
    // server_down makes every upload fail; drive_gone says whether the driver reports the drive
    // gone at the unmount; answer is what RemoveDrive should return.
    struct unmount_case {
        const char* what;
        bool server_down;
        bool drive_gone;
        bool answer;
    };
    const unmount_case cases[] = {
        { "server up", false, true, true },
        { "server down", true, true, false },
        { "a file still open when the driver gives up waiting", false, false, false },
    };
    // The wait for the driver's report of the drive gone is shortened so the case that never gets
    // one ends quickly.
    drives_->set_gone_timeout(300);
    unsigned number = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All three cases use the same cache folder; number++ gives each case's drive its own
        // number, 1, 2 and 3.
        auto drive = std::make_shared<requests::testing::test_drive>((root_ / "cache").string(), number++, u"X:");
        // The next login, the one mount() makes, gets this drive.
        tree_drive_ = drive;
        driver_->report_drive_gone = c.drive_gone;
        // Every case mounts X again, so the case before must have removed it completely.
        ASSERT_EQ(mount(alice_, u"X"), 0);
        filesys::geometry& tree = drive->geo();
        filesys::file* closed = write_new_file(tree, u"\\closed.txt", "closed before the unmount");
        filesys::file* open = write_new_file(tree, u"\\open.txt", "no cleanup came");
        ASSERT_TRUE(closed && open);
        // The server goes down only after both files were written, so their data sits in the local
        // tree; it is the uploads that cannot get there.
        drive->server.set_down(c.server_down);
        // With the server up, uploads are held at the server until the gate opens, so the unmount
        // has to wait for them.
        if (!c.server_down) drive->server.close_upload_gate();
        // Only the closed file gets its cleanup; the open one is left as if the driver never sent
        // it.
        tree.cleanup(closed, true, true);
        tree.close(closed);
        std::thread opener;
        if (!c.server_down) {
            // The upload of closed.txt must be sitting at the gate before the unmount starts; the
            // thread then opens the gate 200 ms into the unmount.
            drive->server.wait_upload_held();
            opener = std::thread([&] {
                std::this_thread::sleep_for(200ms);
                drive->server.open_upload_gate();
            });
        }
        // The answer comes once every change is on the server or cannot get there; in the third
        // case it comes once the driver gives up waiting.
        EXPECT_EQ(drives_->RemoveDrive(alice_, u"X", -1), c.answer);
        if (opener.joinable()) opener.join();
        if (!c.server_down) {
            EXPECT_EQ(drive->server.content("/closed.txt"), "closed before the unmount");
        }
        // An unmount that succeeds after the driver reported the drive gone has also uploaded the
        // file whose cleanup never came.
        if (c.answer && c.drive_gone) {
            EXPECT_EQ(drive->server.content("/open.txt"), "no cleanup came");
        }
        // In the third case the file is still open while the unmount fails; its upload has to wait
        // until the file is cleaned up and closed.
        if (!c.drive_gone) {
            EXPECT_FALSE(drive->server.exists("/open.txt")) << "a file still open is not uploaded under its writer";
            tree.cleanup(open, true, true);
            tree.close(open);
            // Waits until the queued changes have been played to the server before the content is
            // checked.
            EXPECT_TRUE(tree.wait_changes_replayed());
            EXPECT_EQ(drive->server.content("/open.txt"), "no cleanup came") << "uploaded once closed";
        }
        // Every case ends with nothing queued, so the next case starts clean.
        EXPECT_EQ(tree.queued_changes(), 0u);
        // Put back before the next case so its unmount gets a report of the drive gone unless the
        // case says otherwise.
        driver_->report_drive_gone = true;
    }
}

// A driver that reports the drive gone only after the first wait (its last cleanups held up behind
// the change queue) has still unmounted it: the answer is success, not "in use".
TEST_F(DrvMgr, ADriveReportedGoneLateAfterTheQueueDrainedIsUnmounted)
{
    // One drive over an in-memory server; the driver will not report the drive gone by itself.
    auto drive = std::make_shared<requests::testing::test_drive>((root_ / "cache").string(), 1, u"X:");
    tree_drive_ = drive;
    // The first wait for the report of the drive gone is 1000.
    drives_->set_gone_timeout(1000);
    driver_->report_drive_gone = false;
    ASSERT_EQ(mount(alice_, u"X"), 0);
    // The file's upload is queued at its cleanup below, before the unmount starts.
    filesys::file* f = write_new_file(drive->geo(), u"\\late.txt", "queued before the unmount");
    ASSERT_TRUE(f);
    drive->geo().cleanup(f, true, true);
    drive->geo().close(f);
    // This thread plays the driver: it polls for the removal record, for about five seconds at
    // most, and then reports the drive gone late.
    std::thread late([&] {
        std::optional<drv::mount_record> removal;
        for (int i = 0; i < 500 && !removal; ++i) {
            for (const auto& r : driver_->records())
                if (r.mount == 0) removal = r;
            if (!removal) std::this_thread::sleep_for(10ms);
        }
        if (!removal) return;
        // Past the first wait, well inside the second.
        std::this_thread::sleep_for(1300ms);
        // The report carries the removal's index and that drive's current generation, so it counts
        // for this drive; 900 is just its request id.
        driver_->send_request(drv::encode_header_only(
            { drv::request_kind::dismount, removal->drive_index, 900, 0, driver_->generation(removal->drive_index) }));
    });
    // Answers true even though the report came only after the first wait.
    EXPECT_TRUE(drives_->RemoveDrive(alice_, u"X", -1));
    late.join();
    // The upload queued before the unmount got to the server.
    EXPECT_EQ(drive->server.content("/late.txt"), "queued before the unmount");
    EXPECT_EQ(drives_->drives_list(), u"");
    driver_->report_drive_gone = true;
}

// Removing every drive goes past one whose changes could not reach its server (that drive went
// all the same) and says so; the other drive's changes are on its server.
TEST_F(DrvMgr, RemoveAllDrivesGoesPastADriveWhoseChangesWereLost)
{
    // Both drives share one cache folder and are told apart by their numbers, 1 and 2.
    auto down = std::make_shared<requests::testing::test_drive>((root_ / "cache").string(), 1, u"A:");
    auto up = std::make_shared<requests::testing::test_drive>((root_ / "cache").string(), 2, u"B:");
    tree_drive_ = down;
    ASSERT_EQ(mount(alice_, u"A"), 0);
    tree_drive_ = up;
    ASSERT_EQ(mount(alice_, u"B"), 0);
    // The same file is written on both drives; only the down drive's server fails afterwards.
    for (auto& d : { down, up }) {
        filesys::file* f = write_new_file(d->geo(), u"\\f.txt", "for the server");
        ASSERT_TRUE(f);
        // Down once the file is written: its upload, queued at cleanup, cannot get there.
        if (d == down) d->server.set_down(true);
        d->geo().cleanup(f, true, true);
        d->geo().close(f);
    }
    // false because the down drive's changes could not reach its server, but the removal does not
    // stop at that drive.
    EXPECT_FALSE(drives_->RemoveAllDrives(alice_));
    EXPECT_EQ(drives_->drives_list(), u"") << "both drives went";
    // The down drive's file never reached its server, while the other drive's did.
    EXPECT_FALSE(down->server.exists("/f.txt"));
    EXPECT_EQ(up->server.content("/f.txt"), "for the server");
}

TEST_F(DrvMgr, LetterInUseKeepsTheLoginPending)
{
    // The first mount takes X and makes its link.
    ASSERT_EQ(mount(alice_, u"X"), 0);
    // A live mount behind the link: another file system than the drive root's.
    fs::remove(link('X'));
    // The link now points into a different file system than the drive root, which the manager
    // treats as the letter being in use.
    fs::create_directory_symlink("/proc", link('X'));
    // -4 for a letter in use, and unlike the failures that give -6 the login stays pending.
    EXPECT_EQ(mount(alice_, u"X"), -4);
    EXPECT_NE(drives_->pending(alice_), nullptr);
    // The kept pending login mounts at another letter; an empty progress callback is accepted.
    EXPECT_EQ(drives_->MountDrive(alice_, u"Z", {}, -1, u""), 0) << "the pending login mounts elsewhere";
    // That mount used the pending login up, so a further one gets -1.
    EXPECT_EQ(drives_->MountDrive(alice_, u"W", {}, -1, u""), -1) << "nothing pending any more";
}

TEST_F(DrvMgr, DriverThatSpeaksAnotherVersionFailsAndIsAskedAgainNextTime)
{
    // The driver speaks an interface version other than drv::interface_version.
    driver_->version = 7;
    EXPECT_EQ(mount(alice_, u"X"), -6);
    // A set-up that failed leaves the driver not ready, so the next mount sets it up again, which
    // installs_ counts.
    EXPECT_FALSE(drives_->driver_ready());
    driver_->version = drv::interface_version;
    EXPECT_EQ(mount(alice_, u"X"), 0);
    EXPECT_EQ(installs_, 2);
}

TEST_F(DrvMgr, LostDriverLinkIsSetUpAgainByTheNextMount)
{
    ASSERT_EQ(mount(alice_, u"X"), 0);
    // The driver drops its end of the link.
    driver_->end_pipe();
    // The manager sees the loss before any worker has read the end.
    EXPECT_FALSE(drives_->driver_ready()) << "seen at once, before any worker read the end";
    EXPECT_EQ(mount(alice_, u"Y"), 0) << "a mount right after the driver's death";
    EXPECT_EQ(installs_, 2);
    // The driver saw a second connection on its link.
    EXPECT_EQ(driver_->pipe_connections(), 2u);
    // The volumes went with the old link: X's link is removed and only Y remains.
    EXPECT_FALSE(exists(link('X'))) << "the volumes went with the old link";
    EXPECT_EQ(drives_->drives_list(), u"Y");

    driver_->end_pipe();
    // Polled this time, because the loss is seen later than in the first part.
    EXPECT_TRUE(eventually([&] { return !drives_->driver_ready(); }));
    std::this_thread::sleep_for(50ms); // the workers have read the end by now
    EXPECT_EQ(mount(alice_, u"Z"), 0);
    EXPECT_EQ(installs_, 3);
    EXPECT_EQ(drives_->drives_list(), u"Z");
}

TEST_F(DrvMgr, IndicesPastWhatRequestsCarryFailTheMount)
{
    // The first index the driver hands out is one past what a request can carry.
    driver_->connections = drv::max_drive_index + 1;
    EXPECT_EQ(mount(alice_, u"X"), -6);
    // The mount fails before any record is sent or any link made.
    EXPECT_TRUE(driver_->records().empty());
    EXPECT_FALSE(exists(link('X')));
}

TEST_F(DrvMgr, CallersChangeOnlyTheirOwnDrivesUnlessRoot)
{
    ASSERT_EQ(mount(alice_, u"X"), 0);
    // bob_ did not mount X, so each change he asks for is refused.
    EXPECT_FALSE(drives_->RemoveDrive(bob_, u"X", -1));
    EXPECT_FALSE(drives_->set_drive_label(bob_, u"X", u"bob's"));
    // set_write_protect answers with an int: 0 when refused, 1 when done.
    EXPECT_EQ(drives_->set_write_protect(bob_, u"X", true), 0);
    // The drive's size, read before the refused change, is compared after it.
    const auto sizes_before = drives_->get_connection(0)->get_space_info().full_size.total_units;
    EXPECT_FALSE(drives_->set_sizes(bob_, u"X", 1ull << 40, 1ull << 39));
    EXPECT_EQ(drives_->get_connection(0)->get_space_info().full_size.total_units, sizes_before);
    // The expression is false if the removal is refused or if drives are left, so it holds either
    // way; the next line checks X is still there.
    EXPECT_FALSE(drives_->RemoveAllDrives(bob_) && drives_->drives_list().empty());
    EXPECT_EQ(drives_->drives_list(), u"X");

    // The owner may, and exactly one write-protect request reaches the driver, naming index 0 and
    // protect 1.
    EXPECT_EQ(drives_->set_write_protect(alice_, u"X", true), 1);
    auto wp = driver_->inputs_of(drv::CTL_SET_WRITE_PROTECT);
    ASSERT_EQ(wp.size(), 1u);
    auto request = drv::decode_write_protect_request(wp[0]);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->drive_index, 0u);
    EXPECT_EQ(request->protect, 1);
    // The label and sizes changed here are read back below from the drive's connection.
    EXPECT_TRUE(drives_->set_drive_label(alice_, u"X", u"alice's"));
    EXPECT_TRUE(drives_->set_sizes(alice_, u"X", 1ull << 40, 1ull << 39));
    EXPECT_NE(drives_->get_connection(0)->get_space_info().full_size.total_units, sizes_before);
    EXPECT_EQ(drives_->get_connection(0)->get_space_info().volume_label, u"alice's");
    // service_caller may remove a drive it does not own.
    EXPECT_TRUE(drives_->RemoveDrive(service_caller, u"X", -1)) << "root may";
}

TEST_F(DrvMgr, RememberedDrivesComeBackAsTheUserWhoStoredThemOrNotAtAll)
{
    // The record fields returned here are what the store keeps for each letter; the site text
    // comes from the connection handed to store().
    registry_automount_store store(cipher_key {}, [](iconnection& c) {
        return std::vector<std::u16string> { u"http://127.0.0.1:8080/dav", u"user", u"pw", c.get_site_text(), u"not_sh" };
    });
    fake_connection site(u"s");
    // 65534 must name a user on this system and 4242999 must not; the two asserts below make the
    // test depend on that.
    const uid_t nobody = 65534, no_such_user = 4242999;
    ASSERT_NE(::getpwuid(nobody), nullptr);
    ASSERT_EQ(::getpwuid(no_such_user), nullptr);
    // Three records: one of an existing user, one of no user on this system, and one of uid 0.
    ASSERT_TRUE(store.store(u'N', site, nobody));
    ASSERT_TRUE(store.store(u'G', site, no_such_user));
    ASSERT_TRUE(store.store(u'R', site, 0));

    // At start-up each stored drive is mounted as the uid stored with it.
    process_startup_drives_mount(*drives_, store);
    std::map<char16_t, uid_t> owners;
    for (const auto& r : driver_->records())
        owners[r.letter] = r.owner_uid;
    // Only N and R were mounted, each with its stored owner; G is left out.
    EXPECT_EQ(owners, (std::map<char16_t, uid_t> { { u'N', nobody }, { u'R', 0 } }));
    EXPECT_FALSE(exists(link('G'))) << "a record of no user here is skipped";
    // The first member of the caller differs from both earlier callers; only the uid decides
    // ownership here.
    EXPECT_FALSE(drives_->RemoveDrive({ 9, 4242 }, u"N", -1)) << "another user's drive";
    EXPECT_TRUE(drives_->RemoveDrive({ 9, nobody }, u"N", -1)) << "its owner's";
    // The owner removed N, so nothing of theirs is listed.
    EXPECT_EQ(drives_->drives_list({ 9, nobody }), u"");
}

TEST_F(DrvMgr, ARememberedDriveComesBackWithEveryOptionOfItsMount)
{
    // Sets the fields both kinds of mount command share; each test value is distinct so a field
    // restored from the wrong place would show.
    auto options = [](auto& cmd, const char* url, const char* user, const char* pass, std::u16string site,
                      std::uint32_t code_page, std::u16string label) {
        cmd.URL = url;
        cmd.User = user;
        cmd.Pass = pass;
        cmd.Param = std::move(site);
        cmd.CodePage = code_page;
        cmd.ConnectionFlag = 1;
        cmd.VolumeLabel = std::move(label);
    };
    cvdtserv_cmds::mount_dav_cmd dav;
    // The password holds a '|' and a '\', so it only comes back whole if the stored record keeps
    // those characters apart from its own separators.
    options(dav, "http://127.0.0.1:8080/dav", "user", "p|w\\d", u"Dav site", 65001, u"Dav label");
    dav.IsICSorTL = 1;
    dav.StorageServer = u"storage.example";
    dav.RateLimit = 4096;
    // Passive mode is turned off so the test can see that it stays off.
    cvdtserv_cmds::mount_ftp_cmd ftp;
    options(ftp, "ftp://127.0.0.1:2121/pub", "ftpuser", "ftppw", u"Ftp site", 1252, u"Ftp label");
    ftp.IsPassive = 0;
    ASSERT_EQ(drives_->ManageLoginDav(alice_, dav), 0);
    ASSERT_EQ(drives_->ManageLoginFtp(alice_, ftp), 0);
    // The logins were only to get their parameters; releasing the pending one keeps it out of the
    // start-up mount.
    drives_->release_pending(alice_);
    webdav_params dav_before = logins_.back();
    dav_before.plain_password = dav_before.password;  // as the connection keeps it
    // The two parameter sets recorded by the builders become the stored records below.
    const ftp_params ftp_before = ftp_logins_.back();

    std::map<char16_t, std::vector<std::u16string>> fields { { u'D', automount_record_of(dav_before) },
                                                            { u'F', automount_record_of(ftp_before) } };
    // Before each store call the loop sets storing, so the store's callback returns the fields of
    // that letter.
    char16_t storing = 0;
    registry_automount_store store(cipher_key {}, [&](iconnection&) { return fields[storing]; });
    fake_connection site(u"s");
    for (char16_t letter : { u'D', u'F' })
        ASSERT_TRUE(store.store(storing = letter, site, alice_.uid));
    process_startup_drives_mount(*drives_, store);

    // Two logins of each kind: one from the logins above, one from the start-up mount.
    ASSERT_EQ(logins_.size(), 2u);
    ASSERT_EQ(ftp_logins_.size(), 2u);
    const webdav_params& dav_after = logins_.back();
    const ftp_params& ftp_after = ftp_logins_.back();
    EXPECT_EQ(dav_after.url, dav_before.url);
    EXPECT_EQ(dav_after.user, dav_before.user);
    EXPECT_EQ(dav_after.password, "p|w\\d");
    EXPECT_EQ(dav_after.site_text, dav_before.site_text);
    EXPECT_EQ(dav_after.code_page, 65001);
    EXPECT_EQ(dav_after.driver_flag, 1);
    EXPECT_EQ(dav_after.hosted, 1);
    EXPECT_EQ(dav_after.storage_server, "storage.example");
    EXPECT_EQ(dav_after.rate, 4096u);
    EXPECT_EQ(dav_after.volume_label, u"Dav label");
    EXPECT_EQ(ftp_after.url, ftp_before.url);
    EXPECT_EQ(ftp_after.user, "ftpuser");
    EXPECT_EQ(ftp_after.password, "ftppw");
    EXPECT_EQ(ftp_after.site_text, u"Ftp site");
    EXPECT_EQ(ftp_after.code_page, 1252);
    EXPECT_EQ(ftp_after.driver_flag, 1);
    EXPECT_EQ(ftp_after.passive, 0) << "active mode stays";
    std::map<char16_t, std::u16string> labels;
    for (const auto& r : driver_->records())
        labels[r.letter] = r.label;
    // Each driver record got the label of its own stored mount, not the default.
    EXPECT_EQ(labels, (std::map<char16_t, std::u16string> { { u'D', u"Dav label" }, { u'F', u"Ftp label" } }));
}

// A record of only five fields, with none of the mount options.
TEST_F(DrvMgr, ARecordWithoutOptionsStillComesBack)
{
    registry_automount_store store(cipher_key {}, [](iconnection&) {
        return std::vector<std::u16string> { u"http://127.0.0.1:8080/old", u"user", u"pw", u"Old", u"not_sh" };
    });
    fake_connection site(u"s");
    ASSERT_TRUE(store.store(u'O', site, 0));
    process_startup_drives_mount(*drives_, store);
    ASSERT_EQ(logins_.size(), 1u);
    // The path comes from the stored address.
    EXPECT_EQ(logins_[0].path, "/old");
    EXPECT_EQ(logins_[0].code_page, 949) << "the plain login's code page, as before";
    ASSERT_EQ(driver_->records().size(), 1u);
    // With no stored label, the driver gets the default one.
    EXPECT_EQ(driver_->records()[0].label, u"QMFS");
}

TEST_F(DrvMgr, AUserMountsNoMoreDrivesThanTheSettingAllows)
{
    // The old setting is saved and put back at the end so other tests keep it.
    const std::uint32_t before = std::exchange(global_settings().MaxDrivesPerUser, 2);
    EXPECT_EQ(mount(alice_, u"A"), 0);
    EXPECT_EQ(mount(alice_, u"B"), 0);
    // The third mount of alice_ fails with -6 and leaves no link.
    EXPECT_EQ(mount(alice_, u"C"), -6) << "a third drive of alice's";
    EXPECT_FALSE(exists(link('C')));
    EXPECT_EQ(mount(bob_, u"D"), 0) << "the cap is per user";
    for (char16_t letter : { u'E', u'F', u'G' })
        EXPECT_EQ(mount(service_caller, std::u16string(1, letter)), 0) << "root has no cap";
    EXPECT_TRUE(drives_->RemoveDrive(alice_, u"A", -1));
    // The removal of A leaves alice_ one drive, under the cap of 2.
    EXPECT_EQ(mount(alice_, u"C"), 0) << "a drive that went frees its place";
    global_settings().MaxDrivesPerUser = before;
}

TEST_F(DrvMgr, PendingLoginsAndProxiesBelongToTheirClient)
{
    // The proxy is set for alice_ alone and goes into her next login.
    drives_->set_proxy(alice_, "proxy.local", 3128, "pu", "pp");
    ASSERT_EQ(drives_->ManageLogin(alice_, "http://127.0.0.1/", 1, "a", "p", u"s", false), 0);
    ASSERT_EQ(drives_->ManageLogin(bob_, "http://127.0.0.1/", 1, "b", "p", u"s", false), 0);
    EXPECT_EQ(logins_[0].proxy_host, "proxy.local");
    EXPECT_EQ(logins_[0].proxy_port, 3128);
    // bob_'s login, made after hers, has no proxy host.
    EXPECT_EQ(logins_[1].proxy_host, "") << "bob set no proxy";
    // Release drops only bob_'s pending login.
    drives_->release_pending(bob_);
    EXPECT_EQ(drives_->MountDrive(bob_, u"B", {}, -1, u""), -1);
    EXPECT_EQ(drives_->MountDrive(alice_, u"A", {}, -1, u""), 0);
    // The fake connection is named after its login's user, so site text "a" shows the drive
    // mounted is alice_'s own login, not bob_'s.
    EXPECT_EQ(drives_->find_drives("A").front()->get_site_text(), u"a");
}

TEST_F(DrvMgr, LoginFailuresAndTheCacheFailure)
{
    // The next login's connection reports -3.
    login_result_ = -3;
    ASSERT_EQ(drives_->ManageLogin(alice_, "http://127.0.0.1/", 1, "a", "p", u"s", false), 0);
    EXPECT_EQ(drives_->TestConnection(alice_), -3);
    // A failed test connection takes the pending login away.
    EXPECT_EQ(drives_->pending(alice_), nullptr) << "a failed test empties the slot";

    login_result_ = 0;
    ASSERT_EQ(drives_->ManageLogin(alice_, "http://127.0.0.1/", 1, "a", "p", u"s", false), 0);
    // A login that worked, kept pending to compare with after the failure.
    auto kept = drives_->pending(alice_);
    throw_cache_failure_ = true;
    // The builder throws; ManageLogin answers -13 and does not touch the earlier pending login.
    EXPECT_EQ(drives_->ManageLogin(alice_, "http://127.0.0.1/", 1, "a", "p", u"s", false), -13);
    EXPECT_EQ(drives_->pending(alice_), kept) << "the slot stays as it was";
}

TEST_F(DrvMgr, TlsAddressesAreRefusedOnEveryLoginRoadWithTheirOwnCodeAndLogLine)
{
    // Log output goes to a file in the temp root so the lines can be counted; the old log path is
    // saved and put back.
    const fs::path log = root_ / "qmsvc.log";
    const std::u16string saved = global_settings().LogPathName;
    global_settings().LogPathName = platform::utf8_to_utf16(log.string());
    set_log_switch(true);

    ASSERT_EQ(drives_->ManageLogin(alice_, "http://127.0.0.1/", 1, "a", "p", u"s", false), 0);
    const auto kept = drives_->pending(alice_);
    const std::size_t logins_before = logins_.size(), ftp_before = ftp_logins_.size();
    int refusals = 0;
    // An upper-case scheme and an FTP address are refused as well as the plain one.
    for (const char* url : { "https://127.0.0.1/", "HTTPS://127.0.0.1:443/dav", "ftps://127.0.0.1/pub" }) {
        SCOPED_TRACE(url);
        cvdtserv_cmds::mount_dav_cmd dav;
        dav.URL = url;
        cvdtserv_cmds::mount_ftp_cmd ftp;
        ftp.URL = url;
        // All three login roads refuse each address with the same code; refusals counts 9 in the
        // end.
        EXPECT_EQ(drives_->ManageLogin(alice_, url, 1, "a", "secret", u"s", false), mount_result::tls_not_supported);
        EXPECT_EQ(drives_->ManageLoginDav(alice_, dav), mount_result::tls_not_supported);
        EXPECT_EQ(drives_->ManageLoginFtp(alice_, ftp), mount_result::tls_not_supported);
        refusals += 3;
    }
    set_log_switch(false);
    global_settings().LogPathName = saved;

    // Neither builder ran, so no connection was made for any of the addresses.
    EXPECT_EQ(logins_.size(), logins_before) << "no connection is built for a TLS address";
    EXPECT_EQ(ftp_logins_.size(), ftp_before);
    EXPECT_EQ(drives_->pending(alice_), kept) << "the earlier login stays pending";
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int lines = 0;
    // Each match moves the search one past its start, so every line is counted once; one line is
    // expected per refusal.
    for (std::size_t at = 0; (at = text.find("TLS is not supported\r\n", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, refusals);
    // Neither the password nor the address reaches the log.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << "the address is not logged";
}

TEST_F(DrvMgr, ClientThatGoesTakesItsAutoRemoveDrivesWithIt)
{
    // A and B are mounted with owner 1, K with -1.
    ASSERT_EQ(mount(alice_, u"A", 1), 0);
    ASSERT_EQ(mount(alice_, u"B", 1), 0);
    ASSERT_EQ(mount(bob_, u"K", -1), 0);
    // Forgetting client 1 removes exactly the drives mounted with owner 1.
    drives_->forget_client(1);
    EXPECT_EQ(drives_->drives_list(), u"K");
    EXPECT_FALSE(exists(link('A')));
    EXPECT_FALSE(exists(link('B')));
    // K's link stays, and so does its entry in the drives list.
    EXPECT_TRUE(exists(link('K')));
}

TEST_F(DrvMgr, NotifyTellsTheDriverWhichFileChanged)
{
    // X takes index 0, which the notify below names.
    ASSERT_EQ(mount(alice_, u"X"), 0);
    // The driver gets one notify input holding the drive's index 0 and the handle 77.
    EXPECT_TRUE(drives_->notify(0, 77));
    auto n = driver_->inputs_of(drv::CTL_NOTIFY);
    ASSERT_EQ(n.size(), 1u);
    auto request = drv::decode_notify_request(n[0]);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->drive_index, 0u);
    EXPECT_EQ(request->handle, 77u);
}

TEST_F(DrvMgr, SizedReplyGoesOutAtTheSizeItsFirstWordGivesAndNeverPastItsBytes)
{
    // Builds a buffer of bytes 0, 1, 2, ... whose first four bytes are then set to the stated
    // size, low byte first; for 27 they are 27, 0, 0, 0.
    auto reply_of = [](std::uint32_t stated, std::size_t bytes) {
        drv::byte_vector r(bytes);
        for (std::size_t i = 0; i < bytes; ++i) r[i] = static_cast<std::uint8_t>(i);
        for (int i = 0; i < 4 && i < static_cast<int>(bytes); ++i) r[i] = static_cast<std::uint8_t>(stated >> (8 * i));
        return r;
    };
    // With no driver link yet, nothing can be sent.
    EXPECT_FALSE(drives_->send_sized_reply(reply_of(16, 16))) << "no driver yet";
    ASSERT_EQ(mount(alice_, u"X"), 0);
    // A stated size of 41 in a 40-byte buffer would read past its bytes.
    EXPECT_FALSE(drives_->send_sized_reply(reply_of(41, 40))) << "longer than its bytes";
    EXPECT_FALSE(drives_->send_sized_reply(reply_of(12, 40))) << "shorter than a reply header";
    // With 3 bytes there is no whole first word to read the size from.
    EXPECT_FALSE(drives_->send_sized_reply(reply_of(0, 3))) << "no whole first word";
    // A read reply of 4 data bytes states 27; the buffer it sits in is larger.
    const auto read_reply = reply_of(27, 40);
    // Sent cut to the 27 bytes it states, not the 40 of its buffer.
    EXPECT_TRUE(drives_->send_sized_reply(read_reply));
    EXPECT_TRUE(drives_->send_sized_reply(reply_of(16, 16)));
    // The replies of the mount's acknowledgement may still be on their way; only ours are counted.
    const drv::byte_vector cut(read_reply.begin(), read_reply.begin() + 27);
    // Counts the replies equal to r, so the mount's own replies do not disturb the check.
    auto count = [&](const drv::byte_vector& r) {
        auto all = driver_->replies();
        return std::count(all.begin(), all.end(), r);
    };
    // Waits up to about five seconds for both replies to arrive.
    for (int i = 0; i < 500 && (count(cut) == 0 || count(reply_of(16, 16)) == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(count(cut), 1);
    EXPECT_EQ(count(reply_of(16, 16)), 1);
    auto all = driver_->replies();
    // No reply went out at the whole 40 bytes of its buffer or at the 3 of the refused one.
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const drv::byte_vector& r) { return r.size() == 40 || r.size() == 3; }),
              0);
}

TEST_F(DrvMgr, ServiceStopRemovesEveryDriveAndEndsTheLink)
{
    ASSERT_EQ(mount(alice_, u"A"), 0);
    ASSERT_EQ(mount(bob_, u"B"), 0);
    // Stopping the service removes the links of all drives, empties their entries and ends the
    // driver link.
    drives_->on_service_stopping();
    EXPECT_FALSE(exists(link('A')));
    EXPECT_FALSE(exists(link('B')));
    EXPECT_EQ(drives_->get_connection(0), nullptr);
    EXPECT_EQ(drives_->get_connection(1), nullptr);
    EXPECT_FALSE(drives_->driver_ready());
    auto records = driver_->records();
    // Each of the two drives got its own removal record.
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const auto& r) { return r.mount == 0; }), 2);
}

TEST_F(DrvMgr, FolderMountPointIsBoundAndReleased)
{
    // Without root the test is skipped rather than failed.
    if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
    // The volume paths of indices 0 and 1 are made so the folder mounts have something to bind.
    fs::create_directories(platform::paths::volume_path(0));
    fs::create_directories(platform::paths::volume_path(1));
    const fs::path kept = root_ / "kept";
    const fs::path made = root_ / "made";
    fs::create_directory(kept);
    // The existing folder is not alice_'s, so her mount there fails with -6.
    ASSERT_EQ(mount(alice_, platform::utf8_to_utf16(kept.string())), -6) << "alice does not own the folder";
    // Called without the login mount() makes, so nothing is pending and the answer is -1.
    ASSERT_EQ(drives_->MountDrive(service_caller, platform::utf8_to_utf16(kept.string()), {}, -1, u""), -1);
    ASSERT_EQ(mount(service_caller, platform::utf8_to_utf16(kept.string())), 0);
    // made does not exist yet; the mount makes the folder.
    ASSERT_EQ(mount(service_caller, platform::utf8_to_utf16(made.string())), 0);
    EXPECT_EQ(fs::status(kept).type(), fs::file_type::directory);
    EXPECT_TRUE(drives_->RemoveDrive(service_caller, platform::utf8_to_utf16(kept.string()), -1));
    EXPECT_TRUE(drives_->RemoveDrive(service_caller, platform::utf8_to_utf16(made.string()), -1));
    // A folder that was there before the mount stays, empty; one the mount made goes.
    EXPECT_TRUE(fs::is_directory(kept) && fs::is_empty(kept)) << "a folder that was there stays, empty";
    EXPECT_FALSE(fs::exists(made)) << "a folder made for the mount goes";
    ::umount2(kept.c_str(), MNT_DETACH);
    ::umount2(made.c_str(), MNT_DETACH);
}

} // namespace

namespace {

TEST_F(DrvMgr, WorkersRunQueuedJobsOnceTheDriverIsUp)
{
    // The job sets this event; waiting on it shows whether any worker ran the job.
    platform::event ran(true, false);
    auto job = [](void* arg) { static_cast<platform::event*>(arg)->set(); };
    // The job is queued before any driver link exists.
    drives_->get_work_queue().push({ job, &ran });
    // No worker runs it yet.
    EXPECT_FALSE(ran.wait(100)) << "no worker before the first mount";
    EXPECT_EQ(mount(alice_, u"X"), 0);
    // The first mount sets the driver up, and the workers then run the queued job.
    EXPECT_TRUE(ran.wait(5000));
    // The queue outlives the test: nothing may stay there that points at this test's event.
    while (drives_->get_work_queue().run_one()) { }
}

// A drive whose server answers nothing: its size query waits at a gate (open until closed).
class stalling_connection final : public fake_connection {
public:
    // Each call counts itself as held, raises the peak, wakes anyone waiting, then waits until the
    // gate is open; it returns an empty space_info. The gate starts open so the mounts themselves
    // pass.
    space_info get_space_info() override
    {
        std::unique_lock hold(lock_);
        // held_ and most_held_ change under the lock, so held() and most_held() see a consistent
        // count.
        ++held_;
        most_held_ = std::max(most_held_, held_);
        // Wakes waiters so a change of held_ is seen at once.
        changed_.notify_all();
        changed_.wait(hold, [&] { return open_; });
        --held_;
        return {};
    }
    // Opens or closes the gate; waking all waiters lets held calls check open_ again.
    void set_open(bool open)
    {
        std::lock_guard hold(lock_);
        open_ = open;
        changed_.notify_all();
    }
    int held() const
    {
        std::lock_guard hold(lock_);
        return held_;
    }
    int most_held() const
    {
        std::lock_guard hold(lock_);
        return most_held_;
    }

private:
    // mutable so the const getters can lock it.
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = true;
    int held_ = 0;
    // The most calls held at the same time, which the stall test compares with the per-drive
    // worker count.
    int most_held_ = 0;
};

// The ids of the volume replies the driver got so far, in order.
std::vector<std::uint32_t> volume_reply_ids(const fake_driver& driver)
{
    // Keeps only replies whose header is of the volume_info kind; replies that do not decode are
    // skipped.
    std::vector<std::uint32_t> ids;
    for (const auto& r : driver.replies())
        if (auto h = drv::decode_reply_header(r); h && h->kind == drv::request_kind::volume_info) ids.push_back(h->request_id);
    return ids;
}

bool send_label_query(fake_driver& driver, std::uint32_t drive, std::uint32_t id)
{
    drv::volume_info_request q;
    // Uses the driver's current generation for that drive, so the query reaches the live drive and
    // not a gone one.
    q.h = { drv::request_kind::volume_info, drive, id, 0, driver.generation(drive) };
    q.info_class = drv::volume_label;
    // The drive index also goes into the request body, as a single byte.
    q.drive_index = static_cast<std::uint8_t>(drive);
    return driver.send_request(drv::encode(q));
}

TEST_F(DrvMgr, DrivesWhoseServersStallLeaveWorkersForTheOtherDrives)
{
    // The two slow drives are mounted first, so the quick one is not among the first connections
    // handed out.
    auto slow_a = std::make_shared<stalling_connection>();
    auto slow_b = std::make_shared<stalling_connection>();
    auto quick_drive = std::make_shared<fake_connection>();
    next_connections_ = { slow_a, slow_b, quick_drive };
    ASSERT_EQ(mount(alice_, u"A"), 0);
    ASSERT_EQ(mount(alice_, u"B"), 0);
    ASSERT_EQ(mount(alice_, u"Q"), 0);
    const std::uint32_t quick = quick_drive->get_drive_index();
    // The gates close only after the mounts, so the mounts themselves were not held.
    slow_a->set_open(false);
    slow_b->set_open(false);
    // More stalled requests on the two slow drives than there are workers at the start.
    constexpr std::uint32_t per_slow_drive = 6;
    // 6 queries on each slow drive, 12 in all, are more than there are workers at the start.
    for (std::uint32_t i = 0; i < per_slow_drive; ++i) {
        ASSERT_TRUE(send_label_query(*driver_, slow_a->get_drive_index(), 100 + i));
        ASSERT_TRUE(send_label_query(*driver_, slow_b->get_drive_index(), 200 + i));
    }
    // Each slow drive holds exactly per_drive_workers calls; the rest of its queries wait in that
    // drive's queue.
    EXPECT_TRUE(eventually([&] {
        return slow_a->held() == int(drv_mgr::per_drive_workers) && slow_b->held() == int(drv_mgr::per_drive_workers);
    }));
    // The quick drive's three queries are sent while the slow ones stay blocked.
    for (std::uint32_t i = 0; i < 3; ++i)
        ASSERT_TRUE(send_label_query(*driver_, quick, 300 + i));
    // The quick drive's three replies arrive even with both slow drives stalled.
    EXPECT_TRUE(eventually([&] { return volume_reply_ids(*driver_).size() == 3; })) << "the other drive waits for the slow ones";
    auto answered = volume_reply_ids(*driver_);
    // The order is sorted because free workers may answer in any order.
    std::sort(answered.begin(), answered.end()); // free workers answer side by side
    EXPECT_EQ(answered, (std::vector<std::uint32_t> { 300, 301, 302 }));

    // Once the servers answer, every queued request is answered, once.
    slow_a->set_open(true);
    slow_b->set_open(true);
    // 15 replies: 3 quick and 6 on each slow drive.
    EXPECT_TRUE(eventually([&] { return volume_reply_ids(*driver_).size() == 3 + 2 * per_slow_drive; }));
    auto ids = volume_reply_ids(*driver_);
    std::sort(ids.begin(), ids.end());
    std::vector<std::uint32_t> want;
    for (std::uint32_t base : { 100u, 200u, 300u })
        for (std::uint32_t i = 0; i < (base == 300 ? 3 : per_slow_drive); ++i) want.push_back(base + i);
    EXPECT_EQ(ids, want);
    // A slow drive never held more calls at once than per_drive_workers.
    EXPECT_LE(slow_a->most_held(), int(drv_mgr::per_drive_workers));
    EXPECT_LE(slow_b->most_held(), int(drv_mgr::per_drive_workers));
}

TEST_F(DrvMgr, ABurstOfRequestsOnSeveralDrivesIsAnsweredOnceEach)
{
    auto first = std::make_shared<fake_connection>();
    auto second = std::make_shared<fake_connection>();
    next_connections_ = { first, second };
    ASSERT_EQ(mount(alice_, u"M"), 0);
    ASSERT_EQ(mount(alice_, u"N"), 0);
    // 150 queries on each drive, 300 in all, sent interleaved.
    constexpr std::uint32_t per_drive = 150;
    std::vector<std::uint32_t> want;
    for (std::uint32_t i = 0; i < per_drive; ++i) {
        ASSERT_TRUE(send_label_query(*driver_, first->get_drive_index(), 1000 + i));
        ASSERT_TRUE(send_label_query(*driver_, second->get_drive_index(), 2000 + i));
        want.push_back(1000 + i);
        want.push_back(2000 + i);
    }
    // Waits until at least 300 replies came; after that a duplicate or a lost reply makes the
    // sorted lists differ.
    EXPECT_TRUE(eventually([&] { return volume_reply_ids(*driver_).size() >= want.size(); }));
    auto ids = volume_reply_ids(*driver_);
    std::sort(ids.begin(), ids.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
}

TEST_F(DrvMgr, QuickDismountEndsTheLinkAndFreesTheLetters)
{
    ASSERT_EQ(mount(alice_, u"X"), 0);
    // Drops every drive at once: links go and the driver link ends.
    drives_->quick_dismount_all_drives();
    EXPECT_FALSE(exists(link('X')));
    // The end of the driver link is seen a little later, so it is polled.
    EXPECT_TRUE(eventually([&] { return !drives_->driver_ready(); }));
    // Removing X still succeeds, since no driver is left to tell.
    EXPECT_TRUE(drives_->RemoveDrive(alice_, u"X", -1)) << "nothing left to tell the driver";
    EXPECT_EQ(drives_->get_connection(0), nullptr);
    // Only the mount record was ever sent; no removal record goes out on a closed link.
    EXPECT_EQ(driver_->records().size(), 1u) << "no removal record on a closed link";
}

} // namespace

/*
 * Tests the progress records passed between the service and a user's network activity window, and
 * the gui_man bridge that sends them. The record tests pin the byte layout, read each writer's
 * output back, and refuse anything that is not exactly one valid record. The Bridge tests attach
 * window pipes per uid to a bridge started on a fake drive table, create transfer_op objects on
 * test connections and read what arrives. A begin comes when an operation exists while reports are
 * on, an update comes on update_transfer, and an end comes when the operation is destroyed or
 * reports turn off. Which window sees a transfer follows from the uid the table gives its
 * connection's drive.
 */
#include "service/core/gui_man.hpp"
#include "protocol/progress_records.hpp"
#include "service/ground/settings.hpp"
#include "service/remote/ftp_path_resolver.hpp"

#include "service/remote/tests/test_connection.hpp"
#include "service/remote/thread_cancel.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/pipe_messages.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <sys/socket.h>

#include <chrono>
#include <map>
#include <set>
#include <memory>
#include <thread>

namespace {

namespace pr = progress_records;

TEST(ProgressRecords, BeginIsLaidOutByteForByte)
{
    // Little-endian throughout, and the length counts itself: 4 length + 4 tag + 4 serial + 4 kind
    // + 8 total + 4 unit count + 6 name bytes = 34. The total 0x100000100 splits into low word
    // 0x100 (bytes 0,1,0,0) and high word 1 (bytes 1,0,0,0), which shows all 64 bits are written.
    const std::vector<std::uint8_t> expected {
        34, 0, 0, 0, 'g', 'b', 'w', 'p',  // length, 'pwbg'
        7, 0, 0, 0,                       // serial
        2, 0, 0, 0,                       // item kind
        0, 1, 0, 0, 1, 0, 0, 0,           // total
        3, 0, 0, 0,                       // name units
        'X', 0, ':', 0, '/', 0,           // UTF-16 name
    };
    EXPECT_EQ(pr::write_begin(7, 2, 0x100000100ULL, u"X:/"), expected);
}

TEST(ProgressRecords, EveryRecordReadsBackAsWritten)
{
    using pr::service_record;
    const std::pair<pr::bytes, service_record> service[] = {
        { pr::write_window(cmd::pwcr), pr::window_event { cmd::pwcr } },
        { pr::write_window(cmd::pwsh), pr::window_event { cmd::pwsh } },
        { pr::write_window(cmd::pwcl), pr::window_event { cmd::pwcl } },
        { pr::write_begin(1, 1, 5, u"Z:\\a"), pr::begin_event { 1, 1, 5, u"Z:\\a" } },
        { pr::write_update(2, 1ULL << 40, 3ULL << 40, pr::update_state::retrying),
          pr::update_event { 2, 1ULL << 40, 3ULL << 40, pr::update_state::retrying } },
        { pr::write_end(3), pr::end_event { 3 } },
        { pr::write_network_fail(4, "timed out"), pr::network_fail_event { 4, "timed out" } },
        { pr::write_network_cancelled(5), pr::network_cancelled_event { 5 } },
        { pr::write_cancel_answer(6, pr::cancel_outcome::runs_to_end),
          pr::cancel_answer_event { 6, pr::cancel_outcome::runs_to_end } },
    };
    // Every record must come back as the same variant; the fields are checked further for the
    // kinds that carry more than a serial, including totals past 32 bits.
    for (const auto& [bytes, record] : service) {
        auto read = pr::read_service_record(bytes);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->index(), record.index());
        if (auto* b = std::get_if<pr::begin_event>(&*read)) {
            EXPECT_EQ(b->name, std::get<pr::begin_event>(record).name);
            EXPECT_EQ(b->total, 5u);
        }
        if (auto* f = std::get_if<pr::network_fail_event>(&*read)) {
            EXPECT_EQ(f->text, "timed out");
        }
        if (auto* a = std::get_if<pr::cancel_answer_event>(&*read)) {
            EXPECT_EQ(a->serial, 6u);
            EXPECT_EQ(a->outcome, pr::cancel_outcome::runs_to_end);
        }
        if (auto* u = std::get_if<pr::update_event>(&*read)) {
            EXPECT_EQ(u->done, 1ULL << 40);
            EXPECT_EQ(u->total, 3ULL << 40);
            EXPECT_EQ(u->state, pr::update_state::retrying);
        }
    }
    // Cancel and reports requests go the other way, from the window to the service, so they are
    // read with read_window_record.
    auto cancel = pr::read_window_record(pr::write_cancel(9));
    ASSERT_TRUE(cancel);
    EXPECT_EQ(std::get<pr::cancel_request>(*cancel).serial, 9u);
    auto reports = pr::read_window_record(pr::write_reports(true));
    ASSERT_TRUE(reports);
    EXPECT_TRUE(std::get<pr::reports_request>(*reports).on);
}

TEST(ProgressRecords, WhatIsNotOneWholeRecordIsRefused)
{
    auto cancel = pr::write_cancel(9);
    auto longer = cancel;
    longer.push_back(0);
    auto wrong_length = cancel;
    wrong_length[0] = 13;
    auto short_one = cancel;
    short_one.resize(10);
    short_one[0] = 10;
    auto reports_two = pr::write_reports(true);
    reports_two[8] = 2;
    // Refused: empty input, stray bytes, a record with a byte too many, a length field that
    // disagrees with the bytes, a cut-short record whose length claims its own short size, a
    // reports flag of 2 instead of what write_reports writes, and a service record offered as a
    // window record.
    const pr::bytes window_inputs[] = { {}, { 1, 2, 3 }, longer, wrong_length, short_one, reports_two,
                                        pr::write_end(1) /* a service record */ };
    for (const auto& bytes : window_inputs)
        EXPECT_FALSE(pr::read_window_record(bytes));

    auto begin = pr::write_begin(1, 1, 5, u"abc");
    // Byte 24 is the name unit count (4+4+4+4+8 bytes precede it), so 200 claims far more units
    // than the record holds.
    begin[24] = 200;  // more name units than the record holds
    auto huge = pr::write_begin(1, 1, 5, u"abc");
    // Byte 27 is the count's top byte, so the claimed length becomes enormous.
    huge[27] = 0x7F;
    EXPECT_FALSE(pr::read_service_record(begin));
    EXPECT_FALSE(pr::read_service_record(huge));
    EXPECT_FALSE(pr::read_service_record(pr::write_cancel(1)));
    EXPECT_FALSE(pr::read_service_record(pr::write_update(1, 2, 3, 3))) << "a state the window does not know";
    EXPECT_FALSE(pr::read_service_record(pr::write_cancel_answer(1, 3))) << "an outcome the window does not know";
    auto old_update = pr::write_update(1, 2, 3, pr::update_state::sending);
    // 20 bytes keep the length, tag, serial and done, but lose the total and state that follow.
    old_update.resize(20);
    old_update[0] = 20;
    EXPECT_FALSE(pr::read_service_record(old_update)) << "an update without its total and state";
}

// Drives for the bridge: connections with the uid that mounted each.
class fake_table final : public drive_table_view {
public:
    // A recursive mutex, so a thread holding hold_table can still call drives_with_owners, which
    // locks again.
    std::unique_lock<std::recursive_mutex> hold_table() const override { return std::unique_lock(lock_); }
    std::vector<owned_drive> drives_with_owners() const override
    {
        std::lock_guard hold(lock_);
        return drives;
    }
    std::vector<owned_drive> drives;

private:
    mutable std::recursive_mutex lock_;
};

class Bridge : public testing::Test {
protected:
    // Drive mine belongs to uid 1000 and theirs to uid 2000; no drive belongs to uid 0. The third
    // argument true asks for a GUI thread, unlike the bridges started with false below.
    void SetUp() override
    {
        table.drives = { { mine, 1000 }, { theirs, 2000 } };
        bridge = std::make_unique<gui_man>();
        bridge->start(table, stop, true);
    }
    // Ends the bridge while the table, stop event and connections it was started with still exist.
    void TearDown() override { bridge.reset(); }

    // Attaches a window of this uid; the test holds the window's end.
    platform::message_pipe attach(uid_t uid)
    {
        auto [service_end, window_end] = platform::message_pipe::pair();
        EXPECT_TRUE(bridge->attach(service_end, uid));
        return std::move(window_end);
    }
    static void send(platform::message_pipe& window, const pr::bytes& record)
    {
        ASSERT_EQ(window.write(record).status, platform::pipe_status::ok);
    }
    // Empty on timeout; a message that does not parse fails the test but is still returned as
    // empty.
    static std::optional<pr::service_record> next(platform::message_pipe& window, int timeout_ms = 5000)
    {
        auto message = testsupport::next_message(window, timeout_ms);
        if (!message) return std::nullopt;
        auto record = pr::read_service_record(*message);
        EXPECT_TRUE(record) << "a record the window can read";
        return record;
    }
    template<class T>
    static T expect(platform::message_pipe& window)
    {
        auto record = next(window);
        EXPECT_TRUE(record && std::holds_alternative<T>(*record)) << "record " << (record ? record->index() : 99);
        return record && std::holds_alternative<T>(*record) ? std::get<T>(*record) : T {};
    }
    // Creating the operation is what the bridge reports as a begin, and destroying it reports the
    // end, so the test ends a transfer by resetting this pointer.
    std::unique_ptr<transfer_op> op(test_connection& c, std::string path, std::uint32_t kind, std::uint64_t total)
    {
        return std::make_unique<transfer_op>(std::move(path), 0, total, kind, *c.get_op_list(),
                                             get_thread_cancel_event(), total);
    }

    // The folder the test connections' drive Z: is found at.
    static std::u16string DriveFolder() { return (global_settings().drive_root() / "Z").u16string(); }

    // The table, connections and bridge live for the whole test; the table maps connections to
    // uids by pointer.
    platform::event stop { true, false };
    fake_table table;
    std::shared_ptr<test_connection> mine = std::make_shared<test_connection>();
    std::shared_ptr<test_connection> theirs = std::make_shared<test_connection>();
    std::unique_ptr<gui_man> bridge;
};

TEST_F(Bridge, WithoutAGuiThreadEveryCallReturnsAtOnce)
{
    // Started without a GUI thread: attach refuses and leaves the pipe with the caller, questions
    // answer no, and reporting calls do nothing, all without waiting.
    gui_man off;
    off.start(table, stop, false);
    EXPECT_FALSE(off.has_gui_thread());
    auto [a, b] = platform::message_pipe::pair();
    EXPECT_FALSE(off.can_attach(0));
    EXPECT_FALSE(off.attach(a, 0));
    EXPECT_TRUE(a.valid()) << "the pipe stays with the caller";
    transfer_op t("/x", 0, 1, op_read, *mine->get_op_list(), get_thread_cancel_event(), 1);
    off.add_transfer(t);
    off.update_transfer(t);
    EXPECT_FALSE(off.ask_error_retry("failed"));
    EXPECT_FALSE(off.ask_cancel_retry());
    off.remove_transfer(t);
    off.show_network_activity_window(0);
}

TEST_F(Bridge, OperationsStartedWhileReportsAreOffAppearWhenTheyTurnOn)
{
    auto window = attach(1000);
    auto early = op(*mine, "/dir/early.bin", op_write, 300);
    early->set_done(120);
    // A window attaches with reports off, so an operation already running sends nothing yet.
    EXPECT_FALSE(next(window, 200)) << "reports are off";

    send(window, pr::write_reports(true));
    // Turning reports on sends a begin for each operation already running, with its serial, kind
    // (2 for a write), total and drive-folder name.
    auto begin = expect<pr::begin_event>(window);
    EXPECT_EQ(begin.serial, early->serial);
    EXPECT_EQ(begin.item_kind, 2u);
    EXPECT_EQ(begin.total, 300u);
    EXPECT_EQ(begin.name, DriveFolder() + u"/dir/early.bin");

    bridge->update_transfer(*early);
    EXPECT_EQ(expect<pr::update_event>(window).done, 120u);
    auto listing = op(*mine, "/dir", op_list, 0);
    auto list_begin = expect<pr::begin_event>(window);
    EXPECT_EQ(list_begin.item_kind, 0u);
    // A listing has kind 0 and shows no total.
    EXPECT_EQ(list_begin.total, 0u) << "only reads and writes carry a total";
    listing.reset();
    EXPECT_EQ(expect<pr::end_event>(window).serial, list_begin.serial);

    // Off again: what is shown ends in one pass; later operations stay unseen.
    send(window, pr::write_reports(false));
    // Turning reports off ends each shown operation at once; the late read and early's own
    // destruction afterwards send nothing more.
    EXPECT_EQ(expect<pr::end_event>(window).serial, early->serial);
    auto late = op(*mine, "/late", op_read, 1);
    late.reset();
    early.reset();
    EXPECT_FALSE(next(window, 200));
}

// What a row shows: the bytes that reached the server out of the file's size, never less than
// before, with the upload's waits and resends named.
TEST_F(Bridge, UpdatesCarryBytesThatNeverGoBackTheGrowingSizeAndTheState)
{
    auto window = attach(1000);
    send(window, pr::write_reports(true));
    // A file uploaded while it is written: its size is not known when the upload begins.
    auto up = op(*mine, "/streamed.bin", op_write, 0);
    EXPECT_EQ(expect<pr::begin_event>(window).total, 0u);
    struct step {
        std::function<void(transfer_op&)> act;
        std::uint64_t done, total;
        std::uint32_t state;
    };
    // Trace: the first restart_attempt is the first send, not a retry. grow_total(9000) after
    // 10000 leaves 10000, since the total only grows. The second restart_attempt sends the body
    // from byte 0 again, so the row says retrying while done stays 4096; set_done(2000) leaves
    // 4096 still retrying, and set_done(5000) passes the old mark, so done becomes 5000 and the
    // state returns to sending.
    const step steps[] = {
        { [](transfer_op& o) { o.restart_attempt(); }, 0, 0, pr::update_state::sending },  // the first send
        { [](transfer_op& o) { o.grow_total(4096); o.set_done(1000); }, 1000, 4096, pr::update_state::sending },
        { [](transfer_op& o) { o.set_done(4096); o.set_waiting(true); }, 4096, 4096, pr::update_state::waiting },
        { [](transfer_op& o) { o.grow_total(10000); o.set_waiting(false); }, 4096, 10000, pr::update_state::sending },
        { [](transfer_op& o) { o.grow_total(9000); }, 4096, 10000, pr::update_state::sending },  // only grows
        // The body goes again from its first byte: the figure stays, the row says why.
        { [](transfer_op& o) { o.restart_attempt(); }, 4096, 10000, pr::update_state::retrying },
        { [](transfer_op& o) { o.set_done(2000); }, 4096, 10000, pr::update_state::retrying },
        { [](transfer_op& o) { o.set_done(5000); }, 5000, 10000, pr::update_state::sending },
        { [](transfer_op& o) { o.set_done(10000); }, 10000, 10000, pr::update_state::sending },
    };
    for (const auto& s : steps) {
        s.act(*up);
        bridge->update_transfer(*up);
        const auto u = expect<pr::update_event>(window);
        EXPECT_EQ(u.serial, up->serial);
        EXPECT_EQ(u.done, s.done);
        EXPECT_EQ(u.total, s.total);
        EXPECT_EQ(u.state, s.state) << "at " << s.done;
    }
}

TEST_F(Bridge, RowsNameTheFileUnderTheDrivesFolderWithSlashes)
{
    // The site's resolver gives names in the drive's own form, folders apart by backslashes.
    ftp::path_resolver resolver;
    // With a resolver set, the begin name still uses forward slashes under the drive folder.
    mine->resolver = &resolver;
    auto window = attach(1000);
    send(window, pr::write_reports(true));
    auto file = op(*mine, "/dir/sub/file.txt", op_write, 10);
    EXPECT_EQ(expect<pr::begin_event>(window).name, DriveFolder() + u"/dir/sub/file.txt");
}

// Each user's window at once: it sees its user's drives' transfers, and cancels those alone; root's
// window is one user's like any other.
TEST_F(Bridge, EachUsersWindowSeesAndCancelsOnlyItsUsersDrives)
{
    auto mine_window = attach(1000);
    auto their_window = attach(2000);
    // Root's window is attached and turned on like the others, but uid 0 owns no drive in the
    // table, so it should get nothing.
    auto root_window = attach(0);
    for (auto* w : { &mine_window, &their_window, &root_window })
        send(*w, pr::write_reports(true));
    auto other = op(*theirs, "/other", op_write, 1);
    auto own = op(*mine, "/own", op_delete, 0);
    // With this flag a cancel can stop the delete; other lacks it, so its cancel answer is
    // runs_to_end.
    own->cancel_ends_transfer = true;
    auto begin = expect<pr::begin_event>(mine_window);
    EXPECT_EQ(begin.serial, own->serial) << "the other user's upload is not shown";
    EXPECT_EQ(begin.item_kind, 3u);
    const auto their_begin = expect<pr::begin_event>(their_window);
    EXPECT_EQ(their_begin.serial, other->serial);
    EXPECT_EQ(their_begin.name, DriveFolder() + u"/other");
    EXPECT_FALSE(next(root_window, 200)) << "root's window shows root's drives";

    struct cancel_case {
        platform::message_pipe* window;
        std::uint32_t serial;
        std::uint32_t outcome;
    };
    // A cancel from another user's window, from root's window, or for an unknown serial (99999) is
    // refused. All refused rows come first, so the check that no transfer was touched runs before
    // the accepted cancels set their flags.
    const cancel_case cases[] = {
        { &mine_window, other->serial, pr::cancel_outcome::refused },
        { &root_window, other->serial, pr::cancel_outcome::refused },
        { &their_window, own->serial, pr::cancel_outcome::refused },
        { &mine_window, 99999, pr::cancel_outcome::refused },
        { &mine_window, own->serial, pr::cancel_outcome::stopping },
        { &their_window, other->serial, pr::cancel_outcome::runs_to_end },  // its layer cannot stop it
    };
    for (const auto& c : cases) {
        send(*c.window, pr::write_cancel(c.serial));
        const auto answer = expect<pr::cancel_answer_event>(*c.window);
        EXPECT_EQ(answer.serial, c.serial);
        EXPECT_EQ(answer.outcome, c.outcome) << "serial " << c.serial;
        if (c.outcome == pr::cancel_outcome::refused) {
            EXPECT_FALSE(own->cancelled.load() || other->cancelled.load()) << "a refused cancel touched a transfer";
        }
    }
    // Both accepted cancels set the cancelled flag, including the one answered runs_to_end.
    EXPECT_TRUE(own->cancelled.load());
    EXPECT_TRUE(other->cancelled.load());
    own.reset();
    other.reset();
    EXPECT_EQ(expect<pr::end_event>(mine_window).serial, begin.serial);
    EXPECT_EQ(expect<pr::end_event>(their_window).serial, their_begin.serial);
    // Ends go only to the window that was shown the begin.
    EXPECT_FALSE(next(root_window, 200));
}

TEST_F(Bridge, NetworkQuestionsAreToldToTheWindowAndAnsweredNo)
{
    auto window = attach(2000);
    auto root_window = attach(0);
    // No transfer exists yet on this thread, so the question answers no and tells no window;
    // otherwise its record would come before the failure read below.
    EXPECT_FALSE(bridge->ask_error_retry("no current transfer")) << "asked outside a transfer";
    auto t = op(*theirs, "/f", op_read, 10);
    EXPECT_FALSE(bridge->ask_error_retry("Connection refused"));
    // Reports were never turned on, yet the failure and cancellation still reach the transfer
    // owner's window.
    auto fail = expect<pr::network_fail_event>(window);
    EXPECT_EQ(fail.serial, t->serial);
    EXPECT_EQ(fail.text, "Connection refused");
    EXPECT_FALSE(bridge->ask_cancel_retry());
    EXPECT_EQ(expect<pr::network_cancelled_event>(window).serial, t->serial);
    EXPECT_FALSE(next(root_window, 200)) << "another user's failures are not told";
}

TEST_F(Bridge, ShowingCreatesTheWindowOnceAndAUsersSecondWindowWaitsItsTurn)
{
    auto window = attach(1000);
    // A second window for uid 1000 is refused while the first is attached.
    EXPECT_FALSE(bridge->can_attach(1000));
    auto [second, unused] = platform::message_pipe::pair();
    EXPECT_FALSE(bridge->attach(second, 1000));
    EXPECT_TRUE(second.valid()) << "the pipe stays with the caller";
    EXPECT_TRUE(bridge->can_attach(2000)) << "another user's window may come";
    auto other = attach(2000);
    bridge->show_network_activity_window(1000);
    bridge->show_network_activity_window(1000);
    // Two show requests give one create and two shows: the window is made only once.
    EXPECT_EQ(expect<pr::window_event>(window).code, cmd::pwcr);
    EXPECT_EQ(expect<pr::window_event>(window).code, cmd::pwsh);
    EXPECT_EQ(expect<pr::window_event>(window).code, cmd::pwsh);
    EXPECT_FALSE(next(other, 200)) << "one user's show request shows that user's window";
    bridge->show_network_activity_window(3000);
    EXPECT_FALSE(next(window, 200)) << "a user without a window shows nothing";

    window.close();  // the window went: another may come
    // The bridge notices the closed pipe on its own time, so the test waits until the place is
    // free again.
    EXPECT_TRUE(testsupport::eventually([&] { return bridge->can_attach(1000); }));
    EXPECT_FALSE(bridge->can_attach(2000));
}

// Windows are bounded: a user who opens many pipes cannot take every place.
TEST_F(Bridge, NoMoreThanTheLimitOfWindowsAttach)
{
    std::vector<platform::message_pipe> windows;
    // Each uid from 1 up to max_windows takes one place, filling them all.
    for (uid_t uid = 1; uid <= gui_man::max_windows; ++uid)
        windows.push_back(attach(uid));
    auto [extra, unused] = platform::message_pipe::pair();
    EXPECT_FALSE(bridge->can_attach(5000));
    EXPECT_FALSE(bridge->attach(extra, 5000));
    windows.front().close();
    // Closing any window frees a place for a new uid.
    EXPECT_TRUE(testsupport::eventually([&] { return bridge->can_attach(5000); }));
}

TEST_F(Bridge, TheWindowMessageShowsHidesAndToggles)
{
    using message = gui_man::window_message;
    auto window = attach(1000);
    auto t = op(*mine, "/f", op_read, 1);
    bridge->post_window_message(message::hide, 1000);
    // Hiding a window that was never shown sends nothing.
    EXPECT_FALSE(next(window, 200)) << "nothing is shown: nothing to hide";

    bridge->post_window_message(message::toggle, 1000);
    // Toggling a window that does not exist yet creates it and then shows it.
    EXPECT_EQ(expect<pr::window_event>(window).code, cmd::pwcr);
    EXPECT_EQ(expect<pr::window_event>(window).code, cmd::pwsh);
    // Shown, the window turns reports on; the bridge has it once the transfer begins there.
    send(window, pr::write_reports(true));
    // Turning reports on sends the begin for t, which was already running.
    EXPECT_EQ(expect<pr::begin_event>(window).serial, t->serial);

    bridge->post_window_message(message::toggle, 1000);
    EXPECT_EQ(expect<pr::window_event>(window).code, cmd::pwcl) << "a shown window toggles to closed";
    send(window, pr::write_reports(false));
    // Turning reports off ends t for this window, though the transfer itself goes on.
    EXPECT_EQ(expect<pr::end_event>(window).serial, t->serial);
    bridge->post_window_message(message::hide, 1000);
    EXPECT_FALSE(next(window, 200)) << "hidden already";

    bridge->post_window_message(message::toggle, 1000);
    EXPECT_EQ(expect<pr::window_event>(window).code, cmd::pwsh) << "the window exists: shown, not made again";
    send(window, pr::write_reports(true));
    // t gets a new begin with the same serial after the earlier end.
    EXPECT_EQ(expect<pr::begin_event>(window).serial, t->serial);
    bridge->post_window_message(message::hide, 1000);
    // Hiding a shown window closes it; show brings it back with pwsh alone.
    EXPECT_EQ(expect<pr::window_event>(window).code, cmd::pwcl);
    bridge->post_window_message(message::show, 1000);
    EXPECT_EQ(expect<pr::window_event>(window).code, cmd::pwsh);
}

TEST_F(Bridge, SameThreadVariantsRunOnTheGuiThreadAsTheQueuedCallsDo)
{
    using ask = gui_man::ask_mode;
    auto window = attach(1000);
    send(window, pr::write_reports(true));
    auto t = op(*mine, "/g", op_write, 50);
    const auto begin = expect<pr::begin_event>(window);
    EXPECT_EQ(begin.serial, t->serial);

    t->set_done(20);
    // run_on_gui_thread returns true once the call has run there, so the update can be read right
    // after.
    ASSERT_TRUE(bridge->run_on_gui_thread([&] { bridge->update_transfer_here(*t); }));
    EXPECT_EQ(expect<pr::update_event>(window).done, 20u);

    bool error_retry = true, cancel_retry = true;
    ASSERT_TRUE(bridge->run_on_gui_thread([&] { error_retry = bridge->ask_here(*t, ask::error, "Connection reset"); }));
    EXPECT_FALSE(error_retry);
    EXPECT_EQ(expect<pr::network_fail_event>(window).text, "Connection reset");
    ASSERT_TRUE(bridge->run_on_gui_thread([&] { cancel_retry = bridge->ask_here(*t, ask::cancel); }));
    EXPECT_FALSE(cancel_retry);
    EXPECT_EQ(expect<pr::network_cancelled_event>(window).serial, t->serial);
    // Another user's transfer is not asked about in this user's window.
    auto other = op(*theirs, "/o", op_read, 1);
    // The answer is not kept; the check is that nothing arrives, which the end read below relies
    // on, since it must be the next record.
    ASSERT_TRUE(bridge->run_on_gui_thread([&] { bridge->ask_here(*other, ask::error, "x"); }));

    // Ended once: a second end, a later update and the transfer's own end send nothing more.
    ASSERT_TRUE(bridge->run_on_gui_thread([&] {
        bridge->end_transfer_here(*t);
        bridge->end_transfer_here(*t);
        bridge->update_transfer_here(*t);
    }));
    EXPECT_EQ(expect<pr::end_event>(window).serial, begin.serial);
    t.reset();
    other.reset();
    EXPECT_FALSE(next(window, 200));

    ASSERT_TRUE(bridge->run_on_gui_thread([&] { bridge->close_thread_windows(); }));
    EXPECT_EQ(expect<pr::window_event>(window).code, cmd::pwcl);

    gui_man off;
    off.start(table, stop, false);
    bool ran = false;
    // Without a GUI thread the call is refused and the function never runs.
    EXPECT_FALSE(off.run_on_gui_thread([&] { ran = true; }));
    EXPECT_FALSE(ran) << "no GUI thread: nothing runs";
}

// A window that reads nothing must not hold up transfers: its link goes when its pipe is full.
TEST_F(Bridge, AWindowThatDoesNotReadIsLetGo)
{
    auto window = attach(1000);
    auto first = op(*mine, "/first", op_read, 1);
    send(window, pr::write_reports(true));
    EXPECT_EQ(expect<pr::begin_event>(window).serial, first->serial) << "reports are on";
    const auto started = std::chrono::steady_clock::now();
    // The window reads nothing more, so its pipe fills; up to 5000 short reads are created and
    // ended until the bridge drops the link and uid 1000 may attach again.
    for (int i = 0; i < 5000 && !bridge->can_attach(1000); ++i)
        op(*mine, "/file" + std::to_string(i), op_read, 1).reset();
    EXPECT_TRUE(testsupport::eventually([&] { return bridge->can_attach(1000); }));
    // The bound shows that a full pipe did not make creating transfers wait long.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// Every operation a window was shown is ended for it, and it is one of its user's, however two
// users' windows turn their reports on and off meanwhile.
TEST_F(Bridge, TransfersOnManyThreadsWhileTwoWindowsTurnReportsOnAndOff)
{
    struct watched {
        platform::message_pipe window;
        // Each window's reader counts begins minus ends per serial; a count left above zero is an
        // operation shown but never ended.
        std::map<std::uint32_t, int> shown;  // serial -> begins minus ends
        std::set<std::uint32_t> serials;     // the operations of its user's drive
    };
    watched windows[2] = { { attach(1000) }, { attach(2000) } };
    std::mutex serials_lock;
    std::atomic<bool> done { false };
    std::vector<std::thread> readers;
    for (auto& w : windows)
        readers.emplace_back([&] {
            // A read times out after 300 ms; the reader stops only on a timeout after done is set,
            // so it drains every record sent before.
            for (;;) {
                auto message = testsupport::next_message(w.window, 300);
                if (!message) {
                    if (done.load()) return;
                    continue;
                }
                auto record = pr::read_service_record(*message);
                if (auto* b = std::get_if<pr::begin_event>(&*record)) ++w.shown[b->serial];
                if (auto* e = std::get_if<pr::end_event>(&*record)) --w.shown[e->serial];
            }
        });
    std::atomic<bool> toggled { false };
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            while (!toggled.load()) {
                // Odd workers use mine (uid 1000, window 0) and even ones use theirs (uid 2000,
                // window 1); the serial is stored under the lock because both threads of a user
                // insert into the same set.
                auto o = op(t % 2 ? *mine : *theirs, "/w", op_write, 8);
                {
                    std::lock_guard hold(serials_lock);
                    windows[t % 2 ? 0 : 1].serials.insert(o->serial);
                }
                bridge->update_transfer(*o);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a transfer takes a while
            }
        });
    for (int i = 0; i < 20; ++i) {
        // i % 2 picks the window and i % 4 < 2 picks on or off: i = 0 turns window 0 on, 1 turns
        // window 1 on, 2 and 3 turn them off, and so on. The last sends (18, 19) turn both off, so
        // every shown operation must have been ended.
        send(windows[i % 2].window, pr::write_reports(i % 4 < 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    toggled = true;
    for (auto& w : workers)
        w.join();
    done = true;
    for (auto& r : readers)
        r.join();
    // Checked after all threads are joined, so each serial seen is already in its set even if its
    // begin was read before the insert.
    for (const auto& w : windows) {
        EXPECT_FALSE(w.shown.empty()) << "some operations were shown";
        for (auto [serial, count] : w.shown) {
            EXPECT_EQ(count, 0) << "operation " << serial;
            EXPECT_TRUE(w.serials.contains(serial)) << "operation " << serial << " is another user's";
        }
    }
}

} // namespace

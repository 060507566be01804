/*
 * Checks the transfer_op records. Each one joins its connection's transfer_op_list for as long as
 * it lives, oldest first and numbered with consecutive serials, and leaves the list when
 * destroyed. Observers installed process-wide see add and begin around a record's creation, and
 * end and remove around its destruction. Cancelling, whether through the record or by serial
 * through the list, sets the record's cancelled flag and the thread cancel event passed to it. A
 * new record clears that event when made, and a cancelled record resets it when destroyed.
 */
#include "service/remote/transfer_op.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "service/remote/thread_cancel.hpp"
#include "service/remote/transfer_observer.hpp"
#include "test_connection.hpp"

namespace {

// Records what the observers see, in order.
struct recording_observers final : igui_man, itransfer_statistics {
    std::vector<std::string> calls;
    // The observers are installed on construction and cleared on destruction, so they do not reach
    // later tests, which expect none installed.
    recording_observers() {
        install_gui_man(this);
        install_transfer_statistics(this);
    }
    ~recording_observers() override {
        install_gui_man(nullptr);
        install_transfer_statistics(nullptr);
    }
    void add_transfer(transfer_op& op) override { calls.push_back("add " + op.path); }
    void update_transfer(transfer_op& op) override { calls.push_back("update " + op.path); }
    void remove_transfer(transfer_op& op) override { calls.push_back("remove " + op.path); }
    bool ask_error_retry(std::string_view) override { return true; }
    bool ask_cancel_retry() override { return true; }
    void on_transfer_begin(transfer_op& op, common_connection&) override { calls.push_back("begin " + op.path); }
    void on_transfer_end(transfer_op& op, common_connection&) override { calls.push_back("end " + op.path); }
};

}  // namespace

TEST(TransferOp, ListsOperationsOldestFirstWithConsecutiveSerials) {
    test_connection conn;
    transfer_op_list& list = *conn.get_op_list();
    EXPECT_EQ(&list.owner(), &conn);
    platform::event& ev = get_thread_cancel_event();
    std::vector<std::string> seen;
    {
        transfer_op a("/a", 0, 10, op_read, list, ev, 10);
        transfer_op b("/b", 5, 0, op_write, list, ev, 0);
        EXPECT_EQ(b.serial, a.serial + 1);
        EXPECT_GE(a.serial, 1u);
        EXPECT_EQ(list.size(), 2u);
        // find_if visits records oldest first and returns the first one the callback accepts;
        // returning false every time just records each path.
        list.find_if([&](transfer_op& op) {
            seen.push_back(op.path);
            return false;
        });
        EXPECT_EQ(list.find_if([&](transfer_op& op) { return op.serial == b.serial; }), &b);
        b.set_done(3);
        EXPECT_EQ(b.done(), 3u);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(list.size(), 0u);
}

TEST(TransferOp, ObserversSeeBeginAndEnd) {
    recording_observers obs;
    test_connection conn;
    {
        transfer_op op("/x", 0, 1, op_list, *conn.get_op_list(), get_thread_cancel_event(), 0);
        current_gui_man().update_transfer(op);
    }
    // Creation gives add then begin, and destruction gives end then remove, with the explicit
    // update in between.
    EXPECT_EQ(obs.calls, (std::vector<std::string>{"add /x", "begin /x", "update /x", "end /x", "remove /x"}));
}

TEST(TransferOp, NoWindowBridgeAnswersNo) {
    // With no window observer installed, both questions answer no.
    EXPECT_FALSE(current_gui_man().ask_error_retry("any"));
    EXPECT_FALSE(current_gui_man().ask_cancel_retry());
}

TEST(TransferOp, CancelSetsTheEventAndACancelledRecordResetsItAtTheEnd) {
    test_connection conn;
    platform::event& ev = get_thread_cancel_event();
    // Set beforehand to show that making the record clears it.
    ev.set();
    {
        transfer_op op("/c", 0, 1, op_read, *conn.get_op_list(), ev, 0);
        EXPECT_FALSE(ev.is_set());  // a new record starts uncancelled
        op.cancel();
        EXPECT_TRUE(ev.is_set());
        EXPECT_TRUE(op.cancelled.load());
    }
    EXPECT_FALSE(ev.is_set());  // the thread's next operation is not cancelled
}

TEST(TransferOp, EachThreadHasItsOwnCancelEvent) {
    platform::event* mine = &get_thread_cancel_event();
    platform::event* other = nullptr;
    std::thread([&] { other = &get_thread_cancel_event(); }).join();
    EXPECT_NE(mine, other);
    EXPECT_EQ(mine, &get_thread_cancel_event());
}

TEST(TransferOp, CancelBySerialReachesOnlyThatOperation) {
    test_connection conn;
    transfer_op_list& list = *conn.get_op_list();
    platform::event& ev = get_thread_cancel_event();
    {
        transfer_op a("/a", 0, 10, op_read, list, ev, 10);
        transfer_op b("/b", 0, 10, op_list, list, ev, 0);
        // An unknown serial matches nothing and leaves the event alone.
        EXPECT_FALSE(list.cancel(b.serial + 1000));
        EXPECT_FALSE(ev.is_set());
        EXPECT_TRUE(list.cancel(b.serial));
        EXPECT_TRUE(b.cancelled.load());
        EXPECT_FALSE(a.cancelled.load());
        EXPECT_TRUE(ev.is_set()) << "the thread's waits end";
    }
    EXPECT_FALSE(ev.is_set()) << "the cancelled record reset the event as it went";
    // With both records gone the list is empty, so no serial is found.
    EXPECT_FALSE(list.cancel(1));
}

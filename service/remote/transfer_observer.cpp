/*
 * Holds the installed progress bridge and statistics in atomic pointers with release stores and
 * acquire loads, so a thread that loads a pointer also sees the object's setup made before it was
 * installed. A static no-window bridge stands in while none is installed and answers every retry
 * question with false.
 */
#include "service/remote/transfer_observer.hpp"

#include <atomic>

namespace {

class no_window_gui_man final : public igui_man {
public:
    void add_transfer(transfer_op&) override {}
    void update_transfer(transfer_op&) override {}
    void remove_transfer(transfer_op&) override {}
    bool ask_error_retry(std::string_view) override { return false; }
    bool ask_cancel_retry() override { return false; }
};

no_window_gui_man no_window;
std::atomic<igui_man*> installed_bridge{nullptr};
std::atomic<itransfer_statistics*> installed_stats{nullptr};

}  // namespace

igui_man& current_gui_man() {
    igui_man* b = installed_bridge.load(std::memory_order_acquire);
    return b ? *b : no_window;
}

void install_gui_man(igui_man* bridge) { installed_bridge.store(bridge, std::memory_order_release); }

itransfer_statistics* transfer_statistics() { return installed_stats.load(std::memory_order_acquire); }

void install_transfer_statistics(itransfer_statistics* stats) {
    installed_stats.store(stats, std::memory_order_release);
}

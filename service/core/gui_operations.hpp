#pragma once
// The progress window's operations, all called on the bridge's GUI thread. Operations are the
// service's transfer records; the window answers both network questions itself.

#include "service/remote/transfer_op.hpp"

#include <cstdint>
#include <string_view>

class gui_operations {
public:
    virtual ~gui_operations() = default;
    // True when a window now exists.
    virtual bool create_progress_window() = 0;
    virtual void destroy_progress_window() = 0;
    virtual void show_progress_window() = 0;
    virtual void begin_operation(const transfer_op& op, std::uint32_t item_kind, std::u16string_view name,
                                 std::uint64_t total) = 0;
    // The bytes that reached the server so far, out of the file's size now, and the state.
    virtual void update_operation(const transfer_op& op, const transfer_figures& figures) = 0;
    virtual void end_operation(const transfer_op& op) = 0;
    // True: try the request again.
    virtual bool on_network_fail(const transfer_op& op, std::string_view message) = 0;
    virtual bool on_network_cancelled(const transfer_op& op) = 0;
};

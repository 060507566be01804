#pragma once
// The plug-in's one export and the three tables it trades with its host. Every entry runs on the
// host's GUI thread. Operation handles are opaque to the plug-in; totals and done counts cross as
// two 32-bit halves.

#include <cstdint>

extern "C" {

struct GuiCallbacks {
    // Cancels the transfer the handle names; the answer is not used.
    bool (*CancelOperation)(void* operation);
    // Progress reports on or off (the window shown or hidden).
    void (*EnableProgressReports)(bool on);
    // True when a window may be shown on the user's display.
    bool (*AttachToInputDesktop)();
    // printf-style line into the host's log.
    void (*WriteLog)(const char* format, ...);
};

struct GuiOperations {
    void* (*CreateProgressWindow)();
    void (*DestroyProgressWindow)(void* ignored);
    void (*ShowProgressWindow)();
    void (*BeginOperation)(void* operation, std::uint32_t item_kind, const char16_t* name, std::uint32_t total_low,
                           std::uint32_t total_high);
    void (*UpdateOperation)(void* operation, std::uint32_t done_low, std::uint32_t done_high);
    void (*EndOperation)(void* operation);
    bool (*OnNetworkFail)(void* operation, const char* message);
    bool (*OnNetworkCancelled)(void* operation);
    // The bytes that reached the server out of the file's size now (it grows while a file is
    // uploaded as it is written), and the transfer's state (qmgui::state_*). A host that knows
    // these calls this instead of UpdateOperation.
    void (*UpdateOperationState)(void* operation, std::uint32_t done_low, std::uint32_t done_high,
                                 std::uint32_t total_low, std::uint32_t total_high, std::uint32_t state);
    // What became of the operation's CancelOperation (qmgui::cancel_*), when the host learns it.
    void (*OnCancelAnswer)(void* operation, std::uint32_t outcome);
};

struct GuiHotKeys {
    std::uint32_t show_key;
    std::uint32_t show_modifiers;
    std::uint32_t hide_key;
    std::uint32_t hide_modifiers;
};

using InitGUIFunction = bool (*)(const GuiCallbacks*, GuiOperations*, GuiHotKeys*);

// Keeps the callbacks, fills the operations and writes the default hot keys (Ctrl+Alt+N for both).
__attribute__((visibility("default"))) bool InitGUI(const GuiCallbacks* callbacks, GuiOperations* operations,
                                                    GuiHotKeys* keys);
}

namespace qmgui {

// Item kinds of BeginOperation: only uploads get a row.
inline constexpr std::uint32_t item_other = 0;
inline constexpr std::uint32_t item_read = 1;
inline constexpr std::uint32_t item_upload = 2;
inline constexpr std::uint32_t item_delete = 3;

// States of UpdateOperationState.
inline constexpr std::uint32_t state_sending = 0;
inline constexpr std::uint32_t state_waiting = 1;
inline constexpr std::uint32_t state_retrying = 2;

// Outcomes of OnCancelAnswer: no such transfer of the user's; being stopped (its end follows); it
// cannot be stopped and goes on to its end.
inline constexpr std::uint32_t cancel_refused = 0;
inline constexpr std::uint32_t cancel_stopping = 1;
inline constexpr std::uint32_t cancel_runs_to_end = 2;

// 'N' with MOD_ALT | MOD_CONTROL.
inline constexpr std::uint32_t default_hot_key = 78;
inline constexpr std::uint32_t default_hot_key_modifiers = 3;

} // namespace qmgui

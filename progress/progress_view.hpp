#pragma once
// What the progress manager needs of its dialog object: the window, its rows (one per upload,
// named by the operation's handle), timer 0 and the failure pop-up. The dialog object lives from
// the first window to the end of the library; its window comes and goes.

#include <string_view>

class IProgressView {
public:
    virtual ~IProgressView() = default;

    // Makes the window anew: placed at the bottom-right of the work area, list columns set, no
    // rows. Null when it cannot be made.
    virtual void* CreateWindow() = 0;
    virtual void DestroyWindow() = 0;
    virtual bool HasWindow() const = 0;
    virtual bool IsWindowVisible() const = 0;
    virtual void ShowWindow() = 0;

    // Rows exist only while the window does; these do nothing without one.
    virtual void InsertRow(void* operation, std::u16string_view name) = 0;
    virtual void SetRowPercent(void* operation, int percent) = 0;
    // The progress cell's text, a format taking the percent ("%d%%").
    virtual void SetRowLabel(void* operation, std::u16string_view label) = 0;
    virtual void DeleteRow(void* operation) = 0;
    // The progress cell's tooltip: how to cancel the row, or what became of its cancel.
    virtual void SetRowNote(void* operation, std::u16string_view note) = 0;

    // Timer 0: when it fires the window hides.
    virtual void StartCloseTimer(int ms) = 0;
    virtual void KillCloseTimer() = 0;

    // The failure pop-up; false when it cannot be made.
    virtual bool ShowFailure(std::u16string_view text) = 0;
    virtual void DestroyNotifier() = 0;
};

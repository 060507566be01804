#pragma once
// The progress window's desktop-wide hot keys. The plug-in names them as virtual-key codes with
// modifier bits (MOD_ALT 1, MOD_CONTROL 2, MOD_SHIFT 4, MOD_WIN 8). When the show and hide keys
// are the same, one key toggles the window. On an X11 display each key is grabbed on the root
// window through Qt's XCB connection; where nothing can be grabbed (Wayland, no display, the key
// held by another program) Grab says why.

#include "progress/qmgui_api.hpp"

#include <QAbstractNativeEventFilter>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hot_key {

enum class action { toggle, show, hide };

struct binding {
    std::uint32_t key = 0;
    std::uint32_t modifiers = 0;
    action what = action::toggle;
};

// One toggling key when show and hide are the same; else the show key and the hide key.
std::vector<binding> bindings_of(const GuiHotKeys& keys);

// The key's name as a user reads it ("Ctrl+Alt+N").
std::string key_text(std::uint32_t key, std::uint32_t modifiers);

class grab;

// Grabs the plug-in's keys and says in the log, in one line, whether they work here and, when
// not, how the window is reached instead.
bool start(grab& g, const GuiHotKeys& keys, const std::function<void(const std::string& line)>& log);

class grab final : public QAbstractNativeEventFilter {
public:
    explicit grab(std::function<void(action)> pressed);
    ~grab() override;
    grab(const grab&) = delete;
    grab& operator=(const grab&) = delete;

    // Grabs every binding; false and why when one cannot be grabbed (then none is held).
    bool take(const std::vector<binding>& bindings, std::string& why);

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

private:
    struct held;
    void release();

    std::function<void(action)> pressed_;
    std::vector<held> held_;
};

} // namespace hot_key

/*
 * Turns the plug-in's virtual-key codes and modifier bits into X key symbols and modifier masks,
 * and grabs each key on the first screen's root window through Qt's XCB connection. Each binding
 * is grabbed four times, once per Caps Lock and Num Lock combination, and every grab is recorded
 * in held_. Once all grabs succeed the grab object installs itself as a native event filter. It
 * then matches each key press against held_ and calls pressed_ with that binding's action. release
 * undoes the grabs and removes the filter, and take calls it both first and on any failure.
 */
#include "progress/hot_key.hpp"

#include <QGuiApplication>
#include <qguiapplication_platform.h>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>
#include <memory>

namespace hot_key {
namespace {

// The plug-in's modifier bits.
constexpr std::uint32_t mod_alt = 1, mod_control = 2, mod_shift = 4, mod_win = 8;

// Caps Lock and Num Lock are left out of the match: the key is grabbed with each of their states.
constexpr std::uint16_t ignored_states[] = { 0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2 };
// Only these bits take part in matching a press: Shift, Control, Mod1 (Alt) and Mod4 (Super).
constexpr std::uint16_t matched_state_bits = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

std::uint16_t x_modifiers(std::uint32_t modifiers)
{
    std::uint16_t mask = 0;
    // For example, modifiers 3 (Alt and Control) become MOD_MASK_1 | CONTROL.
    if (modifiers & mod_alt) mask |= XCB_MOD_MASK_1;
    if (modifiers & mod_control) mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & mod_shift) mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & mod_win) mask |= XCB_MOD_MASK_4;
    return mask;
}

// The X key symbol of a virtual-key code: letters (as lower case) and digits; 0 for others.
xcb_keysym_t key_symbol(std::uint32_t key)
{
    // 'N' (78) becomes 'n'. Other key codes, such as 112, get no symbol.
    if (key >= 'A' && key <= 'Z') return key - 'A' + 'a';
    if (key >= '0' && key <= '9') return key;
    return 0;
}

} // namespace

struct grab::held {
    xcb_connection_t* connection;
    xcb_window_t root;
    xcb_keycode_t code;
    std::uint16_t state;
    action what;
};

std::vector<binding> bindings_of(const GuiHotKeys& keys)
{
    // A pair that differs only in its modifiers still yields two bindings.
    if (keys.show_key == keys.hide_key && keys.show_modifiers == keys.hide_modifiers)
        return { { keys.show_key, keys.show_modifiers, action::toggle } };
    return { { keys.show_key, keys.show_modifiers, action::show }, { keys.hide_key, keys.hide_modifiers, action::hide } };
}

std::string key_text(std::uint32_t key, std::uint32_t modifiers)
{
    std::string text;
    if (modifiers & mod_control) text += "Ctrl+";
    if (modifiers & mod_alt) text += "Alt+";
    if (modifiers & mod_shift) text += "Shift+";
    if (modifiers & mod_win) text += "Super+";
    // Printing needs only the key value, because key_symbol accepts only 'A'–'Z' and '0'–'9'. Key
    // 'N' with modifiers 3 gives "Ctrl+Alt+N", and key 112 gives "key 112".
    if (key_symbol(key) != 0)
        text += static_cast<char>(key);
    else
        text += "key " + std::to_string(key);
    return text;
}

bool start(grab& g, const GuiHotKeys& keys, const std::function<void(const std::string& line)>& log)
{
    const auto bindings = bindings_of(keys);
    std::string names;
    for (const binding& b : bindings)
        names += (names.empty() ? "" : " and ") + key_text(b.key, b.modifiers);
    std::string why;
    if (g.take(bindings, why)) {
        log("the hot key " + names + " shows and hides the window");
        return true;
    }
    log("the hot key " + names + " cannot be used here: " + why + "; starting qmprogress again shows the window");
    return false;
}

grab::grab(std::function<void(action)> pressed) : pressed_(std::move(pressed)) { }

grab::~grab() { release(); }

bool grab::take(const std::vector<binding>& bindings, std::string& why)
{
    // Drops earlier grabs, so calling take again replaces them rather than adding to them.
    release();
    // Only Qt's X11 interface provides an XCB connection; on other platforms it is null and the
    // platform name goes into why.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) {
        why = "the display is not an X11 display (" + (qGuiApp ? QGuiApplication::platformName().toStdString()
                                                                : std::string("no application")) + ")";
        return false;
    }
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const xcb_screen_iterator_t screen = xcb_setup_roots_iterator(setup);
    if (!screen.rem) {
        why = "the X11 display has no screen";
        return false;
    }
    const xcb_window_t root = screen.data->root;
    // If allocation fails, symbols is null, and each binding then ends up reporting "has no key".
    const std::unique_ptr<xcb_key_symbols_t, void (*)(xcb_key_symbols_t*)> symbols(xcb_key_symbols_alloc(connection),
                                                                                  xcb_key_symbols_free);
    for (const binding& b : bindings) {
        const xcb_keysym_t symbol = key_symbol(b.key);
        // The keycode list is allocated with malloc, ends in XCB_NO_SYMBOL and is freed with
        // std::free; only its first code is grabbed.
        const std::unique_ptr<xcb_keycode_t, void (*)(void*)> codes(
            symbol && symbols ? xcb_key_symbols_get_keycode(symbols.get(), symbol) : nullptr, std::free);
        if (!codes || codes.get()[0] == XCB_NO_SYMBOL) {
            why = key_text(b.key, b.modifiers) + " has no key on this keyboard";
            release();
            return false;
        }
        const xcb_keycode_t code = codes.get()[0];
        for (std::uint16_t extra : ignored_states) {
            const std::uint16_t state = x_modifiers(b.modifiers) | extra;
            // A checked request followed by xcb_request_check waits for the server's reply, so a
            // grab already held by another client fails here.
            xcb_generic_error_t* error = xcb_request_check(
                connection, xcb_grab_key_checked(connection, 1, root, state, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
            if (error) {
                std::free(error);
                why = key_text(b.key, b.modifiers) + " is held by another program";
                // Undoes the grabs already made for earlier bindings and states, so a failure
                // leaves nothing held.
                release();
                return false;
            }
            // Four entries per binding: two bindings leave eight.
            held_.push_back({ connection, root, code, state, b.what });
        }
    }
    // The filter is installed only after every grab has succeeded.
    QCoreApplication::instance()->installNativeEventFilter(this);
    return true;
}

void grab::release()
{
    // With nothing held the filter was never installed, so there is nothing to undo.
    if (held_.empty()) return;
    // The application object may already be gone when the destructor runs.
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
    xcb_connection_t* connection = held_.front().connection;
    for (const held& h : held_)
        xcb_ungrab_key(connection, h.code, h.root, h.state);
    // xcb_ungrab_key only queues the request; the flush sends it now.
    xcb_flush(connection);
    held_.clear();
}

bool grab::nativeEventFilter(const QByteArray& type, void* message, qintptr*)
{
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // Masking with 0x7f clears the bit the server sets on events delivered through SendEvent.
    if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
    const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
    for (const held& h : held_)
        if (press->detail == h.code && press->root == h.root
            && (press->state & matched_state_bits) == (h.state & matched_state_bits)) {
            pressed_(h.what);
            // Returning true keeps Qt from handling the press any further.
            return true;
        }
    return false;
}

} // namespace hot_key

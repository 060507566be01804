// The progress window's hot keys: which keys a key table asks for, and, on a real X server (Xvfb),
// the grab, a synthetic press through the XTEST extension (xdotool), a key another program holds,
// and a display with nothing to grab (offscreen), each saying so once in the log.

#include "progress/hot_key.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>

#include <QApplication>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using hot_key::action;
using namespace std::chrono_literals;

constexpr GuiHotKeys defaults { 78, 3, 78, 3 };

// Serves Qt's events until done holds; false after ten seconds.
bool serve_until(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Runs a program to its end (at most ten seconds) while serving Qt's events; its output file.
bool run(const std::vector<std::string>& argv, const std::string& output)
{
    testsupport::child_process child(argv, output);
    return serve_until([&] { return !child.running(); });
}

TEST(HotKeyBindings, OneKeyTogglesWhenShowAndHideAreTheSame)
{
    struct Case {
        GuiHotKeys keys;
        std::vector<std::pair<std::uint32_t, action>> expected;
    };
    const Case cases[] = {
        { defaults, { { 78, action::toggle } } },
        { { 78, 3, 77, 3 }, { { 78, action::show }, { 77, action::hide } } },
        { { 78, 3, 78, 2 }, { { 78, action::show }, { 78, action::hide } } },
    };
    for (const Case& c : cases) {
        const auto bindings = hot_key::bindings_of(c.keys);
        ASSERT_EQ(bindings.size(), c.expected.size());
        for (std::size_t i = 0; i < bindings.size(); ++i) {
            EXPECT_EQ(bindings[i].key, c.expected[i].first);
            EXPECT_EQ(bindings[i].what, c.expected[i].second);
        }
    }
    EXPECT_EQ(hot_key::key_text(78, 3), "Ctrl+Alt+N");
    EXPECT_EQ(hot_key::key_text('1', 4 | 8), "Shift+Super+1");
    EXPECT_EQ(hot_key::key_text(0x70, 2), "Ctrl+key 112");
}

class HotKeyOnX11 : public testing::Test {
protected:
    static void Press(const char* keys)
    {
        ASSERT_EQ(testsupport::run_on_display(std::getenv("DISPLAY"), { "/usr/bin/xdotool", "key", keys }), 0) << keys;
    }

    std::vector<action> pressed_;
    std::vector<std::string> log_;
    hot_key::grab grab_ { [this](action what) { pressed_.push_back(what); } };
};

TEST_F(HotKeyOnX11, TheDefaultKeyTogglesOnASyntheticPress)
{
    ASSERT_TRUE(hot_key::start(grab_, defaults, [this](const std::string& line) { log_.push_back(line); }));
    EXPECT_EQ(log_, std::vector<std::string> { "the hot key Ctrl+Alt+N shows and hides the window" });
    Press("ctrl+alt+n");
    ASSERT_TRUE(serve_until([&] { return pressed_.size() == 1; }));
    // Other keys and other modifiers pass; Caps Lock does not hide the key. Events arrive in
    // order, so the last press shows that the ones before it ran nothing.
    Press("ctrl+n");
    Press("ctrl+alt+m");
    Press("Caps_Lock");
    Press("ctrl+alt+n");
    Press("Caps_Lock");
    Press("ctrl+alt+n");
    ASSERT_TRUE(serve_until([&] { return pressed_.size() >= 3; }));
    EXPECT_EQ(pressed_, std::vector<action>(3, action::toggle));
}

TEST_F(HotKeyOnX11, SeparateShowAndHideKeys)
{
    ASSERT_TRUE(hot_key::start(grab_, { 78, 3, 77, 3 }, [this](const std::string& line) { log_.push_back(line); }));
    EXPECT_EQ(log_, std::vector<std::string> { "the hot key Ctrl+Alt+N and Ctrl+Alt+M shows and hides the window" });
    Press("ctrl+alt+m");
    Press("ctrl+alt+n");
    ASSERT_TRUE(serve_until([&] { return pressed_.size() >= 2; }));
    EXPECT_EQ(pressed_, (std::vector<action> { action::hide, action::show }));
}

TEST_F(HotKeyOnX11, AKeyAnotherProgramHoldsIsReportedOnceAndNothingIsHeld)
{
    // Another client of the same server grabs Ctrl+Alt+N first.
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(other), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(other);
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, 'n');
    ASSERT_TRUE(codes);
    xcb_generic_error_t* error = xcb_request_check(
        other, xcb_grab_key_checked(other, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1, codes[0], XCB_GRAB_MODE_ASYNC,
                                    XCB_GRAB_MODE_ASYNC));
    EXPECT_EQ(error, nullptr);
    std::free(codes);
    xcb_key_symbols_free(symbols);

    EXPECT_FALSE(hot_key::start(grab_, defaults, [this](const std::string& line) { log_.push_back(line); }));
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0], "the hot key Ctrl+Alt+N cannot be used here: Ctrl+Alt+N is held by another program; "
                       "starting qmprogress again shows the window");
    xcb_disconnect(other);

    // The grabs made before the refused one were let go: a press now reaches nobody, and a
    // second grab takes the key.
    log_.clear();
    EXPECT_TRUE(hot_key::start(grab_, defaults, [this](const std::string& line) { log_.push_back(line); }));
    Press("ctrl+alt+n");
    ASSERT_TRUE(serve_until([&] { return pressed_.size() == 1; }));
}

TEST(HotKeyElsewhere, WithoutAnX11DisplayTheLogSaysSoOnce)
{
    testsupport::temp_folder folder("qm-hot-key");
    const std::string output = (folder.path / "probe.log").string();
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    ASSERT_TRUE(run({ self, "--offscreen-probe" }, output));
    std::ifstream in(output);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("log: ", 0) == 0) lines.push_back(line);
    EXPECT_EQ(lines, std::vector<std::string> { "log: the hot key Ctrl+Alt+N cannot be used here: the display is not an "
                                                "X11 display (offscreen); starting qmprogress again shows the window" });
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--offscreen-probe") {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        QGuiApplication app(argc, argv);
        hot_key::grab grab([](action) { });
        hot_key::start(grab, defaults, [](const std::string& line) { std::printf("log: %s\n", line.c_str()); });
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    std::unique_ptr<testsupport::xvfb> server;
    try {
        server = std::make_unique<testsupport::xvfb>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    ::setenv("DISPLAY", server->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

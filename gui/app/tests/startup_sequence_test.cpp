/*
 * Runs RunStartup on a fake_service root with a Recorder whose hooks log each call as a line such
 * as "debug …", "box …", "error …" or "pack …", so the tests can compare the exact order of calls.
 * Hooks(true) uses the real client-library start-up; otherwise a counter returns startupResult.
 */
#include "api/qmapi.h"
#include "gui/app/startup_sequence.hpp"
#include "tests/support/fake_service.hpp"

#include "platform/codepage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records what the window side was asked to do, in order.
struct Recorder {
    // One line per hook call; the message-box line starts with "error" or "box" depending on its
    // icon.
    std::vector<std::string> calls;
    // What the pack loader reports.
    bool packLoads = true;
    // What the counting client start-up returns.
    int startupResult = 0;
    // How many times the counting client start-up ran.
    int startups = 0;

    StartupHooks Hooks(bool realClientLibrary = false)
    {
        StartupHooks h;
        h.debugLine = [this](std::string_view line) { calls.push_back("debug " + std::string(line)); };
        h.messageBox = [this](std::u16string_view text, bool error) {
            calls.push_back(std::string(error ? "error " : "box ") + platform::utf16_to_utf8(text));
        };
        h.loadLanguagePack = [this](std::string_view pack) {
            calls.push_back("pack " + std::string(pack));
            return packLoads;
        };
        if (realClientLibrary)
            h.clientStartup = ClientLibraryStartup;
        else
            h.clientStartup = [this] {
                ++startups;
                return startupResult;
            };
        return h;
    }
};

const std::string_view plain[] = {"quillmap"};
const std::string_view tray[] = {"quillmap", "-tray"};

} // namespace

TEST(StartupSequence, ReachesTheMainWindowWithTheEnglishPack)
{
    fake_service service; // its own QUILLMAP_ROOT, a running service on the pipe
    Recorder r;
    // "-tray" hides the main window, and a successful start shows no message box.
    StartupOutcome out = RunStartup(tray, r.Hooks(true), service.root());
    EXPECT_TRUE(out.instance);
    EXPECT_FALSE(out.showMainWindow);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"debug App Start : Quillmap", "pack lang_eng.rcc"}));
    // Shutting down the client library succeeds only because it was started.
    EXPECT_EQ(QuillmapShutdown(), 0); // the client library was started
}

TEST(StartupSequence, SecondInstanceEndsBeforeAnythingElse)
{
    fake_service service;
    Recorder first, second;
    // The first outcome is kept alive so that its lock stays held.
    StartupOutcome running = RunStartup(plain, first.Hooks(), service.root());
    ASSERT_TRUE(running.instance);
    StartupOutcome out = RunStartup(plain, second.Hooks(), service.root());
    EXPECT_FALSE(out.instance);
    EXPECT_EQ(second.calls, (std::vector<std::string>{"debug App Start : Quillmap",
                                                      "box There is another instance of Quillmap running"}));
    // A second instance never reaches the client start-up.
    EXPECT_EQ(second.startups, 0);
}

TEST(StartupSequence, MissingLanguagePackEndsWithMinusOne)
{
    fake_service service;
    Recorder r;
    r.packLoads = false;
    StartupOutcome out = RunStartup(plain, r.Hooks(), service.root());
    EXPECT_FALSE(out.instance);
    EXPECT_EQ(out.exitCode, -1);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"debug App Start : Quillmap", "pack lang_eng.rcc",
                                                 "box Error loading lang_eng.rcc",
                                                 "debug Resource Init Fail : Quillmap", "box Resource Init Fail."}));
    EXPECT_EQ(r.startups, 0);
    // The lock went with the failed start: the next start gets it.
    Recorder again;
    // The failed start kept no lock, so the next start gets it.
    EXPECT_TRUE(RunStartup(plain, again.Hooks(), service.root()).instance);
}

TEST(StartupSequence, ClientLibraryFailureShowsItsText)
{
    fake_service service(false, false); // no service installed
    Recorder r;
    StartupOutcome out = RunStartup(plain, r.Hooks(true), service.root());
    EXPECT_FALSE(out.instance);
    // The start up message, the pack, then one error box.
    ASSERT_EQ(r.calls.size(), 3u);
    // The code's own text, followed by the code.
    EXPECT_EQ(r.calls[2], "error Quillmap service is not found. Please reinstall Quillmap.\n(Error code: -15)");

    Recorder minusOne;
    minusOne.startupResult = -1;
    RunStartup(plain, minusOne.Hooks(), service.root());
    // -1 has its own text and no code line.
    EXPECT_EQ(minusOne.calls.back(), "error Error initializing Quillmap. Please try again. If the problem persists "
                                     "please reinstall Quillmap.");
}

TEST(StartupSequence, PackFollowsTheLanguage)
{
    EXPECT_EQ(LanguagePackFile(1), "lang_kor.rcc");
    EXPECT_EQ(LanguagePackFile(0), "lang_eng.rcc");
    EXPECT_EQ(LanguagePackFile(2), "lang_eng.rcc");
}

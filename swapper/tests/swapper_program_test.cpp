// The swapper program as the updater runs it: a real service under the service manager, a GUI
// program holding the pipe, a signed update in a temporary folder.

#include "swapper/tests/swap_fixture.hpp"

#include "platform/paths.hpp"
#include "platform/registry.hpp"
#include "update/gui_pipe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace swapper {
namespace {

using namespace swapper::test;
using ::testing::HasSubstr;
using platform::service_state;

// This uid owns the update folder, and hold_pipe runs the GUI under it.
constexpr uid_t nobody = 65534;
// Appended to the new service program so that its bytes differ from the installed copy, while the
// program still runs.
const std::string service_trailer = "\nqmsvc v2\n"; // bytes after the program's end do not change how it runs

class SwapperProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipped rather than failed without root, before any folder or service is set up.
        if (::geteuid() != 0) GTEST_SKIP() << "the swapper controls the service and changes users: needs root";
        for (const auto& dir : { install, update, shared }) fs::create_directories(dir);
        // World-writable so that the GUI, running as nobody, can create its ready and marker files
        // here.
        fs::permissions(shared, fs::perms::all);
        // Read and execute for others lets nobody reach the install folder and run the fake GUI
        // from it.
        fs::permissions(root.path() / "opt", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                            | fs::perms::others_read | fs::perms::others_exec);
        // The update folder's owner is the user the GUI is relaunched as, which the marker checks
        // confirm.
        ASSERT_EQ(::chown(update.c_str(), nobody, nobody), 0);
        fs::copy_file(QM_FAKE_GUI, install / "quillmap");
        fs::copy_file(QM_FAKE_SERVICE, install / "qmsvc");
        write_file(install / "lang_eng.rcc", "old language");
        // The service runs from the install folder's copy, so a swap with flag "1" must stop it to
        // replace that file.
        service.emplace(install / "qmsvc");
        service->start();
        // Configures the public half of `key`, which make_update signs with; NoSigningKeyNoUpdate
        // removes it again.
        set_configured_key(key.public_hex());
    }

    // Holds the swapper's pipe in the update folder as the GUI's updater does, as the user nobody (who
    // owns that folder), for `ms` milliseconds.
    pid_t hold_pipe(int ms)
    {
        const fs::path ready = shared / "ready";
        ::setenv("DISPLAY", ":77", 1); // the GUI's desktop session, which the swapper does not have
        // setpriv sets the uid and gid to 65534 and clears the extra groups before running the
        // installed fake GUI. DISPLAY is set around this start only, so the swapper can take the
        // session from nowhere but the GUI.
        pid_t pid = start_program("/usr/bin/setpriv", { "--reuid=65534", "--regid=65534", "--clear-groups",
                                                        (install / "quillmap").string(), "hold",
                                                        update::gui_pipe_path(update).string(), std::to_string(ms),
                                                        ready.string() });
        ::unsetenv("DISPLAY");
        // The ready file appears only once the GUI holds the pipe, so the swapper cannot find the
        // folder without it.
        EXPECT_TRUE(wait_for_file(ready));
        return pid;
    }

    int swapper(const std::vector<std::string>& args)
    {
        // The relaunched fake GUI reads the marker path from its environment and writes its uid
        // and display there.
        return run_program(QM_SWAPPER, args, &err, { "QM_FAKE_GUI_MARKER=" + marker.string() });
    }

    // A new GUI program, a new service program, a packed language file and a new swapper.
    void make_update()
    {
        // The new GUI has the same bytes as the installed one, while the service gets the trailer
        // so the two can be told apart.
        const std::string gui = read_file(QM_FAKE_GUI), svc = read_file(QM_FAKE_SERVICE) + service_trailer;
        const std::string lang = sample_bytes(600000, 9);
        write_file(update / "quillmap", gui, 0600);
        write_file(update / "qmsvc", svc, 0600);
        // The list gives the unpacked bytes, so the installed file is checked after unpacking.
        write_file(update / "lang_eng.rcc.bz2", bz2_compress(lang), 0600);
        write_file(update / "qmswapper", "#!/bin/sh\n", 0700);
        write_signed_list(update, { { "quillmap", gui }, { "qmsvc", svc }, { "lang_eng.rcc", lang }, { "qmswapper", "#!/bin/sh\n" } },
                          key);
    }

    // The log lies under the temporary root, like every system path the fixture redirects.
    std::string log() const { return read_file(root.path() / "var/log/qmswapper.log"); }

    temp_root root;
    signing_key key;
    fs::path install = root.path() / "opt" / "quillmap";
    fs::path update = root.path() / "tmp" / "qmudp4711_42";
    fs::path shared = root.path() / "shared";
    fs::path marker = shared / "relaunched";
    std::optional<installed_service> service;
    std::string err;
};

TEST_F(SwapperProgram, SwapsWithTheServiceStopped)
{
    make_update();
    // Kept so the restart can be shown by a changed pid.
    const pid_t old_service = service->status().pid;
    // The 300 ms hold makes the swapper wait for the GUI's exit before it touches anything.
    pid_t gui = hold_pipe(300);

    // The arguments are the update folder, the install folder and the flag "1", which stops the
    // service around the swap.
    EXPECT_EQ(swapper({ "_swap_", update.string(), install.string(), "1" }), 0) << err;
    EXPECT_EQ(wait_program(gui), 0);
    EXPECT_EQ(err, "");

    // A successful swap deletes the update folder.
    EXPECT_FALSE(fs::exists(update));
    EXPECT_EQ(read_file(install / "quillmap"), read_file(QM_FAKE_GUI));
    EXPECT_EQ(read_file(install / "qmsvc"), read_file(QM_FAKE_SERVICE) + service_trailer);
    EXPECT_EQ(read_file(install / "lang_eng.rcc"), sample_bytes(600000, 9));
    EXPECT_EQ(read_file(install / "qmswapper"), "#!/bin/sh\n");
    EXPECT_FALSE(fs::exists(install / "update.ini"));

    // The service was stopped and runs again from the new program file.
    ASSERT_TRUE(service->wait_for(service_state::running));
    const pid_t new_service = service->status().pid;
    // A new pid and an exe link to install/qmsvc show the service was restarted from the replaced
    // file.
    EXPECT_NE(new_service, old_service);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(new_service) + "/exe"), install / "qmsvc");

    // The GUI came back as the user who ran it, not as root, in that user's desktop session.
    ASSERT_TRUE(wait_for_file(marker));
    // The uid is the one hold_pipe ran the GUI as, and ":77" is the DISPLAY only that GUI had.
    EXPECT_EQ(read_file(marker), "65534 :77\n");
}

TEST_F(SwapperProgram, FlagZeroLeavesTheServiceRunning)
{
    const std::string lang = sample_bytes(1000, 5);
    write_file(update / "lang_eng.rcc", lang);
    write_signed_list(update, { { "lang_eng.rcc", lang } }, key);
    const pid_t running = service->status().pid;

    EXPECT_EQ(swapper({ "_swap_", update.string(), install.string(), "0" }), 0) << err;
    EXPECT_EQ(read_file(install / "lang_eng.rcc"), lang);
    EXPECT_EQ(service->status().pid, running) << "never stopped";
    EXPECT_EQ(service->status().state, service_state::running);
    ASSERT_TRUE(wait_for_file(marker)) << "relaunched as the update folder's owner";
    // No GUI held the pipe, so no session exists: the marker shows "-" where the display would be.
    EXPECT_EQ(read_file(marker), "65534 -\n");
}

TEST_F(SwapperProgram, AnUncheckedUpdateIsNotInstalled)
{
    make_update();
    // Written after signing, so its digest no longer matches the list.
    write_file(update / "quillmap", "#!/bin/sh\nrm -rf /\n", 0755); // not what was signed
    const auto before = snapshot(install);
    const pid_t running = service->status().pid;

    // Exit code 1 reports the failure after the checks have refused the update.
    EXPECT_EQ(swapper({ "_swap_", update.string(), install.string(), "1" }), 1);
    EXPECT_THAT(err, HasSubstr("Quillmap update: Error while updating: file operation failed.\n\n"));
    EXPECT_THAT(err, HasSubstr("do not match the signed update list"));
    EXPECT_THAT(log(), HasSubstr("do not match the signed update list"));
    EXPECT_EQ(snapshot(install), before);
    // The update folder is deleted even on failure.
    EXPECT_FALSE(fs::exists(update)) << "a failed update is downloaded again";
    // The same pid shows the checks run before the service is stopped.
    EXPECT_EQ(service->status().pid, running) << "the service was not stopped for an update that cannot go in";
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SwapperProgram, ABusyGuiProgramFailsTheSwapAndTheServiceRunsAgain)
{
    make_update();
    const auto before = snapshot(install);
    // The GUI still runs, its pipe elsewhere: its program file stays busy.
    pid_t gui = start_program(install / "quillmap",
                              { "hold", (shared / "elsewhere.pipe").string(), "4000", (shared / "ready").string() });
    ASSERT_TRUE(wait_for_file(shared / "ready"));

    EXPECT_EQ(swapper({ "_swap_", update.string(), install.string(), "1" }), 1);
    EXPECT_THAT(err, HasSubstr("Unable to open \"" + (install / "quillmap").string() + "\" file for writing\n"));
    EXPECT_EQ(snapshot(install), before);
    // After the failed replace, the service is started again from the unchanged install.
    EXPECT_TRUE(service->wait_for(service_state::running)) << "the old install's service runs again";
    ::kill(gui, SIGKILL);
    wait_program(gui);
}

TEST_F(SwapperProgram, StopCommand)
{
    // "stop" only stops the service and reports success on standard error.
    EXPECT_EQ(swapper({ "stop" }), 0);
    EXPECT_EQ(err, "Quillmap update: All ok\n");
    EXPECT_EQ(service->status().state, service_state::stopped);
}

TEST_F(SwapperProgram, NothingToDo)
{
    make_update();
    const auto install_before = snapshot(install), update_before = snapshot(update);
    // An empty argument list, "swap", and "_swap_" without its flag all exit 0 silently and change
    // nothing.
    for (const auto& args : std::vector<std::vector<std::string>> {
             {}, { "swap" }, { "_swap_", update.string(), install.string() } }) {
        EXPECT_EQ(swapper(args), 0);
        EXPECT_EQ(err, "");
    }
    EXPECT_EQ(snapshot(install), install_before);
    EXPECT_EQ(snapshot(update), update_before);
}

TEST_F(SwapperProgram, FoldersThatAreNotTheUpdatesAreLeftAlone)
{
    make_update();
    const fs::path other = root.path() / "home";
    fs::create_directories(other / "qmudp_lookalike");
    write_file(other / "precious", "keep");
    fs::create_symlink(update, root.path() / "qmudp_link");
    const auto update_before = snapshot(update), install_before = snapshot(install);
    struct row {
        fs::path update, install;
        const char* message;
    };
    // Every row must fail before any file is touched; the messages tell an update-folder refusal
    // from an install-folder one.
    const row rows[] = {
        { other, install, "Refusing update folder" },                        // not named as the updater names it
        { "qmudp4711_42", install, "Refusing update folder" },                // relative
        { root.path() / "qmudp_link", install, "Refusing update folder" },   // a link
        { update, other, "Refusing install folder" },                         // not this installation's folder
        { install / "qmudp_inside", install, "Refusing update folder" },     // inside the install folder
    };
    // Created after the snapshot and removed before the comparison, so it does not show as a
    // change.
    fs::create_directories(install / "qmudp_inside");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.update.string() + " " + r.install.string());
        EXPECT_EQ(swapper({ "_swap_", r.update.string(), r.install.string(), "1" }), 1);
        EXPECT_THAT(err, HasSubstr(r.message));
    }
    fs::remove(install / "qmudp_inside");
    EXPECT_EQ(read_file(other / "precious"), "keep");
    EXPECT_EQ(snapshot(update), update_before);
    EXPECT_EQ(snapshot(install), install_before);
    EXPECT_EQ(service->status().state, service_state::running);
}

TEST_F(SwapperProgram, NoSigningKeyNoUpdate)
{
    make_update();
    // Removing UpdatePublicKey leaves the swapper with no key to check the signed list.
    auto key = platform::registry_key::open(platform::registry_hive::local_machine, "SOFTWARE\\Tessaline Inc\\Quillmap");
    ASSERT_TRUE(key && key->remove_value("UpdatePublicKey"));
    const auto before = snapshot(install);
    EXPECT_EQ(swapper({ "_swap_", update.string(), install.string(), "1" }), 1);
    EXPECT_THAT(err, HasSubstr("No update signing key is set"));
    // Without a key nothing is installed.
    EXPECT_EQ(snapshot(install), before);
}

} // namespace
} // namespace swapper

// Scripts driving drives end to end: qmcall calls Quillmap.Service by name; the object, registered
// in the service's registry, loads the client library, which talks to the real service program
// (started through the service manager) that mounts an Apache mod_dav site through the real driver.

#include "tests/support/service_drives.hpp"

#include <fcntl.h>

namespace {

using namespace testsupport;

// status stays -1 when the spawn fails or the child does not exit normally.
struct qmcall_run {
    int status = -1;
    std::string output; // standard output and error together
};

class QmcallDrive : public service_drive_test {
protected:
    void SetUp() override
    {
        service_drive_test::SetUp();
        // Skips registering when the base SetUp skipped the test or hit a fatal failure, because
        // an ASSERT inside it only returns from that function.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(qmcall({ "--register", QM_QMCOM }).status, 0);
    }

    qmcall_run qmcall(const std::vector<std::string>& args)
    {
        // Each run gets its own numbered log under root_, so the output of earlier runs survives;
        // the counter is shared with script().
        const fs::path log = root_ / ("qmcall-" + std::to_string(++runs_) + ".out");
        std::vector<std::string> words { QM_QMCALL };
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // argv points into the strings held by words, so words has to outlive the spawn; the
        // trailing null ends the list.
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        // The child's standard output is opened onto the log, truncated, and standard error is
        // duplicated onto it, so output holds both streams in the order they were written.
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid;
        qmcall_run run;
        const int rc = ::posix_spawn(&pid, QM_QMCALL, &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        // When the spawn fails, nothing is waited for, and the run comes back with status -1 and
        // empty output.
        if (rc != 0) return run;
        int st = 0;
        ::waitpid(pid, &st, 0);
        // A child ended by a signal also reports -1.
        run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        // The log is read only after waitpid, so it holds everything the child wrote.
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        run.output = text.str();
        return run;
    }

    qmcall_run script(const std::string& text)
    {
        const fs::path file = root_ / ("script-" + std::to_string(++runs_));
        // The temporary stream is flushed and closed at the end of this statement, before qmcall
        // reads the file.
        std::ofstream(file) << text;
        return qmcall({ "--script", file.string() });
    }

    // The arguments of MountDrive after the letter: the site, no proxy, the site text and the flags.
    std::vector<std::string> mount_args(const std::string& letter, const std::string& password, bool auto_remove) const
    {
        // Index 7 holds the port, "0"; BadNamesAndArguments replaces it to provoke a type error.
        return { "Quillmap.Service", "MountDrive", letter, server_->url("/"), server_->user(), password, "", "0", "", "",
                 "site", auto_remove ? "true" : "false", "false", "false" };
    }
    // No escaping is done; the value is just wrapped in double quotes, the same form the empty
    // arguments take in script lines.
    static std::string quoted(const std::string& s) { return "\"" + s + "\""; }

    unsigned runs_ = 0;
};

TEST_F(QmcallDrive, MountsListsReadsAndUnmountsADriveByName)
{
    auto mounted = qmcall(mount_args("X", server_->password(), false));
    EXPECT_EQ(mounted.status, 0) << mounted.output;
    EXPECT_EQ(mounted.output, "MountDrive = 0\n");
    // ASSERT, because every later step needs the mounted drive.
    ASSERT_TRUE(volume_of('X')) << "the drive stays after qmcall exits: it was mounted without AutoRemove";
    std::string content;
    {
        // Closed again before the unmount: a volume with an open file is not unmounted.
        std::ifstream file(link('X') / "hello.txt");
        std::getline(file, content);
    }
    EXPECT_EQ(content, "hello");

    auto listed = qmcall({ "Quillmap.Service", "DrivesList" });
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_EQ(listed.output, "DrivesList = \"X\"\n");

    auto props = qmcall({ "Quillmap.Service", "GetDriveProperties", "X", "@Param", "@AutoMount" });
    EXPECT_EQ(props.status, 0) << props.output;
    EXPECT_EQ(props.output, "GetDriveProperties = 0\n@Param = \"site\"\n@AutoMount = false\n");

    auto refused = qmcall(mount_args("Y", "not the password", false));
    // The result is printed as an unsigned 32-bit value and then as signed: 2^32 - 3 = 4294967293.
    EXPECT_EQ(refused.output, "MountDrive = 4294967293 (-3)\n") << "authentication failed, in unsigned and signed form";
    // symlink_status looks at the link itself, so even a link that points nowhere would count as
    // present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link('Y'))));

    auto unmounted = qmcall({ "Quillmap.Service", "UnmountDrive", "X" });
    EXPECT_EQ(unmounted.output, "UnmountDrive = 0\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(link('X'))));
    auto again = qmcall({ "Quillmap.Service", "UnmountDrive", "X" });
    // 4294967295 is 2^32 - 1, which is -1 seen as unsigned.
    EXPECT_EQ(again.output, "UnmountDrive = 4294967295 (-1)\n") << "nothing left to unmount";
    auto empty = qmcall({ "Quillmap.Service", "DrivesList" });
    EXPECT_EQ(empty.output, "DrivesList = \"\"\n");
}

TEST_F(QmcallDrive, TheServiceStartTypeRoundTrips)
{
    // put sets the property and call reads it back, and only the calls print lines, which gives
    // exactly two lines of output.
    auto autostart = script("new s Quillmap.Service\n"
                            "put s ServiceAutostart true\n"
                            "call s ServiceAutostart\n"
                            "put s ServiceAutostart false\n"
                            "call s ServiceAutostart\n");
    EXPECT_EQ(autostart.status, 0) << autostart.output;
    EXPECT_EQ(autostart.output, "ServiceAutostart = true\nServiceAutostart = false\n");
}

TEST_F(QmcallDrive, AnAutoRemoveDriveLivesAsLongAsTheLastObjectOfItsScript)
{
    std::string mount = "call a MountDrive Y " + quoted(server_->url("/")) + " " + quoted(server_->user()) + " "
        + quoted(server_->password()) + " \"\" 0 \"\" \"\" site true false false\n";
    // Both objects live in the same qmcall process; the drive is mounted through a and listed
    // through b.
    auto run = script("new a Quillmap.Service\n"
                      "new b Quillmap.Service\n"
                      + mount +
                      "call b DrivesList\n"
                      "release a\n"
                      "call b DrivesList\n"
                      "release b\n");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "MountDrive = 0\nDrivesList = \"Y\"\nDrivesList = \"Y\"\n")
        << "releasing one object leaves the other's connection, and the drive, in place";
    // Polled, because the drive can still be present at the moment qmcall returns.
    EXPECT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(link('Y'))); }))
        << "the drive goes with the script's connection";
}

TEST_F(QmcallDrive, BadNamesAndArgumentsAreReportedAndNothingIsMounted)
{
    auto unknown = qmcall({ "Quillmap.Service", "MountDisk", "X" });
    // Dispatch errors make qmcall exit with 1 and print the name that failed, the code and its
    // symbol.
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.output, "qmcall: MountDisk: 0x80020006 DISP_E_UNKNOWNNAME\n");
    // Only the letter and the site are given, far fewer than MountDrive takes.
    auto count = qmcall({ "Quillmap.Service", "MountDrive", "X", server_->url("/") });
    EXPECT_EQ(count.output, "qmcall: MountDrive: 0x8002000E DISP_E_BADPARAMCOUNT\n");
    auto args = mount_args("X", server_->password(), false);
    // Arguments are counted from the letter as argument 1, so index 7 of the vector is argument 6.
    args[7] = "port eighty";
    auto type = qmcall(args);
    EXPECT_EQ(type.output, "qmcall: MountDrive: 0x80020005 DISP_E_TYPEMISMATCH (argument 6)\n");
    // The error here comes from looking up the class name, before any method is involved.
    auto no_class = qmcall({ "Quillmap.Nothing", "DrivesList" });
    EXPECT_EQ(no_class.output, "qmcall: Quillmap.Nothing: 0x800401F3 CO_E_CLASSSTRING\n");
    // None of the failing calls left a link for X behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link('X'))));
}

} // namespace

// qmreg against a registry under a temporary root: each value type in and out, listing a key,
// deleting, the command-line errors, and who may write and read what.

#include "platform/qmreg/reg_tool.hpp"

#include "platform/registry.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::registry_hive;
using platform::registry_key;

// The key the tests write, in the tool's form: hive abbreviation, then the path; registry_key
// calls below reach the same key through local_machine and the path after "HKLM\\".
constexpr std::string_view key = "HKLM\\SOFTWARE\\Tessaline Inc\\Quillmap";
constexpr uid_t root_uid = 0;
// Used both as the euid handed to run and as the ids the child process switches to.
constexpr uid_t user_uid = 65534;

class Qmreg : public testing::Test {
protected:
    void SetUp() override
    {
        // Every hive folder then lands under base_, so each test starts from an empty registry.
        setenv("QUILLMAP_ROOT", (base_.path / "root").c_str(), 1);
        setenv("XDG_CONFIG_HOME", "/home/user/.config", 1);
    }
    void TearDown() override
    {
        // Cleared so later tests in the same process do not inherit this test's root.
        unsetenv("QUILLMAP_ROOT");
        unsetenv("XDG_CONFIG_HOME");
    }

    // Defaults to root so setup writes to HKLM succeed; euid is only passed to run, and this
    // process keeps its own ids.
    static qmreg::outcome Run(std::vector<std::string_view> args, uid_t euid = root_uid)
    {
        return qmreg::run(args, euid);
    }

    // Runs the command as an unprivileged user in a child process; its exit code.
    static int RunAsUser(std::vector<std::string_view> args)
    {
        // The id change happens in the child so the parent stays root for the rest of the test.
        // The child's exit code means: 0 success, 2 an error containing "Access is denied", 1 any
        // other failure, 99 the ids could not be dropped.
        const pid_t child = ::fork();
        if (child == 0) {
            // Groups go first: after setresuid to an unprivileged id the process could no longer
            // change its group ids.
            if (::setresgid(user_uid, user_uid, user_uid) != 0 || ::setresuid(user_uid, user_uid, user_uid) != 0)
                ::_exit(99);
            // The euid is read back from the kernel, so the tool sees the id the child really runs
            // as.
            const auto result = qmreg::run(args, ::geteuid());
            ::_exit(result.exit_code == 0 ? 0 : result.err.find("Access is denied") != std::string::npos ? 2 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child killed by a signal gives -1, which never equals 0, 1 or 2.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Others may pass through it, as through the system's own folders.
    testsupport::temp_folder base_ { "qmreg" };
};

TEST_F(Qmreg, EachTypeIsSetAndShownAsTheRegistryEditorShowsIt)
{
    struct Case {
        const char* type;
        const char* data;
        const char* shown;
    };
    // Each row: type as typed, data, and the text expected after the name. "4294967296" is 2^32,
    // so it shows as 0x100000000; a lower-case type is accepted and printed upper-case; binary hex
    // comes back upper-case.
    const Case cases[] = {
        { "REG_DWORD", "1", "REG_DWORD    0x1" },
        { "REG_DWORD", "0xFFFFFFFF", "REG_DWORD    0xffffffff" },
        { "REG_QWORD", "4294967296", "REG_QWORD    0x100000000" },
        { "REG_SZ", "/var/cache/quillmap", "REG_SZ    /var/cache/quillmap" },
        { "reg_expand_sz", "한글 text", "REG_EXPAND_SZ    한글 text" },
        { "REG_BINARY", "00ab10", "REG_BINARY    00AB10" },
    };
    for (const Case& c : cases) {
        // Every case overwrites the same value, so each query sees only the latest type.
        const auto set = Run({ "add", key, "/v", "Value", "/t", c.type, "/d", c.data });
        ASSERT_EQ(set.exit_code, 0) << c.type << " " << set.err;
        // Set as "Value" but queried as "value": the match ignores case, and the printed line
        // carries the name as given on this command line.
        const auto shown = Run({ "query", key, "/v", "value" });
        EXPECT_EQ(shown.exit_code, 0) << c.type;
        EXPECT_EQ(shown.out, std::string(key) + "\n    value    " + c.shown + "\n") << c.type;
    }
    // Without a type the value is text.
    ASSERT_EQ(Run({ "add", key, "/v", "Text", "/d", "12" }).exit_code, 0);
    // Checked through the library: an add without /t stores REG_SZ text, not the number 12.
    EXPECT_EQ(registry_key::open(registry_hive::local_machine, "SOFTWARE\\Tessaline Inc\\Quillmap")->query_string("Text"),
              u"12");
}

TEST_F(Qmreg, AKeyListsItsValuesThenItsSubkeysAndAValueIsDeleted)
{
    ASSERT_EQ(Run({ "add", key, "/v", "EnableProgressWindow", "/t", "REG_DWORD", "/d", "1" }).exit_code, 0);
    ASSERT_EQ(Run({ "add", key, "/v", "CacheFolder", "/d", "/tmp/c" }).exit_code, 0);
    ASSERT_EQ(Run({ "add", std::string(key) + "\\FTP", "/v", "Passive", "/t", "REG_DWORD", "/d", "0" }).exit_code, 0);

    // With a trailing backslash, the header line keeps it, the values follow in the order they
    // were set, and each subkey is printed as a full path.
    const auto listed = Run({ "query", std::string(key) + "\\" });
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.out, std::string(key) + "\\\n"
                              "    EnableProgressWindow    REG_DWORD    0x1\n"
                              "    CacheFolder    REG_SZ    /tmp/c\n"
                              + std::string(key) + "\\FTP\n");

    EXPECT_EQ(Run({ "delete", key, "/v", "CacheFolder" }).exit_code, 0);
    const auto gone = Run({ "query", key, "/v", "CacheFolder" });
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_NE(gone.err.find("unable to find"), std::string::npos);
    EXPECT_EQ(Run({ "delete", key, "/v", "CacheFolder" }).exit_code, 1) << "nothing left to delete";
    EXPECT_EQ(Run({ "query", "HKLM\\SOFTWARE\\Nothing" }).exit_code, 1);
}

TEST_F(Qmreg, CommandLineErrorsChangeNothing)
{
    // Each command must fail with exit code 1 and some error text; the loop after it checks that
    // none of them wrote a value.
    const std::vector<std::vector<std::string_view>> wrong = {
        {},
        { "query" },
        { "list", key },
        { "query", "HKXX\\SOFTWARE" },
        { "add", key, "/v", "X" },                             // no data
        { "add", key, "/d", "1" },                             // no name
        { "add", key, "/v", "X", "/d" },                       // a switch without its word
        { "add", key, "/v", "X", "/v", "Y", "/d", "1" },       // twice
        { "add", key, "/v", "X", "/t", "REG_MULTI", "/d", "1" },
        { "add", key, "/v", "X", "/t", "REG_DWORD", "/d", "4294967296" },
        { "add", key, "/v", "X", "/t", "REG_DWORD", "/d", "12x" },
        { "add", key, "/v", "X", "/t", "REG_DWORD", "/d", "-1" },
        { "add", key, "/v", "X", "/t", "REG_QWORD", "/d", "" },
        { "add", key, "/v", "X", "/t", "REG_BINARY", "/d", "abc" },
        { "add", key, "/v", "X", "/t", "REG_BINARY", "/d", "zz" },
        { "add", key, "/v", "X", "/d", "\xff\xfe" },           // not UTF-8
        { "add", key, "/v", "..", "/d", "1" },                 // a name the registry refuses
        { "delete", key },
    };
    for (const auto& args : wrong) {
        const auto result = Run(args);
        EXPECT_EQ(result.exit_code, 1) << (args.empty() ? "" : args[0]) << " " << args.size();
        EXPECT_FALSE(result.err.empty());
    }
    auto made = registry_key::open(registry_hive::local_machine, "SOFTWARE\\Tessaline Inc\\Quillmap");
    // A failed add may still have left the key behind, so only the absence of values is required.
    EXPECT_TRUE(!made || made->value_names().empty());
}

TEST_F(Qmreg, OnlyRootChangesTheMachinesHivesAndEachReadsWhatTheFilesAllow)
{
    // Root sets Shown to 1 first, so the refused writes below can be checked against it.
    ASSERT_EQ(Run({ "add", key, "/v", "Shown", "/t", "REG_DWORD", "/d", "1" }).exit_code, 0);
    // HKCR lives under HKLM's SOFTWARE\Classes, so it counts as a machine hive too.
    for (std::string_view hive_key : { key, std::string_view("HKCR\\Quillmap.Service") }) {
        const auto refused = Run({ "add", hive_key, "/v", "Shown", "/t", "REG_DWORD", "/d", "2" }, user_uid);
        EXPECT_EQ(refused.exit_code, 1) << hive_key;
        EXPECT_NE(refused.err.find("Access is denied"), std::string::npos) << hive_key;
        EXPECT_EQ(Run({ "delete", hive_key, "/v", "Shown" }, user_uid).exit_code, 1) << hive_key;
    }
    // Still 1 after the refused add and delete.
    EXPECT_EQ(registry_key::open(registry_hive::local_machine, "SOFTWARE\\Tessaline Inc\\Quillmap")->query_dword("Shown"),
              1u);
    // The user's own hive is theirs.
    EXPECT_EQ(Run({ "add", "HKCU\\Software\\Quillmap", "/v", "Language", "/t", "REG_DWORD", "/d", "1" }, user_uid)
                  .exit_code,
              0);

    // A user reads an open key but not a private one (the service keeps secrets so).
    ASSERT_EQ(Run({ "add", std::string(key) + "\\Secret", "/v", "Key", "/d", "s" }).exit_code, 0);
    // Made by root, then chmodded to 0700 for the folder and 0600 for its value file, so the
    // unprivileged child cannot read it.
    ASSERT_TRUE(registry_key::open(registry_hive::local_machine, "SOFTWARE\\Tessaline Inc\\Quillmap\\Secret")->make_private());
    EXPECT_EQ(RunAsUser({ "query", key, "/v", "Shown" }), 0);
    // Listing the private key and reading one of its values are both refused with "Access is
    // denied" (exit 2).
    EXPECT_EQ(RunAsUser({ "query", std::string(key) + "\\Secret" }), 2);
    EXPECT_EQ(RunAsUser({ "query", std::string(key) + "\\Secret", "/v", "Key" }), 2);
    EXPECT_EQ(Run({ "query", std::string(key) + "\\Secret", "/v", "Key" }).exit_code, 0) << "root reads it";
}

} // namespace

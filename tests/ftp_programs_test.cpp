// Everyday programs on FTP drives, on vsftpd, proftpd and pure-ftpd with their ordinary settings:
// files whose names begin with a dot (git's own folder among them) and paths longer than a
// server takes on one command line. Everything goes through a real mount and is checked against
// the server's own disk.

#include "api/qmapi.h"
#include "platform/registry.hpp"
#include "platform/unique_fd.hpp"
#include "service/ground/settings.hpp"
#include "tests/drive/quillmap_drive.hpp"
#include "tests/support/deep_paths.hpp"
#include "tests/support/everyday_programs.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/ftp_server.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/param_name.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::deep_names;
using testsupport::eventually;
using testsupport::exists_deep;
using testsupport::make_deep;
using testsupport::open_deep;
using testsupport::read_deep;
using testsupport::write_deep;
using testsupport::ftp_server;
using testsupport::ftp_server_kind;
using testsupport::read_file;
using testsupport::write_file;

// Listings outdate after this long, so the tests see the drive list its folders again soon.
constexpr std::uint32_t outdate_ms = 1000;

void wait_past_listing_lifetime() { std::this_thread::sleep_for(std::chrono::milliseconds(outdate_ms * 3 / 2)); }

// Every name in a folder, dot-names included (ls -a without "." and "..").
std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

class FtpPrograms : public testing::TestWithParam<ftp_server_kind> {
protected:
    void SetUp() override
    {
        if (auto missing = testsupport::quillmap_drive_host::missing_prerequisite(); !missing.empty())
            GTEST_SKIP() << missing;
        fs::create_directories(site());
        fs::create_directories(local());
        server_ = std::make_unique<ftp_server>(testsupport::ftp_server_options { GetParam(), site() });
        host_ = std::make_unique<testsupport::quillmap_drive_host>();
        auto key = platform::registry_key::create(platform::registry_hive::local_machine, service_settings_key);
        ASSERT_TRUE(key);
        key->set_dword("FolderContentsOutdateTime", outdate_ms);
        // The service reads its settings when it starts.
        host_->stop_service();
        ASSERT_EQ(host_->start_service(), ResultOk);
    }

    // The drive goes before the server it uses.
    void TearDown() override
    {
        host_.reset();
        server_.reset();
    }

    void mount()
    {
        testsupport::ftp_site s { server_->url("/"), server_->account().name, server_->account().password };
        ASSERT_EQ(host_->mount_ftp(drive(), s), ResultOk) << server_->log();
    }

    // A shell script run in folder with an environment of its own alone; its exit code, its output
    // kept for failure messages.
    int sh(const std::string& script, const fs::path& folder)
    {
        fs::create_directories(dir_.path / "home");
        const std::string env = "env -i HOME=" + testsupport::sh_quoted(dir_.path / "home")
            + " GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=safe.directory GIT_CONFIG_VALUE_0='*'"
              " GIT_AUTHOR_NAME=Tess GIT_AUTHOR_EMAIL=t@example.org GIT_COMMITTER_NAME=Tess"
              " GIT_COMMITTER_EMAIL=t@example.org PATH=/usr/bin:/bin LC_ALL=C";
        const testsupport::shell_output r = testsupport::shell(env + " sh -c " + testsupport::sh_quoted(script), folder);
        output_ = r.out;
        return r.status;
    }

    // The ends of the service's and the server's logs, for failure messages.
    std::string log_tail() const
    {
        auto tail = [](const std::string& t) { return t.substr(t.size() > 3000 ? t.size() - 3000 : 0); };
        return tail(read_file(host_->root() / "var/log/qmsvc.log")) + "\n" + tail(server_->log());
    }

    fs::path drive() const { return host_->root() / "drives" / "f"; }
    fs::path site() const { return dir_.path / "site"; }
    fs::path local() const { return dir_.path / "local"; }

    testsupport::temp_folder dir_ { "qm-ftpprograms" };
    std::unique_ptr<ftp_server> server_;
    std::unique_ptr<testsupport::quillmap_drive_host> host_;
    std::string output_;   // of the last sh()
};

TEST_P(FtpPrograms, DotFilesShowAndStayLikeAnyOther)
{
    write_file(site() / ".behind", "made on the server");
    fs::create_directories(site() / "s");
    write_file(site() / "s" / ".inner", "inner");
    mount();
    const fs::path x = drive();

    // Made behind the drive's back: shown, in the root and in a folder.
    EXPECT_EQ(names_in(x), (std::set<std::string> { ".behind", "s" }));
    EXPECT_EQ(read_file(x / ".behind"), "made on the server");
    EXPECT_EQ(names_in(x / "s"), std::set<std::string> { ".inner" });
    EXPECT_EQ(read_file(x / "s" / ".inner"), "inner");
    write_file(site() / ".later", "later");
    EXPECT_TRUE(eventually([&] { return names_in(x).count(".later") == 1; })) << "a dot-file made after the listing";

    // Made through the drive: kept after its folders were listed again.
    ASSERT_EQ(sh("mkdir d && echo hi > d/.hidden && echo line1 > .cfg", x), 0) << output_;
    ASSERT_TRUE(eventually([&] { return read_file(site() / "d" / ".hidden") == "hi\n"; })) << "upload of d/.hidden";
    ASSERT_TRUE(eventually([&] { return read_file(site() / ".cfg") == "line1\n"; })) << "upload of .cfg";
    wait_past_listing_lifetime();
    EXPECT_EQ(names_in(x / "d"), std::set<std::string> { ".hidden" });
    EXPECT_EQ(names_in(x).count(".cfg"), 1u);
    EXPECT_EQ(read_file(x / "d" / ".hidden"), "hi\n");

    // An append after the lifetime adds to the server's file, never replaces it.
    wait_past_listing_lifetime();
    ASSERT_EQ(sh("echo line2 >> .cfg", x), 0) << output_;
    EXPECT_TRUE(eventually([&] { return read_file(site() / ".cfg") == "line1\nline2\n"; }))
        << "the server holds: " << read_file(site() / ".cfg");
    wait_past_listing_lifetime();
    EXPECT_EQ(read_file(x / ".cfg"), "line1\nline2\n");
}

TEST_P(FtpPrograms, GitWorksOnTheDrive)
{
    mount();
    const fs::path x = drive();
    ASSERT_EQ(sh("git init -q repo && cd repo && mkdir src && echo 'int main() {}' > src/main.c && "
                 "printf 'build/\\n' > .gitignore && git add . && git commit -qm one && "
                 "echo '// two' >> src/main.c && git commit -qam two",
                 x),
              0)
        << output_;
    // Objects packed, loose ones and their folders removed, and the folders listed again.
    ASSERT_EQ(sh("git gc -q", x / "repo"), 0) << output_;
    wait_past_listing_lifetime();
    EXPECT_EQ(names_in(x / "repo"), (std::set<std::string> { ".git", ".gitignore", "src" }));
    EXPECT_EQ(sh("git fsck --full --strict --no-dangling", x / "repo"), 0) << output_;
    ASSERT_EQ(sh("git log --format=%s", x / "repo"), 0) << output_;
    EXPECT_EQ(output_, "two\none\n");
    ASSERT_EQ(sh("git status --porcelain", x / "repo"), 0) << output_;
    EXPECT_EQ(output_, "");

    // A clone out of the drive holds both commits; the server's copy is a repository as well.
    ASSERT_EQ(sh("git clone -q '" + (x / "repo").string() + "' clone && cd clone && git log --format=%s", local()), 0)
        << output_;
    EXPECT_EQ(output_, "two\none\n");
    EXPECT_EQ(read_file(local() / "clone" / "src" / "main.c"), "int main() {}\n// two\n");
    EXPECT_EQ(read_file(local() / "clone" / ".gitignore"), "build/\n");
    EXPECT_EQ(host_->unmount(x), ResultOk);
    EXPECT_EQ(sh("git fsck --full --strict --no-dangling && git log --format=%s", site() / "repo"), 0) << output_;
    EXPECT_EQ(output_, "two\none\n");
}

TEST_P(FtpPrograms, APathLongerThanACommandLineIsMadeRenamedAndRemoved)
{
    mount();
    const fs::path x = drive();
    // 31 names, 4095 bytes: the longest path a program can name below the drive's root. proftpd
    // holds paths of at most 4095 bytes with the "/" before them, one byte less.
    std::vector<std::string> names = deep_names(31, GetParam() == ftp_server_kind::proftpd ? 4094 : 4095);
    {
        platform::unique_fd fd(::open(x.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (std::size_t i = 0; fd && i + 1 < names.size(); ++i) {
            ASSERT_EQ(::mkdirat(fd.get(), names[i].c_str(), 0755), 0) << i << ": " << std::strerror(errno);
            fd = platform::unique_fd(::openat(fd.get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        ASSERT_TRUE(fd);
        platform::unique_fd f(::openat(fd.get(), names.back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(f) << std::strerror(errno);
        ASSERT_EQ(::write(f.get(), "deep", 4), 4);
    }
    ASSERT_TRUE(eventually([&] { return read_deep(site(), names) == "deep"; }, 30s))
        << "the file reaches the server\n" << log_tail();

    // The file renamed in its folder, then its folder renamed in its own.
    std::vector<std::string> renamed = names;
    renamed.back().back() = 'y';
    {
        platform::unique_fd folder = open_deep(x, names, names.size() - 1);
        ASSERT_TRUE(folder);
        ASSERT_EQ(::renameat(folder.get(), names.back().c_str(), folder.get(), renamed.back().c_str()), 0)
            << std::strerror(errno);
    }
    EXPECT_TRUE(eventually([&] { return read_deep(site(), renamed) == "deep" && !exists_deep(site(), names); }, 30s))
        << "the file's new name on the server\n" << log_tail();
    names = renamed;
    renamed[names.size() - 2].back() = 'y';
    {
        platform::unique_fd folder = open_deep(x, names, names.size() - 2);
        ASSERT_TRUE(folder);
        ASSERT_EQ(::renameat(folder.get(), names[names.size() - 2].c_str(), folder.get(),
                             renamed[names.size() - 2].c_str()),
                  0)
            << std::strerror(errno);
    }
    EXPECT_TRUE(eventually([&] { return read_deep(site(), renamed) == "deep"; }, 30s)) << "the folder's new name";
    EXPECT_EQ(read_deep(x, renamed), "deep");
    names = renamed;

    // The file removed, then the whole tree.
    {
        platform::unique_fd folder = open_deep(x, names, names.size() - 1);
        ASSERT_TRUE(folder);
        ASSERT_EQ(::unlinkat(folder.get(), names.back().c_str(), 0), 0) << std::strerror(errno);
    }
    EXPECT_TRUE(eventually([&] { return !exists_deep(site(), names) && exists_deep(site(), { names[0] }); }, 30s))
        << "the file goes from the server";
    ASSERT_EQ(sh("rm -rf " + names[0], x), 0) << output_;
    EXPECT_TRUE(eventually([&] { return fs::is_empty(site()); }, 30s)) << "the server ends empty";
    wait_past_listing_lifetime();
    EXPECT_TRUE(fs::is_empty(x));
}

// Moves between folders whose paths share little: a command line naming the far folder whole
// would pass what the server reads (vsftpd answers "500 Input line too long" past 4 KiB).
TEST_P(FtpPrograms, AMoveIntoAFolderDeeperThanACommandLineMovesTheEntry)
{
    mount();
    const fs::path x = drive();
    // Two branches of 3,900 bytes each, "a..." and "b...", below the root.
    std::vector<std::string> a = deep_names(20, 3900);
    std::vector<std::string> b = a;
    for (std::string& n : a) n[0] = 'a';
    for (std::string& n : b) n[0] = 'b';
    ASSERT_TRUE(make_deep(x, a, a.size())) << std::strerror(errno);
    ASSERT_TRUE(make_deep(x, b, b.size())) << std::strerror(errno);
    write_file(x / "top.txt", "moved");
    ASSERT_EQ(::mkdir((x / "folder").c_str(), 0755), 0);
    write_file(x / "folder" / "inside.txt", "inside");
    const auto in = [](std::vector<std::string> folder, const std::string& name) {
        folder.push_back(name);
        return folder;
    };
    struct move_case {
        const char* what;
        std::vector<std::string> from, to;
        const char* check;  // a file that must be at `to` (below it for a folder)
    };
    const move_case cases[] = {
        {"a file from the root into the deep folder", {"top.txt"}, in(a, "moved.txt"), ""},
        {"a file from one deep folder into another", in(a, "moved.txt"), in(b, "moved.txt"), ""},
        {"renamed on the way", in(b, "moved.txt"), in(a, "back.txt"), ""},
        {"out to the root", in(a, "back.txt"), {"top.txt"}, ""},
        {"a folder into the deep folder", {"folder"}, in(b, "folder"), "inside.txt"},
        {"a folder from one deep folder into another", in(b, "folder"), in(a, "folder"), "inside.txt"},
    };
    for (const move_case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            platform::unique_fd from = open_deep(x, c.from, c.from.size() - 1);
            platform::unique_fd to = open_deep(x, c.to, c.to.size() - 1);
            ASSERT_TRUE(from && to);
            ASSERT_EQ(::renameat(from.get(), c.from.back().c_str(), to.get(), c.to.back().c_str()), 0)
                << std::strerror(errno);
        }
        const std::vector<std::string> target = *c.check ? in(c.to, c.check) : c.to;
        const std::string text = *c.check ? "inside" : "moved";
        EXPECT_TRUE(eventually([&] { return read_deep(site(), target) == text && !exists_deep(site(), c.from); }, 30s))
            << "moved on the server\n" << log_tail();
        EXPECT_EQ(read_deep(x, target), text);
    }
    // Nothing was left under a temporary name on the way.
    wait_past_listing_lifetime();
    const std::set<std::string> top = {a[0], b[0], "top.txt"};
    EXPECT_EQ(names_in(site()), top);
    EXPECT_EQ(names_in(x), top);
    ASSERT_EQ(sh("rm -rf " + a[0] + " " + b[0], x), 0) << output_;
    EXPECT_TRUE(eventually([&] { return names_in(site()) == std::set<std::string>{"top.txt"}; }, 30s))
        << "the trees go from the server";
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpPrograms,
                         testing::Values(ftp_server_kind::vsftpd, ftp_server_kind::proftpd, ftp_server_kind::pure_ftpd),
                         [](const testing::TestParamInfo<ftp_server_kind>& info) {
                             return testsupport::param_name(testsupport::ftp_server_name(info.param));
                         });

} // namespace

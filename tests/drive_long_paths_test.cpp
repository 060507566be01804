// Long paths on WebDAV drives, through a real mount on Apache, nginx and lighttpd: entries below
// folders whose escaped server path passes 2 KiB (four folders of 60 Korean syllables, 3,000 bytes
// of ASCII) are listed, found, written, renamed and removed, also after a remount; a path the
// server cannot read is refused at once with ENAMETOOLONG and nothing of it is lost.

#include "api/qmapi.h"
#include "platform/registry.hpp"
#include "service/ground/settings.hpp"
#include "tests/drive/quillmap_drive.hpp"
#include "tests/support/dav_server.hpp"
#include "tests/support/deep_paths.hpp"
#include "tests/support/everyday_programs.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/param_name.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::dav_server;
using testsupport::deep_names;
using testsupport::eventually;
using testsupport::exists_deep;
using testsupport::make_deep;
using testsupport::open_deep;
using testsupport::read_deep;
using testsupport::write_deep;

// Every name in the folder the first `depth` names lead to.
std::set<std::string> names_at(const fs::path& base, const std::vector<std::string>& names, std::size_t depth)
{
    std::set<std::string> found;
    platform::unique_fd fd = open_deep(base, names, depth);
    if (!fd) return found;
    DIR* d = ::fdopendir(::dup(fd.get()));
    if (d == nullptr) return found;
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) found.insert(e->d_name);
    ::closedir(d);
    return found;
}

// `count` syllables of Hangul from `first` on, three bytes each in UTF-8.
std::string hangul(char32_t first, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        const char32_t c = first + static_cast<char32_t>(i);
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

class DriveLongPaths : public testing::TestWithParam<dav_server::kind> {
protected:
    void SetUp() override
    {
        if (auto missing = testsupport::quillmap_drive_host::missing_prerequisite(); !missing.empty())
            GTEST_SKIP() << missing;
        if (!dav_server::installed(GetParam())) GTEST_SKIP() << dav_server::name(GetParam()) << " is not installed";
        server_ = std::make_unique<dav_server>(GetParam());
        host_ = std::make_unique<testsupport::quillmap_drive_host>();
        auto key = platform::registry_key::create(platform::registry_hive::local_machine, service_settings_key);
        ASSERT_TRUE(key);
        // Listings outdate soon, so that a listing after a change shows the server's view.
        key->set_dword("FolderContentsOutdateTime", 1000);
        host_->stop_service();
        ASSERT_EQ(host_->start_service(), ResultOk);
        mount();
    }

    void TearDown() override
    {
        host_.reset();
        server_.reset();
    }

    void mount() { ASSERT_EQ(host_->mount_dav(drive(), *server_), ResultOk); }
    void remount()
    {
        ASSERT_EQ(host_->unmount(drive()), ResultOk);
        mount();
    }

    // A shell command in the drive; its exit status (its output kept for messages).
    int sh(const std::string& script)
    {
        const testsupport::shell_output r = testsupport::shell("sh -c " + testsupport::sh_quoted(script), drive());
        output_ = r.out;
        return r.status;
    }

    std::string log_tail() const
    {
        const std::string t = testsupport::read_file(host_->root() / "var/log/qmsvc.log");
        return t.substr(t.size() > 3000 ? t.size() - 3000 : 0) + "\n" + server_->error_log();
    }

    fs::path drive() const { return host_->root() / "drives" / "w"; }

    std::unique_ptr<dav_server> server_;
    std::unique_ptr<testsupport::quillmap_drive_host> host_;
    std::string output_;
};

struct deep_case {
    const char* what;
    std::vector<std::string> folders;
    std::string file;
};

std::vector<deep_case> deep_cases()
{
    // Four folders of 60 syllables: 2,160 bytes of escapes before the file's name.
    std::vector<std::string> korean;
    for (char32_t first : {U'\uAC00', U'\uB098', U'\uB2E4', U'\uB77C'}) korean.push_back(hangul(first, 60));
    return {
        {"Korean", korean, hangul(U'\uD30C', 2) + ".txt"},
        {"ASCII, 3,000 bytes", deep_names(15, 3000), "f.txt"},
    };
}

TEST_P(DriveLongPaths, DeepEntriesAreListedFoundWrittenRenamedAndRemoved)
{
    for (const deep_case& c : deep_cases()) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> names = c.folders;
        names.push_back(c.file);
        const std::string text = std::string("deep ") + c.what;
        ASSERT_TRUE(make_deep(drive(), names, names.size() - 1)) << std::strerror(errno);
        ASSERT_TRUE(write_deep(drive(), names, text)) << std::strerror(errno);
        ASSERT_TRUE(eventually([&] { return read_deep(server_->root(), names) == text; }, 30s))
            << "the file reaches the server\n" << log_tail();

        // A fresh tree: every folder on the way is listed from the server.
        remount();
        EXPECT_EQ(names_at(drive(), names, names.size() - 1), std::set<std::string>{c.file});
        EXPECT_EQ(read_deep(drive(), names), text);

        std::vector<std::string> renamed = names;
        renamed.back() = "renamed-" + c.file;
        {
            platform::unique_fd folder = open_deep(drive(), names, names.size() - 1);
            ASSERT_TRUE(folder);
            ASSERT_EQ(::renameat(folder.get(), names.back().c_str(), folder.get(), renamed.back().c_str()), 0)
                << std::strerror(errno);
        }
        EXPECT_TRUE(eventually(
            [&] { return read_deep(server_->root(), renamed) == text && !exists_deep(server_->root(), names); }, 30s))
            << "the new name on the server\n" << log_tail();
        remount();
        EXPECT_EQ(read_deep(drive(), renamed), text);

        ASSERT_EQ(sh("rm -rf " + testsupport::sh_quoted(names[0])), 0) << output_;
        EXPECT_TRUE(eventually([&] { return fs::is_empty(server_->root()); }, 30s))
            << "the server ends empty\n" << log_tail();
        remount();
        EXPECT_TRUE(fs::is_empty(drive()));
    }
}

// Apache and lighttpd answer 403 to any request on a path longer than their disk holds, 414 or
// 431 past their request line; the drive learns where from them.
TEST_P(DriveLongPaths, APathTheServerCannotReadIsRefusedAtOnce)
{
    if (GetParam() == dav_server::kind::nginx)
        GTEST_SKIP() << "nginx answers every request on a path past its disk's limit as on a missing one (404)";
    // Folders of 255 bytes until the server takes no more: bounded by its 8 KiB request line.
    std::vector<std::string> names;
    int err = 0;
    for (int i = 0; i < 40 && err == 0; ++i) {
        names.push_back(std::to_string(100 + i).substr(1) + std::string(253, 'd'));
        if (!make_deep(drive(), names, names.size())) err = errno;
    }
    ASSERT_EQ(err, ENAMETOOLONG) << names.size() << " folders";
    names.pop_back();
    ASSERT_GE(names.size(), 12u) << "more than 3 KiB is taken";
    // What was taken is on the server, and nothing of what was refused.
    ASSERT_TRUE(eventually([&] { return names_at(server_->root(), names, names.size()).empty() &&
                                        exists_deep(server_->root(), names); },
                           30s))
        << log_tail();

    // A file or a folder moved where its path would be too long stays where it was.
    const std::string long_name(255, 'm');
    ASSERT_EQ(::mkdir((drive() / long_name).c_str(), 0755), 0) << std::strerror(errno);
    testsupport::write_file(drive() / "short.txt", "stays");
    {
        platform::unique_fd deepest = open_deep(drive(), names, names.size());
        platform::unique_fd top(::open(drive().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(deepest && top);
        EXPECT_EQ(::renameat(top.get(), long_name.c_str(), deepest.get(), long_name.c_str()), -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
        // A file with a name that does not fit there.
        EXPECT_EQ(::renameat(top.get(), "short.txt", deepest.get(), std::string(255, 'n').c_str()), -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
        // The deep tree into a folder: its deepest folder would be 256 bytes deeper.
        EXPECT_EQ(::renameat(top.get(), names[0].c_str(), top.get(), (long_name + "/" + names[0]).c_str()), -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
    }
    EXPECT_TRUE(eventually([&] {
        return fs::is_directory(server_->root() / long_name) && fs::is_empty(server_->root() / long_name) &&
               testsupport::read_file(server_->root() / "short.txt") == "stays";
    }, 30s)) << log_tail();
    remount();
    EXPECT_TRUE(fs::is_directory(drive() / long_name));
    EXPECT_EQ(testsupport::read_file(drive() / "short.txt"), "stays");
    EXPECT_TRUE(exists_deep(drive(), names));
}

INSTANTIATE_TEST_SUITE_P(Servers, DriveLongPaths,
                         testing::Values(dav_server::kind::apache, dav_server::kind::nginx, dav_server::kind::lighttpd),
                         [](const testing::TestParamInfo<dav_server::kind>& info) {
                             return testsupport::param_name(dav_server::name(info.param));
                         });

}  // namespace

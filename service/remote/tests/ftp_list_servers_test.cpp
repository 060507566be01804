// Listings of real FTP servers: every file of the served folder comes back with the name, size,
// folder flag and time the disk has.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/codepage.hpp"
#include "service/remote/ftp_list_result.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/ftp_server.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::ftp_server;
using testsupport::ftp_server_kind;

struct temp_dir : testsupport::temp_folder {
    temp_dir() : temp_folder("qm-list") {}
};

// lutimes sets access and modification time without following a symbolic link, so the link gets
// its own time, which lstat in the test later reads.
void set_mtime(const fs::path& p, std::time_t t)
{
    timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(lutimes(p.c_str(), tv), 0) << p;
}

void make_file(const fs::path& p, std::size_t size, std::time_t mtime)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // set_mtime; a later write would move the time again.
    std::ofstream(p) << std::string(size, 'x');
    set_mtime(p, mtime);
}

// The names a user meets: blanks, leading blanks, letters beyond ASCII, "->", a folder, a link,
// a size beyond 32 bits; times from this month, from more than half a year ago and from 2004.
void fill_root(const fs::path& root, std::time_t now)
{
    // Ages from now: 20 days 3 hours, 3, 5, 40 and 2 days lie within the 180 days in which a
    // listing shows hour and minute, while 250 and 400 days and the fixed 2004 time lie beyond it
    // and show only a year.
    const std::time_t day = 24 * 3600;
    make_file(root / "plain.txt", 5, now - 20 * day - 3 * 3600);
    make_file(root / "with space.txt", 123, now - 250 * day);
    make_file(root / "  two leading blanks", 7, now - 3 * day);
    make_file(root / "ünïcödé 한글.txt", 3, now - 5 * day);
    make_file(root / "a -> b.txt", 1, 1078317000);  // 2004-03-03 12:30 UTC
    {
        // The inner scope closes the empty file before resize_file grows it to 5,000,000,000
        // bytes, a size past 32 bits, without writing its content.
        std::ofstream big(root / "big.bin");
    }
    fs::resize_file(root / "big.bin", 5'000'000'000ULL);  // sparse
    set_mtime(root / "big.bin", now - 40 * day);
    fs::create_directory(root / "folder");
    set_mtime(root / "folder", now - 400 * day);
    // The target is relative, so read_symlink returns the same text the listing shows after "->".
    fs::create_symlink("plain.txt", root / "link");
    set_mtime(root / "link", now - 2 * day);
}

// curl's write callback appends each block to the std::string given as WRITEDATA; returning fewer
// bytes than received would make curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out)
{
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

struct listing_case {
    ftp_server_kind kind;
    bool anonymous;
    bool active;
};

std::string describe(const listing_case& c)
{
    return std::string(testsupport::ftp_server_name(c.kind)) + (c.anonymous ? "_anonymous" : "_user") +
           (c.active ? "_active" : "_passive");
}

void PrintTo(const listing_case& c, std::ostream* os)
{
    *os << describe(c);
}

std::string case_name(const ::testing::TestParamInfo<listing_case>& info)
{
    return describe(info.param);
}

CURLcode list(const ftp_server& server, bool anonymous, bool active, std::string& body)
{
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return CURLE_FAILED_INIT;
    std::string url = server.url("/");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (!anonymous) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, server.account().name.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, server.account().password.c_str());
    }
    if (active)
        curl_easy_setopt(curl, CURLOPT_FTPPORT, "127.0.0.1");
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return rc;
}

std::string fetch_list(const ftp_server& server, const listing_case& c)
{
    std::string body;
    CURLcode rc = list(server, c.anonymous, c.active, body);
    // The server's log is printed with the curl error to show why the listing failed.
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << "\n" << server.log();
    // The login the fixture was not asked for is refused.
    std::string ignored;
    // The fixture is started with exactly one of anonymous or account login enabled, so the
    // opposite login must be refused.
    EXPECT_EQ(list(server, !c.anonymous, c.active, ignored), CURLE_LOGIN_DENIED);
    return body;
}

class real_server_listing : public ::testing::TestWithParam<listing_case> {
protected:
    // UTC here matches gmtime_r in the test to the times the servers print; curl_global_init runs
    // once, before any easy handle is created.
    static void SetUpTestSuite()
    {
        setenv("TZ", "UTC0", 1);
        tzset();
        curl_global_init(CURL_GLOBAL_ALL);
    }
};

TEST_P(real_server_listing, entries_match_the_disk)
{
    const listing_case& c = GetParam();
    temp_dir dir;
    std::time_t now = std::time(nullptr);
    fill_root(dir.path, now);
    ftp_server server({c.kind, dir.path, c.anonymous, !c.anonymous});
    std::string text = fetch_list(server, c);
    ASSERT_FALSE(text.empty()) << server.log();

    // The parser gets the same now as fill_root, so its year inference and the test's 180-day
    // check use one clock.
    ftp::CFtpListResult parser(ftp::server_record{}, nullptr, now);
    parser.code_page = 65001;
    parser.add_data(text);
    auto entries = parser.get_list(now);

    // Entries are keyed by their UTF-8 name for lookup by the disk's file names; the count check
    // at the end catches entries left over or collapsed under one key.
    std::map<std::string, ftp::listing_entry> by_name;
    for (const auto& e : entries)
        by_name[platform::utf16_to_utf8(e.name)] = e;
    std::size_t on_disk = 0;
    for (const auto& f : fs::directory_iterator(dir.path)) {
        ++on_disk;
        std::string name = f.path().filename().string();
        SCOPED_TRACE("file \"" + name + "\"\nlisting:\n" + text);
        auto it = by_name.find(name);
        ASSERT_NE(it, by_name.end());
        const ftp::listing_entry& e = it->second;
        struct stat st;
        ASSERT_EQ(lstat(f.path().c_str(), &st), 0);
        bool link = S_ISLNK(st.st_mode);
        EXPECT_EQ(e.is_link, link);
        EXPECT_EQ(e.is_folder, S_ISDIR(st.st_mode) || link);  // a link's type is unknown until followed
        if (link) {
            EXPECT_EQ(platform::utf16_to_utf8(e.link_target), fs::read_symlink(f.path()).string());
        }
        // Folder sizes are left unchecked; for the link, lstat gives the length of its target
        // text, 9 bytes for "plain.txt", which the listing must show.
        if (!S_ISDIR(st.st_mode)) {
            EXPECT_EQ(e.size, static_cast<std::int64_t>(st.st_size));
        }
        std::tm tm{};
        gmtime_r(&st.st_mtime, &tm);
        ASSERT_TRUE(e.has_date);
        EXPECT_EQ(e.year, tm.tm_year + 1900);
        EXPECT_EQ(e.month, tm.tm_mon + 1);
        EXPECT_EQ(e.day, tm.tm_mday);
        // Listings show the time for files of the last half year, the year for older ones.
        bool recent = now - st.st_mtime < 180 * 24 * 3600;
        EXPECT_EQ(e.has_time, recent);
        if (recent) {
            EXPECT_EQ(e.hour, tm.tm_hour);
            EXPECT_EQ(e.minute, tm.tm_min);
        }
    }
    EXPECT_EQ(entries.size(), on_disk) << text;
}

// A TCP connect to the loopback port: success means something still listens there; the socket is
// closed either way.
bool accepts_connections(std::uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// For each server kind, the port answers while the fixture lives and no longer once it has been
// destroyed.
TEST(ftp_server_fixture, the_server_is_gone_with_the_fixture)
{
    for (auto kind : {ftp_server_kind::vsftpd, ftp_server_kind::proftpd, ftp_server_kind::pure_ftpd}) {
        temp_dir dir;
        std::uint16_t port;
        {
            ftp_server server({kind, dir.path});
            port = server.port();
            EXPECT_TRUE(accepts_connections(port)) << testsupport::ftp_server_name(kind);
        }
        EXPECT_FALSE(accepts_connections(port)) << testsupport::ftp_server_name(kind);
    }
}

// Each server kind is listed twice: anonymously in passive mode and with the account in active
// mode.
INSTANTIATE_TEST_SUITE_P(servers, real_server_listing,
                         ::testing::Values(listing_case{ftp_server_kind::vsftpd, true, false},
                                           listing_case{ftp_server_kind::vsftpd, false, true},
                                           listing_case{ftp_server_kind::proftpd, true, false},
                                           listing_case{ftp_server_kind::proftpd, false, true},
                                           listing_case{ftp_server_kind::pure_ftpd, true, false},
                                           listing_case{ftp_server_kind::pure_ftpd, false, true}),
                         case_name);

}  // namespace

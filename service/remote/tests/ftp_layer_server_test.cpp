// The FTP layer against real vsftpd, proftpd and pure-ftpd servers started on 127.0.0.1: logins,
// listings, ranged reads, uploads, folder and file commands, both connection modes, and the
// session limits seen from the server's side.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <set>
#include <cstring>

#include "platform/codepage.hpp"
#include "platform/tick.hpp"
#include "platform/unique_fd.hpp"
#include "service/remote/ftp_network_layer.hpp"
#include "service/remote/remote_failure.hpp"
#include "service/remote/thread_cancel.hpp"
#include "service/remote/transfer_observer.hpp"
#include "service/remote/transfer_op.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/ftp_command_tap.hpp"
#include "tests/support/ftp_server.hpp"
#include "tests/support/server_sockets.hpp"
#include "ftp_test_callbacks.hpp"
#include "test_connection.hpp"

namespace {

namespace fs = std::filesystem;
using ftp::ftp_network_layer;
using testsupport::ftp_server;
using testsupport::ftp_server_kind;
using testsupport::server_connections;

struct temp_dir : testsupport::temp_folder {
    temp_dir() : temp_folder("qm-ftplayer") {}
};

std::string pattern(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Folders and files the test makes belong to the account the server writes as.
void give_to(const fs::path& root, const testsupport::ftp_account& account) {
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (::lchown(e.path().c_str(), account.uid, account.gid) != 0) throw std::runtime_error("lchown");
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool wait_for_connections(std::uint16_t port, int expected) {
    for (int i = 0; i < 300; ++i) {
        if (server_connections(port) == expected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct collecting_list final : ilist_callback {
    struct item {
        bool is_folder;
        std::uint64_t size;
        std::int64_t modified;
    };
    std::map<std::u16string, item> entries;
    void reserve(std::int64_t) override {}
    bool on_entry(std::u16string_view name, bool is_folder, std::uint64_t size, const char16_t*, std::uint32_t,
                  std::int64_t modified, std::int64_t, std::int64_t) override {
        entries[std::u16string(name)] = {is_folder, size, modified};
        return true;
    }
    void set_folder_stamp(std::int64_t) override {}
};

struct string_source final : inetwork_layer_callback {
    const std::string& data;
    std::size_t at = 0;
    explicit string_source(const std::string& d) : data(d) {}
    bool read_next(char* buffer, std::size_t length, bool restart) override {
        if (restart) at = 0;
        if (at + length > data.size()) return false;
        std::memcpy(buffer, data.data() + at, length);
        at += length;
        return true;
    }
};

struct collecting_blocks final : iread_completer {
    std::vector<std::string> runs;
    void on_block_data(const char* data, std::uint32_t length) override {
        if (!data && length == run_starts) runs.emplace_back();
        else if (!data) runs.back().clear();
        else runs.back().append(data, length);
    }
};

struct mode {
    ftp_server_kind kind;
    bool passive;
};

std::string describe(const mode& m) {
    return std::string(testsupport::ftp_server_name(m.kind)) + (m.passive ? "_passive" : "_active");
}

void PrintTo(const mode& m, std::ostream* os) { *os << describe(m); }

std::string mode_name(const ::testing::TestParamInfo<mode>& info) { return describe(info.param); }

class FtpLayerOnServer : public ::testing::TestWithParam<mode> {
protected:
    void SetUp() override {
        fs::create_directories(dir.path / "root");
        server = std::make_unique<ftp_server>(testsupport::ftp_server_options{GetParam().kind, dir.path / "root"});
        root = server->root();
    }

    ftp_params params(bool user = true) const {
        ftp_params p;
        p.server_host = "127.0.0.1";
        p.port = server->port();
        if (user) {
            p.user = server->account().name;
            p.password = server->account().password;
        }
        p.passive = GetParam().passive ? 1 : 0;
        p.code_page = 65001;
        return p;
    }
    std::unique_ptr<ftp_network_layer> layer(const ftp_params& p, const ftp_limits& limits = ftp_limits{}) {
        give_to(root, server->account());
        auto l = std::make_unique<ftp_network_layer>(p, limits);
        l->set_error_callback(&errors);
        return l;
    }
    // A layer whose control connections pass the tap.
    std::unique_ptr<ftp_network_layer> layer_through(const testsupport::ftp_command_tap& tap,
                                                     const ftp_limits& limits = ftp_limits{}) {
        ftp_params p = params();
        p.port = tap.port();
        return layer(p, limits);
    }
    // Files the server writes belong to the test account; make them ours to inspect.
    temp_dir dir;
    std::unique_ptr<ftp_server> server;
    fs::path root;
    counting_errors errors;
};

TEST_P(FtpLayerOnServer, LoginResults) {
    EXPECT_EQ(layer(params(true))->verify_login(), 0) << server->log();
    EXPECT_EQ(layer(params(false))->verify_login(), 0) << "anonymous\n" << server->log();
    ftp_params wrong = params(true);
    wrong.password += "x";
    EXPECT_EQ(layer(wrong)->verify_login(), -3);
    // A port nobody listens on.
    ftp_params unreachable = params(true);
    {
        platform::unique_fd s(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
        unreachable.port = ntohs(a.sin_port);
    }
    EXPECT_EQ(layer(unreachable)->verify_login(), -2);
}

TEST_P(FtpLayerOnServer, ListingsMatchTheDisk) {
    const std::string names[] = {"plain.txt", "with space.txt", "hash#and%percent", "semi;type=a", "ünï 한글.txt"};
    for (std::size_t i = 0; i < std::size(names); ++i) write_file(root / names[i], std::string(i * 10 + 1, 'x'));
    fs::create_directory(root / "folder");
    write_file(root / "folder" / "inner", "abc");
    auto l = layer(params());
    collecting_list top;
    ASSERT_TRUE(l->list("/", &top)) << server->log();
    EXPECT_EQ(top.entries.size(), std::size(names) + 1);
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const std::u16string wide = platform::utf8_to_utf16(names[i]);
        ASSERT_TRUE(top.entries.count(wide)) << names[i];
        EXPECT_EQ(top.entries[wide].size, i * 10 + 1) << names[i];
        EXPECT_FALSE(top.entries[wide].is_folder);
        EXPECT_GT(top.entries[wide].modified, 0);
    }
    EXPECT_TRUE(top.entries[u"folder"].is_folder);
    collecting_list inner;
    ASSERT_TRUE(l->list("/folder", &inner));
    ASSERT_EQ(inner.entries.size(), 1u);
    EXPECT_EQ(inner.entries.begin()->first, u"inner");
    collecting_list missing;
    EXPECT_FALSE(l->list("/nothing here", &missing));
}

TEST_P(FtpLayerOnServer, RangedReadsMatchTheDisk) {
    const std::string data = pattern(400000, 7);
    write_file(root / "data file.bin", data);
    auto l = layer(params());
    struct range {
        std::uint64_t offset, length, expected;
    };
    for (const range& r : {range{0, 1, 1}, range{65536, 65536, 65536}, range{399990, 10, 10}, range{100, 399900, 399900},
                           range{399000, 5000, 1000}}) {
        std::string buffer(r.length, '\0');
        EXPECT_EQ(l->read_to_buffer("/data file.bin", r.offset, r.length, buffer.data()), r.expected) << r.offset;
        EXPECT_EQ(buffer.substr(0, r.expected), data.substr(r.offset, r.expected)) << r.offset;
    }
    collecting_sink sink;
    EXPECT_EQ(l->read_to_callback("/data file.bin", 1000, 70000, nullptr, &sink), 70000u);
    EXPECT_EQ(sink.bytes, data.substr(1000, 70000));
    EXPECT_EQ(sink.ends, 1);
    // A long read, received on a thread of its own, in pieces no larger than the room given.
    const std::string big = pattern(3 * 1024 * 1024 + 4321, 11);
    write_file(root / "big file.bin", big);
    metered_sink metered(700001);
    EXPECT_EQ(l->read_to_callback("/big file.bin", 12345, big.size() - 12345, nullptr, &metered), big.size() - 12345);
    EXPECT_TRUE(metered.bytes == big.substr(12345));
    EXPECT_EQ(metered.ends, 1);
    EXPECT_GE(metered.waits, 4);
    // The download comes from the library 16 KiB at a time; the sink gets it in large pieces
    // (smaller ones only where the stream waited for the server).
    collecting_sink whole;
    const std::uint64_t mib = 1024 * 1024;
    EXPECT_EQ(l->read_to_callback("/big file.bin", 0, mib, nullptr, &whole), mib);
    EXPECT_TRUE(whole.bytes == big.substr(0, mib));
    EXPECT_EQ(whole.ends, 1);
    EXPECT_LE(whole.calls, static_cast<int>(mib / (64 * 1024)));
    std::string none(10, '\0');
    EXPECT_EQ(l->read_to_buffer("/missing", 0, 10, none.data()), 0u);
}

TEST_P(FtpLayerOnServer, BlockReadsWithGaps) {
    struct case_t {
        std::size_t size;
        std::uint32_t base;
        std::vector<std::uint16_t> blocks;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // offset, length
    };
    const std::vector<case_t> cases = {
        {360000, 0, {0, 1, 2, 5}, {{0, 196608}, {327680, 32320}}},
        {400000, 0, {0, 1, 2, 5}, {{0, 196608}, {327680, 65536}}},
        {400000, 2, {3}, {{327680, 65536}}},
        {200000, 1, {0, 2}, {{65536, 65536}, {196608, 3392}}},
    };
    auto l = layer(params());
    for (const case_t& c : cases) {
        const std::string data = pattern(c.size, static_cast<unsigned>(c.size + c.base));
        write_file(root / "blocks", data);
        collecting_blocks got;
        ASSERT_TRUE(l->read_blocks("/blocks", c.base, c.blocks.data(), static_cast<std::uint32_t>(c.blocks.size()), c.size, &got));
        ASSERT_EQ(got.runs.size(), c.runs.size());
        for (std::size_t i = 0; i < c.runs.size(); ++i)
            EXPECT_EQ(got.runs[i], data.substr(c.runs[i].first, c.runs[i].second)) << c.size << " run " << i;
    }
}

TEST_P(FtpLayerOnServer, UploadsLandWhole) {
    auto l = layer(params());
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(3 * 1024 * 1024 + 17)}) {
        const std::string data = pattern(size, static_cast<unsigned>(size));
        string_source source(data);
        const std::string name = "/up " + std::to_string(size);
        EXPECT_EQ(l->upload(name, size, nullptr, &source), size) << server->log();
        EXPECT_EQ(read_file(root / name.substr(1)), data) << size;
    }
    // A source that fails half-way: the upload is a failure, not a short success.
    const std::string data = pattern(200000, 3);
    std::string short_data = data.substr(0, 100000);
    string_source failing(short_data);
    EXPECT_EQ(l->upload("/broken", data.size(), nullptr, &failing), 0u);
}

// An upload cut half-way that the user sends again: the progress figure stays where the cut one
// got to, the resend shows as retrying until it passes it, and the end shows the whole file.
TEST_P(FtpLayerOnServer, AResentUploadShowsRetryingAndNeverGoesBack) {
    struct recorder final : igui_man {
        std::vector<transfer_figures> figures;
        recorder() { install_gui_man(this); }
        ~recorder() override { install_gui_man(nullptr); }
        void add_transfer(transfer_op&) override {}
        void update_transfer(transfer_op& op) override { figures.push_back(op.figures()); }
        void remove_transfer(transfer_op&) override {}
        bool ask_error_retry(std::string_view) override { return false; }
        bool ask_cancel_retry() override { return false; }
    } bridge;
    struct retry_once final : inetwork_layer_error_callback {
        int asked = 0;
        bool on_error(std::string_view) override { return ++asked == 1; }
        bool on_cancel() override { return false; }
    } answers;
    // Fails once at half the file, then gives it whole from its first byte; the clock runs 40 ms
    // a block so each block is reported.
    struct cut_source final : inetwork_layer_callback {
        const std::string& data;
        platform::scoped_fake_tick& tick;
        std::size_t at = 0;
        bool cut = false;
        cut_source(const std::string& d, platform::scoped_fake_tick& t) : data(d), tick(t) {}
        bool read_next(char* buffer, std::size_t length, bool restart) override {
            tick.advance(40);
            if (restart) at = 0;
            if (!cut && at >= data.size() / 2) return !(cut = true);
            if (at + length > data.size()) return false;
            std::memcpy(buffer, data.data() + at, length);
            at += length;
            return true;
        }
    };
    auto l = layer(params());
    l->set_error_callback(&answers);
    platform::scoped_fake_tick tick(5000);
    const std::string data = pattern(2 << 20, 7);
    cut_source source(data, tick);
    test_connection conn;
    transfer_op op("/again.bin", 0, 0, op_write, *conn.get_op_list(), get_thread_cancel_event(), data.size());
    EXPECT_EQ(l->upload("/again.bin", data.size(), &op, &source), data.size()) << server->log();
    EXPECT_EQ(answers.asked, 1);
    EXPECT_EQ(read_file(root / "again.bin"), data);
    ASSERT_GE(bridge.figures.size(), 3u);
    bool retried = false;
    for (std::size_t i = 1; i < bridge.figures.size(); ++i) {
        EXPECT_GE(bridge.figures[i].done, bridge.figures[i - 1].done) << "never goes back";
        retried = retried || bridge.figures[i].state == transfer_state::retrying;
    }
    EXPECT_TRUE(retried) << "the resend was shown as one";
    EXPECT_EQ(bridge.figures.back().done, data.size());
    EXPECT_EQ(bridge.figures.back().state, transfer_state::sending);
}

// Small files one after another, each on a new session, as a tree unpacked onto a drive sends
// them: no upload waits out the transfer loop's poll bound (a second) for a reply libcurl did not
// hand over a socket for.
TEST_P(FtpLayerOnServer, SmallUploadsDoNotStall) {
    const std::string data(1024, 'u');
    std::chrono::steady_clock::duration longest{};
    for (int i = 0; i < 30; ++i) {
        auto l = layer(params());
        string_source source(data);
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(l->upload("/small " + std::to_string(i), data.size(), nullptr, &source), data.size()) << server->log();
        longest = std::max(longest, std::chrono::steady_clock::now() - begin);
    }
    EXPECT_LT(longest, std::chrono::milliseconds(700));
}

// The cache stores an empty file through create_empty_file (an upload of nothing answers 0, as a
// failure does): the file appears, and an existing one is emptied.
TEST_P(FtpLayerOnServer, EmptyFilesAreCreated) {
    write_file(root / "full", "data");
    auto l = layer(params());
    EXPECT_TRUE(l->create_empty_file("/new empty")) << server->log();
    EXPECT_TRUE(l->create_empty_file("/full")) << server->log();
    for (const char* name : {"new empty", "full"}) {
        ASSERT_TRUE(fs::is_regular_file(root / name)) << name;
        EXPECT_EQ(fs::file_size(root / name), 0u) << name;
    }
    EXPECT_FALSE(l->create_empty_file("/"));
    EXPECT_FALSE(l->create_empty_file("/no such folder/f"));
}

TEST_P(FtpLayerOnServer, FolderAndFileCommands) {
    write_file(root / "file", "1234");
    auto l = layer(params());
    EXPECT_TRUE(l->make_folder("/new folder"));
    EXPECT_TRUE(fs::is_directory(root / "new folder"));
    EXPECT_TRUE(l->rename("/file", "/new folder/moved", false));
    EXPECT_EQ(read_file(root / "new folder" / "moved"), "1234");
    EXPECT_TRUE(l->rename("/new folder", "/renamed", true));
    EXPECT_TRUE(fs::exists(root / "renamed" / "moved"));
    EXPECT_FALSE(l->remove("/renamed", true)) << "not empty";
    EXPECT_TRUE(l->remove("/renamed/moved", false));
    EXPECT_TRUE(l->remove("/renamed", true));
    EXPECT_FALSE(fs::exists(root / "renamed"));
    EXPECT_FALSE(l->remove("/", true)) << "the drive's root is never removed";
}

// What the server refuses for good (a 5xx reply) is told apart from a failure that may pass, and
// noted with the server's own reply.
TEST_P(FtpLayerOnServer, RefusalsAreToldFromFailuresThatMayPass) {
    auto l = layer(params());
    // Made after the layer gave the root to the account: the test's own, not the account's to write.
    fs::create_directories(root / "locked");
    write_file(root / "locked" / "f.txt", "kept");
    const std::string data = "refused data";
    string_source src(data);
    const std::vector<std::pair<const char*, std::function<bool()>>> changes = {
        {"delete", [&] { return l->remove("/locked/f.txt", false); }},
        {"remove a folder", [&] { return l->remove("/locked", true); }},
        {"make a folder", [&] { return l->make_folder("/locked/d"); }},
        {"rename", [&] { return l->rename("/locked/f.txt", "/locked/g.txt", false); }},
        {"upload", [&] { return l->upload("/locked/new.txt", data.size(), nullptr, &src) == data.size(); }},
        {"create an empty file", [&] { return l->create_empty_file("/locked/empty"); }},
        {"delete what is not there", [&] { return l->remove("/missing", false); }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        remote_failure::clear();
        EXPECT_FALSE(change());
        // pure-ftpd answers a refused rename with 451, a reply that by its code may pass.
        if (GetParam().kind == ftp_server_kind::pure_ftpd && std::string(what) == "rename") {
            EXPECT_FALSE(remote_failure::last().refused) << remote_failure::last().text;
            continue;
        }
        EXPECT_TRUE(remote_failure::last().refused) << remote_failure::last().text;
        EXPECT_EQ(remote_failure::last().text.substr(0, 1), "5") << remote_failure::last().text;
    }
    EXPECT_EQ(read_file(root / "locked" / "f.txt"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "locked"), fs::directory_iterator()), 1);

    // No server at all: it may be there later.
    ftp_params nowhere = params();
    nowhere.port = testsupport::free_loopback_port();
    auto gone = layer(nowhere);
    remote_failure::clear();
    EXPECT_FALSE(gone->remove("/x", false));
    EXPECT_FALSE(remote_failure::last().refused);
    EXPECT_FALSE(remote_failure::last().text.empty());
}

// A name holding a line break would end the command and start another one.
TEST_P(FtpLayerOnServer, NamesWithLineBreaksAreRefused) {
    write_file(root / "victim", "keep");
    auto l = layer(params());
    EXPECT_FALSE(l->make_folder("/a\r\nDELE /victim"));
    EXPECT_FALSE(l->remove("/a\nDELE /victim", false));
    EXPECT_FALSE(l->rename("/victim", "/b\rDELE /victim", false));
    std::string buffer(4, '\0');
    EXPECT_EQ(l->read_to_buffer("/victim\r\n", 0, 4, buffer.data()), 0u);
    EXPECT_EQ(read_file(root / "victim"), "keep");
    EXPECT_EQ(fs::directory_iterator(root)->path().filename(), "victim");
}

// "ftp://host/site": the drive shows the site's folder, for URLs and for commands alike.
TEST_P(FtpLayerOnServer, TheSitePathIsTheDrivesRoot) {
    fs::create_directories(root / "pub" / "sub");
    write_file(root / "pub" / "in pub", "p");
    write_file(root / "outside", "o");
    ftp_params p = params();
    p.path = "/pub";
    auto l = layer(p);
    collecting_list top;
    ASSERT_TRUE(l->list("/", &top));
    EXPECT_EQ(top.entries.size(), 2u);
    EXPECT_TRUE(top.entries.count(u"in pub"));
    EXPECT_TRUE(l->make_folder("/made"));
    EXPECT_TRUE(fs::is_directory(root / "pub" / "made"));
    const std::string one = "1";
    string_source source(one);
    EXPECT_EQ(l->upload("/sub/up", 1, nullptr, &source), 1u);
    EXPECT_EQ(read_file(root / "pub" / "sub" / "up"), "1");
    EXPECT_TRUE(l->remove("/in pub", false));
    EXPECT_TRUE(fs::exists(root / "outside"));
    EXPECT_FALSE(fs::exists(root / "pub" / "in pub"));
}

// Ten readers at once with MaxSessions 4: the server never sees more than four connections.
TEST_P(FtpLayerOnServer, MaxSessionsHoldsAtTheServer) {
    const std::string data = pattern(3 * 65536, 11);
    for (int f = 0; f < 10; ++f) write_file(root / ("f" + std::to_string(f)), data);
    ftp_limits limits;
    limits[ftp_limits::MaxSessions] = 4;
    limits[ftp_limits::MaxReadSessions] = 4;
    limits[ftp_limits::MaxRandomSessions] = 4;
    limits[ftp_limits::MaxSequentialSessions] = 4;
    auto l = layer(params(), limits);
    testsupport::connection_peak watch(server->port());
    std::atomic<int> good{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 10; ++r)
        readers.emplace_back([&, r] {
            for (int round = 0; round < 3; ++round) {
                std::string buffer(65536, '\0');
                const std::string path = "/f" + std::to_string((r + round) % 10);
                if (l->read_to_buffer(path, 65536, 65536, buffer.data()) == 65536 && buffer == data.substr(65536, 65536))
                    ++good;
                collecting_sink sink;
                if (l->read_to_callback(path, 0, data.size(), nullptr, &sink) == data.size() && sink.bytes == data) ++good;
            }
        });
    for (auto& t : readers) t.join();
    const int peak = watch.stop();
    EXPECT_EQ(good, 60);
    EXPECT_GT(peak, 0);
    EXPECT_LE(peak, 4);
}

// Idle sessions are reused, and closed once idle longer than the time-out (fake tick).
TEST_P(FtpLayerOnServer, SessionsAreReusedAndExpire) {
    platform::scoped_fake_tick tick(100);
    auto l = layer(params());
    collecting_list a, b;
    ASSERT_TRUE(l->list("/", &a));
    ASSERT_TRUE(l->make_folder("/x"));
    ASSERT_TRUE(l->list("/", &b));
    EXPECT_TRUE(wait_for_connections(server->port(), 1)) << server_connections(server->port());
    auto counts = l->sessions().get_counts();
    EXPECT_EQ(counts.idle_bound + counts.idle_unbound, 1u);
    tick.advance(5000);
    l->sessions().expire_idle();
    EXPECT_EQ(l->sessions().get_counts().idle_bound, 1u) << "exactly the time-out: kept";
    tick.advance(1);
    l->sessions().expire_idle();
    EXPECT_EQ(l->sessions().get_counts().idle_bound, 0u);
    EXPECT_TRUE(wait_for_connections(server->port(), 0)) << server_connections(server->port());
}

// The home folder is found once, whichever thread asks first.
TEST_P(FtpLayerOnServer, ConcurrentCommandsFindTheHomeOnce) {
    auto l = layer(params());
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] { ok += l->make_folder("/d" + std::to_string(i)) ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 6);
    EXPECT_TRUE(l->home_known());
    EXPECT_EQ(l->home(), "") << "chrooted: the server reports /";
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(fs::is_directory(root / ("d" + std::to_string(i))));
}

// Logins a test may see after `resets` downloads were ended early: a server that does not answer
// within a second once a download's data connection is reset (pure-ftpd now and then, any server on
// a loaded machine) loses that control connection instead of having it used again. A login per
// operation would still be many more.
int logins_allowed(int resets) { return 1 + resets; }

// A file read block after block, as the cache reads it, is one download on one login: no REST, no
// ABOR, no second USER, also over a skipped block. A read elsewhere goes on the same login with
// REST + RETR; reads that continue it send nothing more.
TEST_P(FtpLayerOnServer, SequentialReadsContinueOneDownload) {
    const std::uint64_t block = ftp_network_layer::block_size;
    const std::string data = pattern(20 * block + 1234, 21);
    write_file(root / "big file.bin", data);
    testsupport::ftp_command_tap tap(server->port());
    ftp_params p = params();
    p.port = tap.port();
    auto l = layer(p);
    for (std::uint64_t at = 0; at < 10 * block; at += block) {
        std::string buffer(block, '\0');
        ASSERT_EQ(l->read_to_buffer("/big file.bin", at, block, buffer.data()), block) << at;
        ASSERT_EQ(buffer, data.substr(at, block)) << at;
    }
    collecting_sink streamed;  // the sequential kind of read continues the same download
    ASSERT_EQ(l->read_to_callback("/big file.bin", 10 * block, 3 * block, nullptr, &streamed), 3 * block);
    EXPECT_EQ(streamed.bytes, data.substr(10 * block, 3 * block));
    // A block skipped, as when another reader took it: the download reads over it.
    std::string after_gap(block, '\0');
    ASSERT_EQ(l->read_to_buffer("/big file.bin", 14 * block, block, after_gap.data()), block);
    EXPECT_EQ(after_gap, data.substr(14 * block, block));
    EXPECT_EQ(tap.count("USER"), 1) << tap.transcript();
    EXPECT_EQ(tap.count("RETR"), 1) << tap.transcript();
    EXPECT_EQ(tap.count("REST"), 0) << tap.transcript();
    EXPECT_EQ(tap.count("ABOR"), 0) << tap.transcript();

    // Back to block 2, then on to the file's end in pieces that do not meet block bounds.
    std::string piece(block, '\0');
    ASSERT_EQ(l->read_to_buffer("/big file.bin", 2 * block, block, piece.data()), block);
    EXPECT_EQ(piece, data.substr(2 * block, block));
    std::uint64_t at = 3 * block;
    for (const std::uint64_t length : {std::uint64_t{1}, std::uint64_t{70000}, std::uint64_t{5 * block}}) {
        std::string buffer(length, '\0');
        ASSERT_EQ(l->read_to_buffer("/big file.bin", at, length, buffer.data()), length) << at;
        ASSERT_EQ(buffer, data.substr(at, length)) << at;
        at += length;
    }
    std::string tail(data.size() - at + 100, '\0');
    ASSERT_EQ(l->read_to_buffer("/big file.bin", at, tail.size(), tail.data()), data.size() - at) << "short at the end";
    EXPECT_EQ(tail.substr(0, data.size() - at), data.substr(at));
    EXPECT_GE(tap.count("USER"), 1);
    EXPECT_LE(tap.count("USER"), logins_allowed(1)) << tap.transcript();
    EXPECT_EQ(tap.count("REST"), 1) << tap.transcript();
    EXPECT_EQ(tap.count("RETR"), 2) << tap.transcript();
}

// A read elsewhere in a file whose download is paused for the read that continues it goes on a
// connection of its own: the download goes on where it paused, with no second REST + RETR, so the
// server sends its bytes once.
TEST_P(FtpLayerOnServer, AReadElsewhereLeavesTheFilesPausedDownloadAlone) {
    const std::uint64_t block = ftp_network_layer::block_size;
    const std::string data = pattern(16 * block, 23);
    write_file(root / "paused.bin", data);
    testsupport::ftp_command_tap tap(server->port());
    ftp_params p = params();
    p.port = tap.port();
    auto l = layer(p);
    collecting_sink first;
    ASSERT_EQ(l->read_to_callback("/paused.bin", 0, 2 * block, nullptr, &first), 2 * block);
    EXPECT_EQ(first.bytes, data.substr(0, 2 * block));
    std::string elsewhere(block, '\0');
    // Beyond the distance a download reads over to serve a read.
    ASSERT_EQ(l->read_to_buffer("/paused.bin", 14 * block, block, elsewhere.data()), block);
    EXPECT_EQ(elsewhere, data.substr(14 * block, block));
    collecting_sink rest;
    ASSERT_EQ(l->read_to_callback("/paused.bin", 2 * block, 2 * block, nullptr, &rest), 2 * block);
    EXPECT_EQ(rest.bytes, data.substr(2 * block, 2 * block));
    EXPECT_EQ(tap.count("RETR"), 2) << tap.transcript();
    EXPECT_EQ(tap.count("REST"), 1) << tap.transcript();
}

// Transfers name their file whole from the server's root: a session that stepped into a folder
// for a listing or another transfer steps into no other (and back) first, so opening a file costs
// the data connection and the RETR alone. Names with blanks and '#' stay whole on every server.
TEST_P(FtpLayerOnServer, TransfersStepIntoNoFolder) {
    const std::string top = pattern(300000, 51), inner = pattern(200000, 52), up = pattern(70000, 53);
    write_file(root / "top file.bin", top);
    fs::create_directories(root / "sub dir");
    fs::create_directories(root / "other");
    write_file(root / "sub dir" / "in #1.bin", inner);
    testsupport::ftp_command_tap tap(server->port());
    // One session: each operation takes it over from the one before.
    ftp_limits one;
    one[ftp_limits::MaxSessions] = 1;
    auto l = layer_through(tap, one);
    collecting_list listing;
    ASSERT_TRUE(l->list("/sub dir", &listing)) << server->log();
    EXPECT_EQ(listing.entries.size(), 1u);
    tap.clear();
    string_source source(up);
    ASSERT_EQ(l->upload("/other/up #2.bin", up.size(), nullptr, &source), up.size()) << tap.transcript();
    EXPECT_EQ(read_file(root / "other" / "up #2.bin"), up);
    // Each read below sends the data connection's command, REST when not from the start, and
    // RETR; a new login's commands come before when the server dropped the session after the
    // download before was ended early (see logins_allowed), and are not counted.
    struct read_case {
        const char* path;
        const std::string& data;
        std::uint64_t offset;
        int commands;
    };
    const auto transfer_commands = [&] {
        int n = 0;
        for (const char* verb : {"EPSV", "PASV", "EPRT", "PORT", "REST", "RETR", "CWD"}) n += tap.count(verb);
        return n;
    };
    for (const read_case& c : {read_case{"/top file.bin", top, 0, 2}, read_case{"/sub dir/in #1.bin", inner, 4096, 3}}) {
        tap.clear();
        collecting_sink sink;
        ASSERT_EQ(l->read_to_callback(c.path, c.offset, 65536, nullptr, &sink), 65536u) << c.path;
        EXPECT_TRUE(sink.bytes == c.data.substr(c.offset, 65536)) << c.path;
        EXPECT_EQ(transfer_commands(), c.commands) << c.path << "\n" << tap.transcript();
        EXPECT_EQ(tap.count("CWD"), 0) << tap.transcript();
        EXPECT_LE(tap.count("USER"), logins_allowed(1)) << tap.transcript();
    }
    // A listing after them still finds its folder.
    collecting_list again;
    ASSERT_TRUE(l->list("/other", &again)) << tap.transcript();
    EXPECT_EQ(again.entries.size(), 1u);
}

// Uploads of many small files, listings and commands go on the one logged-in session; a read
// between them still gets its bytes right after the upload ended its download.
TEST_P(FtpLayerOnServer, ManySmallOperationsShareOneLogin) {
    const std::string data = pattern(3 * ftp_network_layer::block_size, 22);
    write_file(root / "r.bin", data);
    testsupport::ftp_command_tap tap(server->port());
    ftp_params p = params();
    p.port = tap.port();
    auto l = layer(p);
    const std::uint64_t block = ftp_network_layer::block_size;
    std::vector<std::string> files;
    for (int i = 0; i < 30; ++i) {
        files.push_back(pattern(4096, 100 + static_cast<unsigned>(i)));
        string_source source(files.back());
        ASSERT_EQ(l->upload("/s-" + std::to_string(i), 4096, nullptr, &source), 4096u) << i;
        if (i % 10 == 0) {
            std::string buffer(block, '\0');
            const std::uint64_t at = static_cast<std::uint64_t>(i / 10) * block;
            ASSERT_EQ(l->read_to_buffer("/r.bin", at, block, buffer.data()), block);
            EXPECT_EQ(buffer, data.substr(at, block)) << i;
        }
    }
    ASSERT_TRUE(l->make_folder("/sub"));
    collecting_list listing;
    ASSERT_TRUE(l->list("/", &listing));
    EXPECT_EQ(listing.entries.size(), 32u);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(read_file(root / ("s-" + std::to_string(i))), files[static_cast<std::size_t>(i)]) << i;
    // Each of the three reads' downloads ended early by the next upload.
    EXPECT_GE(tap.count("USER"), 1);
    EXPECT_LE(tap.count("USER"), logins_allowed(3)) << tap.transcript();
    EXPECT_EQ(tap.count("STOR"), 30) << tap.transcript();
}

// Takes `step` bytes at a time, as a reader that asks for more only after it had the last ones:
// once those arrived it has no room until the layer waits for it, and each wait first runs
// while_waiting. Bytes beyond its room are refused.
struct paced_sink final : inetwork_layer_read_callback {
    paced_sink(std::uint64_t step, std::function<void()> while_waiting)
        : step(step), allowed(step), while_waiting(std::move(while_waiting)) {}
    bool on_data(const char* data, std::size_t length, bool end) override {
        if (end) return true;
        if (bytes.size() + length > allowed) {
            overrun = true;
            return false;
        }
        bytes.append(data, length);
        return true;
    }
    std::uint64_t room() override { return allowed - bytes.size(); }
    bool wait_for_room() override {
        ++waits;
        while_waiting();
        allowed += step;
        return true;
    }
    const std::uint64_t step;
    std::uint64_t allowed;
    std::function<void()> while_waiting;
    std::string bytes;
    int waits = 0;
    bool overrun = false;
};

// A download waiting for its reader holds no session. Under a limit of one session another file
// is read meanwhile on the waiting download's connection, and the download starts again where it
// paused; under a larger limit the other file gets a connection of its own and the paused
// download goes on with no new command.
TEST_P(FtpLayerOnServer, ADownloadWaitingForItsReaderLeavesItsSessionToOtherFiles) {
    const std::uint64_t block = ftp_network_layer::block_size;
    const std::string a = pattern(6 * block, 31), b = pattern(block + 17, 32);
    write_file(root / "a.bin", a);
    write_file(root / "b.bin", b);
    struct case_t {
        int max_sessions;
        int retrs;  // a's, b's twice, and a's again after each of b's reads when they shared one
    };
    for (const case_t c : {case_t{1, 5}, case_t{4, 3}}) {
        SCOPED_TRACE(c.max_sessions);
        ftp_limits limits;
        limits[ftp_limits::MaxSessions] = c.max_sessions;
        testsupport::ftp_command_tap tap(server->port());
        ftp_params p = params();
        p.port = tap.port();
        auto l = layer(p, limits);
        testsupport::connection_peak watch(server->port());
        std::vector<std::size_t> in_use_while_waiting;
        int b_reads = 0;
        paced_sink sink(2 * block, [&] {
            in_use_while_waiting.push_back(l->sessions().get_counts().in_use);
            std::string buffer(b.size(), '\0');
            if (l->read_to_buffer("/b.bin", 0, b.size(), buffer.data()) == b.size() && buffer == b) ++b_reads;
        });
        EXPECT_EQ(l->read_to_callback("/a.bin", 0, a.size(), nullptr, &sink), a.size());
        const int peak = watch.stop();
        EXPECT_FALSE(sink.overrun) << "bytes came beyond the reader's room";
        EXPECT_TRUE(sink.bytes == a);
        EXPECT_EQ(sink.waits, 2);
        EXPECT_EQ(b_reads, 2);
        EXPECT_EQ(in_use_while_waiting, (std::vector<std::size_t>{0, 0}));
        EXPECT_LE(peak, c.max_sessions);
        EXPECT_EQ(tap.count("RETR"), c.retrs) << tap.transcript();
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpLayerOnServer,
                         ::testing::Values(mode{ftp_server_kind::vsftpd, true}, mode{ftp_server_kind::vsftpd, false},
                                           mode{ftp_server_kind::proftpd, true}, mode{ftp_server_kind::proftpd, false},
                                           mode{ftp_server_kind::pure_ftpd, true},
                                           mode{ftp_server_kind::pure_ftpd, false}),
                         mode_name);

// Active mode really connects back: vsftpd logs the client's PORT or EPRT command.
TEST(FtpLayerModes, ActiveModeSendsPort) {
    temp_dir dir;
    fs::create_directories(dir.path / "root");
    write_file(dir.path / "root" / "f", "data");
    ftp_server server(testsupport::ftp_server_options{ftp_server_kind::vsftpd, dir.path / "root"});
    for (bool passive : {true, false}) {
        ftp_params p;
        p.server_host = "127.0.0.1";
        p.port = server.port();
        p.user = server.account().name;
        p.password = server.account().password;
        p.passive = passive;
        ftp_network_layer l(p, ftp_limits{});
        std::string buffer(4, '\0');
        EXPECT_EQ(l.read_to_buffer("/f", 0, 4, buffer.data()), 4u);
        EXPECT_EQ(buffer, "data");
        const std::string log = server.log();
        const bool port_seen = log.find("\"EPRT") != std::string::npos || log.find("\"PORT") != std::string::npos;
        EXPECT_EQ(port_seen, !passive) << log;
    }
}

// Listings are read in the drive's code page: CP949 names on a CP949 drive come back as the
// same text, and the path resolver turns them back into the same bytes.
TEST(FtpLayerCodePages, ListingsUseTheDrivesCodePage) {
    temp_dir dir;
    fs::create_directories(dir.path / "root");
    const std::u16string name = u"한글 이름.txt";
    const std::string cp949 = *platform::encode(name, 949);
    write_file(dir.path / "root" / cp949, "x");
    ftp_server server(testsupport::ftp_server_options{ftp_server_kind::vsftpd, dir.path / "root"});
    ftp_params p;
    p.server_host = "127.0.0.1";
    p.port = server.port();
    p.user = server.account().name;
    p.password = server.account().password;
    p.passive = 1;
    p.code_page = 949;
    ftp_network_layer l(p, ftp_limits{});
    collecting_list got;
    ASSERT_TRUE(l.list("/", &got));
    ASSERT_EQ(got.entries.size(), 1u);
    EXPECT_EQ(got.entries.begin()->first, name);
    // The same bytes read as UTF-8 are no name at all: they are left out rather than mangled.
    p.code_page = 65001;
    ftp_network_layer utf8(p, ftp_limits{});
    collecting_list none;
    ASSERT_TRUE(utf8.list("/", &none));
    EXPECT_TRUE(none.entries.empty());
}

}  // namespace

// The progress bridge end to end: the real service program with its bridge switched on, a WebDAV
// drive on Apache mod_dav, and a progress window played by a client of the real command pipe that
// attaches with 'pwat' and reads the records of the transfers the drive makes.

#include "protocol/cmd_client_records.hpp"
#include "protocol/progress_records.hpp"
#include "service/ground/settings.hpp"
#include "tests/support/ftp_server.hpp"
#include "tests/support/service_drives.hpp"
#include "tests/support/tcp_relay.hpp"

#include "platform/codepage.hpp"
#include "platform/registry.hpp"

#include <map>
#include <sys/syscall.h>

namespace {

using namespace testsupport;
namespace pr = progress_records;

class ProgressBridge : public service_drive_test {
protected:
    void before_start() override
    {
        auto key = platform::registry_key::create(platform::registry_hive::local_machine, service_settings_key);
        ASSERT_TRUE(key);
        key->set_dword("EnableProgressWindow", 1);
    }

    // 'pwat' on a new client of the command pipe: the answer's result byte.
    static std::optional<std::uint8_t> attach(platform::message_pipe& pipe)
    {
        EXPECT_EQ(pipe.write(pr::write_attach()).status, pipe_status::ok);
        auto r = reply(pipe, 10000);
        if (!r || r->size() != 12) return std::nullopt;
        return (*r)[8];
    }

    // Reads records until one satisfies `wanted` (within 20 s); every record read is kept, also
    // by the window that read it.
    template<class T>
    std::optional<T> wait_for(platform::message_pipe& window, const std::function<bool(const T&)>& wanted)
    {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            auto message = next_message(window, 500);
            if (!message) continue;
            auto record = pr::read_service_record(*message);
            EXPECT_TRUE(record) << "a record the window can read";
            if (!record) return std::nullopt;
            seen.push_back(*record);
            seen_by[window.fd()].push_back(*record);
            if (auto* r = std::get_if<T>(&*record); r && wanted(*r)) return *r;
        }
        return std::nullopt;
    }
    // The names of every transfer the window was shown begin.
    std::vector<std::u16string> begun_in(platform::message_pipe& window)
    {
        std::vector<std::u16string> names;
        for (const auto& r : seen_by[window.fd()])
            if (auto* b = std::get_if<pr::begin_event>(&r)) names.push_back(b->name);
        return names;
    }
    static void send(platform::message_pipe& window, const pr::bytes& record)
    {
        ASSERT_EQ(window.write(record).status, pipe_status::ok);
    }

    // Runs f on a thread that is the test account (its uid, group and no other groups) and no
    // longer root; the thread's identity ends with it.
    static void as_user(const std::function<void()>& f)
    {
        const ftp_account& a = ftp_test_account();
        std::thread([&] {
            ASSERT_EQ(::syscall(SYS_setgroups, 0, nullptr), 0);
            ASSERT_EQ(::syscall(SYS_setresgid, a.gid, a.gid, -1), 0);
            ASSERT_EQ(::syscall(SYS_setresuid, a.uid, a.uid, -1), 0);
            f();
        }).join();
    }
    static platform::message_pipe connect_as_user()
    {
        platform::message_pipe pipe;
        as_user([&] { pipe = connect(); });
        return pipe;
    }
    // The site through a relay in front of the server.
    cvdtserv_cmds::mount_dav_cmd site_through(const tcp_relay& relay, std::string_view mount_point) const
    {
        auto m = site(mount_point);
        m.URL = "http://127.0.0.1:" + std::to_string(relay.port()) + "/";
        return m;
    }
    static std::string pattern(std::size_t size)
    {
        std::string s(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            s[i] = char((i * 7 + i / 4096) & 0xFF);
        return s;
    }

    std::vector<pr::service_record> seen;
    std::map<int, std::vector<pr::service_record>> seen_by;
};

TEST_F(ProgressBridge, AnAttachedWindowSeesTheDrivesTransfersBeginAndEnd)
{
    const std::string data(200000, 'd');
    server_->write_file("big.bin", data);
    auto pipe = connect();
    ASSERT_EQ(mount(pipe, site("X")).result, 0);

    auto window = connect();
    ASSERT_EQ(attach(window), 1);
    auto second = connect();
    EXPECT_EQ(attach(second), 0) << "one window a user";

    // 'snaw' shows the window: it is made first.
    EXPECT_TRUE(command_ok(pipe, write_header_only(cmd::snaw)));
    EXPECT_TRUE(wait_for<pr::window_event>(window, [](auto& e) { return e.code == cmd::pwcr; }));
    EXPECT_TRUE(wait_for<pr::window_event>(window, [](auto& e) { return e.code == cmd::pwsh; }));

    ASSERT_EQ(window.write(pr::write_reports(true)).status, pipe_status::ok);
    std::string read_back;
    std::thread reader([&] {
        std::ifstream in(link('X') / "big.bin", std::ios::binary);
        read_back.assign(std::istreambuf_iterator<char>(in), {});
    });
    // Rows name the file under the drive's folder.
    const std::u16string big_name = platform::utf8_to_utf16((link('X') / "big.bin").string());
    const std::u16string up_name = platform::utf8_to_utf16((link('X') / "up.txt").string());
    auto read = wait_for<pr::begin_event>(window, [&](auto& b) { return b.name == big_name && b.item_kind == 1; });
    reader.join();
    if (!read)
        for (const auto& r : seen)
            if (auto* b = std::get_if<pr::begin_event>(&r))
                ADD_FAILURE() << "began: kind " << b->item_kind << " " << platform::utf16_to_utf8(b->name);
    ASSERT_TRUE(read) << "the read of big.bin began";
    EXPECT_GT(read->total, 0u);
    EXPECT_EQ(read_back, data);
    EXPECT_TRUE(wait_for<pr::end_event>(window, [&](auto& e) { return e.serial == read->serial; }));

    {
        std::ofstream out(link('X') / "up.txt", std::ios::binary);
        out << std::string(5000, 'u');
    }
    auto upload = wait_for<pr::begin_event>(window, [&](auto& b) {
        return b.name == up_name && b.item_kind == 2 && b.total == 5000;
    });
    ASSERT_TRUE(upload) << "the upload of up.txt began";
    EXPECT_TRUE(wait_for<pr::end_event>(window, [&](auto& e) { return e.serial == upload->serial; }));
    EXPECT_TRUE(eventually([&] { return server_->read_file("up.txt") == std::string(5000, 'u'); }));

    // The window goes: the next one may attach.
    window.close();
    EXPECT_TRUE(eventually([&] {
        auto next = connect();
        return attach(next) == 1;
    }));
}

// Two users' windows at once: each is shown its own user's drives' uploads alone, and a cancel of
// the other's running upload is refused and leaves it running to its end.
TEST_F(ProgressBridge, TwoUsersWindowsWorkAtOnceEachSeeingAndCancellingOnlyItsOwn)
{
    tcp_relay relay(server_->port());
    relay.limit_rate(512 << 10);
    auto root_pipe = connect();
    ASSERT_EQ(mount(root_pipe, site("X")).result, 0);
    auto user_pipe = connect_as_user();
    ASSERT_EQ(mount(user_pipe, site_through(relay, "Y")).result, 0);

    auto root_window = connect();
    ASSERT_EQ(attach(root_window), 1);
    auto user_window = connect_as_user();
    ASSERT_EQ(attach(user_window), 1) << "the user's window attaches beside root's";
    auto user_second = connect_as_user();
    EXPECT_EQ(attach(user_second), 0) << "one window a user";
    send(root_window, pr::write_reports(true));
    send(user_window, pr::write_reports(true));

    // The user's upload takes seconds through the slow line.
    const std::string users = pattern(3 << 20);
    const std::u16string users_name = platform::utf8_to_utf16((link('Y') / "users.bin").string());
    std::thread user_writer([&] {
        as_user([&] { std::ofstream(link('Y') / "users.bin", std::ios::binary) << users; });
    });
    auto user_begin = wait_for<pr::begin_event>(user_window, [&](auto& b) {
        return b.name == users_name && b.item_kind == 2 && b.total == users.size();
    });
    ASSERT_TRUE(user_begin) << "the user's window shows the user's upload";
    std::ofstream(link('X') / "roots.txt", std::ios::binary) << "root's";
    const std::u16string roots_name = platform::utf8_to_utf16((link('X') / "roots.txt").string());
    auto root_begin = wait_for<pr::begin_event>(root_window, [&](auto& b) { return b.name == roots_name; });
    ASSERT_TRUE(root_begin) << "root's window shows root's upload";
    ASSERT_TRUE(wait_for<pr::end_event>(root_window, [&](auto& e) { return e.serial == root_begin->serial; }));

    // Each window cancels the other's upload: refused, while the user's still runs.
    ASSERT_LT(relay.client_bytes(), users.size()) << "the user's upload still runs";
    send(root_window, pr::write_cancel(user_begin->serial));
    auto root_answer = wait_for<pr::cancel_answer_event>(root_window, [&](auto& a) {
        return a.serial == user_begin->serial;
    });
    ASSERT_TRUE(root_answer);
    EXPECT_EQ(root_answer->outcome, pr::cancel_outcome::refused);
    send(user_window, pr::write_cancel(root_begin->serial));
    auto user_answer = wait_for<pr::cancel_answer_event>(user_window, [&](auto& a) {
        return a.serial == root_begin->serial;
    });
    ASSERT_TRUE(user_answer);
    EXPECT_EQ(user_answer->outcome, pr::cancel_outcome::refused);

    ASSERT_TRUE(wait_for<pr::end_event>(user_window, [&](auto& e) { return e.serial == user_begin->serial; }));
    user_writer.join();
    EXPECT_GE(relay.client_bytes(), users.size()) << "the user's upload went on to its end";
    EXPECT_TRUE(eventually([&] { return server_->read_file("users.bin") == users; }));
    for (const auto& name : begun_in(root_window))
        EXPECT_NE(name, users_name) << "root's window showed the user's upload";
    for (const auto& name : begun_in(user_window))
        EXPECT_TRUE(name.starts_with(platform::utf8_to_utf16(link('Y').string()))) << platform::utf16_to_utf8(name);
}

// A cancelled upload stops at once on a real server, whether it went up after the file's close or
// while the file was written: the window hears its cancel is being carried out, the body stops
// well short of its end, the server keeps no new copy, the service does not send it again by
// itself, and the data are kept in the owner's recovery folder. The files are far larger than the
// socket buffers take in at once: what they hold already goes on to the server.
TEST_F(ProgressBridge, ACancelledUploadStopsAndIsKeptNotSentAgain)
{
    struct Case {
        const char* letter;
        const char* name;
        bool written_first;  // the program closes the file before its upload begins
    };
    const Case cases[] = { { "X", "after-close.bin", true }, { "Y", "while-written.bin", false } };
    constexpr std::size_t size = 32 << 20;
    const std::string data = pattern(size);
    auto pipe = connect();
    auto window = connect();
    ASSERT_EQ(attach(window), 1);
    send(window, pr::write_reports(true));

    for (const Case& c : cases) {
        tcp_relay relay(server_->port());
        relay.limit_rate(512 << 10);
        ASSERT_EQ(mount(pipe, site_through(relay, c.letter)).result, 0) << c.name;
        const fs::path file = link(c.letter[0]) / c.name;
        const std::u16string name = platform::utf8_to_utf16(file.string());
        std::thread writer([&] {
            if (c.written_first) {
                // Written at one go and closed: the upload follows the close.
                std::ofstream(file, std::ios::binary) << data;
            } else {
                std::ofstream out(file, std::ios::binary);
                for (std::size_t at = 0; at < size; at += 1 << 20)
                    out.write(data.data() + at, 1 << 20);
            }
        });
        auto begin = wait_for<pr::begin_event>(window, [&](auto& b) { return b.name == name && b.item_kind == 2; });
        ASSERT_TRUE(begin) << c.name;
        const std::uint64_t before = relay.client_bytes();
        ASSERT_TRUE(eventually([&] { return relay.client_bytes() > before + (256 << 10); })) << "moving";

        send(window, pr::write_cancel(begin->serial));
        auto answer = wait_for<pr::cancel_answer_event>(window, [&](auto& a) { return a.serial == begin->serial; });
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->outcome, pr::cancel_outcome::stopping) << "the WebDAV upload can be stopped";
        ASSERT_TRUE(wait_for<pr::end_event>(window, [&](auto& e) { return e.serial == begin->serial; })) << c.name;
        EXPECT_LT(relay.client_bytes() - before, size / 2) << c.name << ": the body stopped well short of its end";
        writer.join();

        // Given up, not sent again: the data are kept, and the window is told where.
        const std::string told = "Not on the server; kept in ";
        auto kept = wait_for<pr::network_fail_event>(window, [&](auto& f) {
            return f.text.starts_with(told) && f.text.find(c.name) != std::string::npos;
        });
        ASSERT_TRUE(kept) << c.name << ": the window heard where the data are";
        std::ifstream in(kept->text.substr(told.size()), std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == data) << c.name;
        EXPECT_NE(server_->read_file(c.name), data) << c.name;
        EXPECT_LT(relay.client_bytes() - before, size / 2) << c.name << ": sent again";
        EXPECT_TRUE(unmount(pipe, c.letter)) << c.name;
    }
    std::ifstream log(root_ / "var/log/qmsvc.log");
    const std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(text.find("Upload cancelled by its user: /after-close.bin"), std::string::npos);
}

// A file written in order goes up while it is written: its row measures the bytes that reached
// the server against the size written so far, never goes back, says when the upload waits for
// the writer, and ends at the whole file.
TEST_F(ProgressBridge, AStreamedUploadShowsItsBytesAgainstTheGrowingFileAndItsWaits)
{
    auto pipe = connect();
    ASSERT_EQ(mount(pipe, site("X")).result, 0);
    auto window = connect();
    ASSERT_EQ(attach(window), 1);
    ASSERT_EQ(window.write(pr::write_reports(true)).status, pipe_status::ok);

    constexpr std::size_t chunk = 1 << 20, chunks = 12;
    const std::u16string name = platform::utf8_to_utf16((link('X') / "streamed.bin").string());
    std::thread writer([&] {
        std::ofstream out(link('X') / "streamed.bin", std::ios::binary);
        const std::string block(chunk, 's');
        for (std::size_t i = 0; i < chunks; ++i) {
            out.write(block.data(), block.size());
            out.flush();
            // Halfway the writer pauses: the upload has sent all there is and waits.
            if (i == chunks / 2) std::this_thread::sleep_for(1500ms);
        }
    });
    auto upload = wait_for<pr::begin_event>(window, [&](auto& b) { return b.name == name && b.item_kind == 2; });
    ASSERT_TRUE(upload) << "the upload began while the file was written";
    std::vector<pr::update_event> updates;
    auto end = wait_for<pr::end_event>(window, [&](auto& e) {
        return e.serial == upload->serial;
    });
    writer.join();
    ASSERT_TRUE(end);
    for (const auto& r : seen)
        if (auto* u = std::get_if<pr::update_event>(&r); u && u->serial == upload->serial) updates.push_back(*u);
    ASSERT_GE(updates.size(), 3u);
    bool waited = false;
    for (std::size_t i = 0; i < updates.size(); ++i) {
        const auto& u = updates[i];
        EXPECT_GT(u.total, 0u) << "the row has a size to measure against";
        EXPECT_LE(u.done, u.total);
        if (i > 0) {
            EXPECT_GE(u.done, updates[i - 1].done) << "never goes back";
            EXPECT_GE(u.total, updates[i - 1].total);
        }
        if (u.state == pr::update_state::waiting) waited = true;
        EXPECT_NE(u.state, pr::update_state::retrying);
    }
    EXPECT_TRUE(waited) << "the writer's pause shows as a wait";
    EXPECT_EQ(updates.back().done, chunk * chunks) << "the last figure is the whole file";
    EXPECT_EQ(updates.back().total, chunk * chunks);
    EXPECT_TRUE(eventually([&] { return server_->read_file("streamed.bin").size() == chunk * chunks; }));
}

// A change the server refuses is shown to the window with the server's word, once: it is not
// tried again.
TEST_F(ProgressBridge, AnAttachedWindowIsToldOfARefusedChange)
{
    // The test's own folder (root's): the server's user may not delete in it.
    fs::create_directories(server_->disk_path("locked"));
    std::ofstream(server_->disk_path("locked/f.txt")) << "kept";
    auto pipe = connect();
    ASSERT_EQ(mount(pipe, site("X")).result, 0);
    auto window = connect();
    ASSERT_EQ(attach(window), 1);
    ASSERT_EQ(window.write(pr::write_reports(true)).status, pipe_status::ok);
    ASSERT_TRUE(fs::exists(link('X') / "locked" / "f.txt"));

    ASSERT_TRUE(fs::remove(link('X') / "locked" / "f.txt"));
    const std::u16string removed_name = platform::utf8_to_utf16((link('X') / "locked" / "f.txt").string());
    auto removal = wait_for<pr::begin_event>(window, [&](auto& b) { return b.name == removed_name && b.item_kind == 3; });
    ASSERT_TRUE(removal) << "the delete of locked/f.txt began";
    auto fail = wait_for<pr::network_fail_event>(window, [&](auto& f) { return f.serial == removal->serial; });
    ASSERT_TRUE(fail) << "the window heard of the refusal";
    EXPECT_EQ(fail->text, "Forbidden");
    EXPECT_TRUE(wait_for<pr::end_event>(window, [&](auto& e) { return e.serial == removal->serial; }));
    EXPECT_TRUE(eventually([&] { return fs::exists(link('X') / "locked" / "f.txt"); })) << "the drive shows it again";
    EXPECT_EQ(server_->read_file("locked/f.txt"), "kept");
    EXPECT_EQ(server_->count_requests("DELETE"), 1u) << "a refusal is asked once";
}

// An upload the server refuses (its folder went from the server behind the drive's back): the
// program's bytes are kept in the owner's recovery folder, and the window is told where.
TEST_F(ProgressBridge, AnAttachedWindowIsToldWhereARefusedUploadIsKept)
{
    server_->make_folder("gone");
    auto pipe = connect();
    ASSERT_EQ(mount(pipe, site("X")).result, 0);
    auto window = connect();
    ASSERT_EQ(attach(window), 1);
    ASSERT_EQ(window.write(pr::write_reports(true)).status, pipe_status::ok);
    ASSERT_TRUE(fs::is_directory(link('X') / "gone"));
    // Listed while the server had it, so the drive takes the new file before the server refuses it.
    ASSERT_TRUE(fs::is_empty(link('X') / "gone"));
    fs::remove_all(server_->disk_path("gone"));

    std::ofstream(link('X') / "gone" / "new.txt", std::ios::binary) << "never on the server";
    const std::string told = "Not on the server; kept in ";
    auto kept = wait_for<pr::network_fail_event>(window, [&](auto& f) { return f.text.starts_with(told); });
    ASSERT_TRUE(kept) << "the window heard where the data are";
    const fs::path where = kept->text.substr(told.size());
    EXPECT_TRUE(where.string().starts_with((root_ / "var/lib/quillmap/recovered/0/X/gone/new.txt.").string()))
        << where;
    std::ifstream in(where, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "never on the server");
    EXPECT_FALSE(fs::exists(server_->disk_path("gone/new.txt")));
}

// The drive ends before the server, stopped, has seen a delete and a rename: the window hears of
// each as not done, named.
class ProgressBridgeShortWait : public ProgressBridge {
protected:
    void before_start() override
    {
        ProgressBridge::before_start();
        auto key = platform::registry_key::create(platform::registry_hive::local_machine, service_settings_key);
        ASSERT_TRUE(key);
        key->set_dword("UnmountWaitLimit", 2000);
    }
};

TEST_F(ProgressBridgeShortWait, AnAttachedWindowIsToldOfChangesNotDoneWhenTheDriveGoes)
{
    server_->write_file("torm.txt", "victim");
    server_->write_file("tomv.txt", "mv me");
    auto pipe = connect();
    ASSERT_EQ(mount(pipe, site("X")).result, 0);
    ASSERT_TRUE(fs::exists(link('X') / "torm.txt"));
    ASSERT_TRUE(fs::exists(link('X') / "tomv.txt"));
    auto window = connect();
    ASSERT_EQ(attach(window), 1);
    ASSERT_EQ(window.write(pr::write_reports(true)).status, pipe_status::ok);
    server_.reset();

    ASSERT_TRUE(fs::remove(link('X') / "torm.txt"));
    fs::rename(link('X') / "tomv.txt", link('X') / "moved.txt");
    EXPECT_FALSE(unmount(pipe, "X")) << "the answer says not everything arrived";
    for (const std::string told : {"Not done on the server: delete /torm.txt",
                                   "Not done on the server: rename /tomv.txt -> /moved.txt"})
        EXPECT_TRUE(wait_for<pr::network_fail_event>(window, [&](auto& f) { return f.text == told; })) << told;
}

} // namespace

// A local user against the root service: the real service program, its driver and Apache, with the
// client side run as the unprivileged test account. Each test tries what such a user might do to
// reach root's or another user's drives, folders, records or disk, and checks the sound outcome.

#include "platform/codepage.hpp"
#include "platform/registry.hpp"
#include "service/core/automount_records.hpp"
#include "protocol/cmd_client_records.hpp"
#include "service/ground/settings.hpp"
#include "tests/support/ftp_server.hpp"
#include "tests/support/service_drives.hpp"

#include <sys/syscall.h>

namespace {

using namespace testsupport;

// Fixture whose client side acts as the FTP test account against the root service. It prepares a
// home folder owned by that account and a per-user drive cap of max_drives, then offers helpers
// for listing, restarting and reading the log.
class LocalUser : public service_drive_test {
protected:
    void before_start() override
    {
        // The account's uid and gid are the ones every as_user thread switches to.
        const ftp_account& a = ftp_test_account();
        uid_ = a.uid;
        gid_ = a.gid;
        home_ = root_ / "home";
        fs::create_directories(home_);
        // The home folder is given to the account so it can create the folders it later mounts on
        // as its own.
        ASSERT_EQ(::chown(home_.c_str(), uid_, gid_), 0);
        auto settings = platform::registry_key::create(platform::registry_hive::local_machine, service_settings_key);
        ASSERT_TRUE(settings);
        // The cap that the cap tests count against is written into the service settings.
        settings->set_dword("MaxDrivesPerUser", max_drives);
    }

    // Runs f on a thread that is the test account (its uid, group and no other groups) and no longer
    // root; the thread's identity ends with it.
    void as_user(const std::function<void()>& f) const
    {
        // The identity is switched on a fresh thread with raw syscalls. On Linux these change only
        // the calling thread, unlike the libc wrappers that apply to every thread, so the main
        // test thread stays root.
        std::thread([&] {
            // The order matters: groups and gid are dropped while the thread is still root,
            // because after setresuid it may no longer change them.
            ASSERT_EQ(::syscall(SYS_setgroups, 0, nullptr), 0);
            ASSERT_EQ(::syscall(SYS_setresgid, gid_, gid_, -1), 0);
            ASSERT_EQ(::syscall(SYS_setresuid, uid_, uid_, -1), 0);
            // An ASSERT failure above returns only from the lambda, so f is skipped while the test
            // carries on.
            f();
        }).join();
    }
    platform::message_pipe connect_as_user() const
    {
        platform::message_pipe pipe;
        // The pipe is opened under the account's identity, so the service sees that user as the
        // client. It is then used from the root thread.
        as_user([&] { pipe = connect(); });
        EXPECT_TRUE(pipe.valid());
        return pipe;
    }

    static std::u16string drives_list(platform::message_pipe& pipe)
    {
        // Sends the header-only gdsl command and returns the reply text. A missing or unreadable
        // reply becomes "(no reply)", so a failed exchange shows up in the comparison.
        EXPECT_EQ(pipe.write(write_header_only(cmd::gdsl)).status, pipe_status::ok);
        auto r = reply(pipe);
        auto text = r ? read_gdsl_reply(*r) : std::nullopt;
        return text ? *text : u"(no reply)";
    }
    static std::u16string automount_letters(platform::message_pipe& pipe)
    {
        // Same exchange with gadl, returning only the letters of the remembered drives.
        EXPECT_EQ(pipe.write(write_header_only(cmd::gadl)).status, pipe_status::ok);
        auto r = reply(pipe);
        auto list = r ? read_gadl_reply(*r) : std::nullopt;
        return list ? list->letters : u"(no reply)";
    }
    void restart_service()
    {
        // Restarts the service and waits until it reports running, so later connects do not race
        // its start.
        stop_service();
        std::error_code ec;
        ASSERT_TRUE(service()->start(ec)) << ec.message();
        ASSERT_TRUE(eventually([&] { return state() == platform::service_state::running; }));
    }
    std::string log_text() const
    {
        // An unopened log reads as an empty string, and then every search in it fails.
        std::ifstream in(root_ / "var/log/qmsvc.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // A tmpfs of root's at p, standing for a system folder that is a mount point.
    void mount_root_tmpfs(const fs::path& p)
    {
        fs::create_directories(p);
        // A 1 MiB tmpfs owned by root; the file roots marks it. A failed mount ends the test.
        ASSERT_EQ(::mount("tmpfs", p.c_str(), "tmpfs", 0, "size=1m"), 0);
        std::ofstream(p / "roots") << "root's";
    }

    static constexpr std::uint32_t max_drives = 2;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    fs::path home_;
};

TEST_F(LocalUser, SwappingTheMountFoldersPathBeforeUnmountTouchesNothingOfRoots)
{
    auto user = connect_as_user();
    as_user([&] { fs::create_directory(home_ / "x"); });
    // The service is asked to mount on home/x/tgt, a folder the user did not create.
    ASSERT_EQ(mount(user, site((home_ / "x/tgt").string())).result, 0);
    ASSERT_TRUE(is_mount_point(home_ / "x/tgt"));
    // Root's own mount at system/tgt is what the swapped path will lead to.
    mount_root_tmpfs(root_ / "system/tgt");

    as_user([&] {
        // While the drive is mounted, the user moves x away and puts a symlink to system in its
        // place. home/x/tgt now names root's mount.
        fs::rename(home_ / "x", home_ / "moved");
        fs::create_directory_symlink(root_ / "system", home_ / "x");
    });
    // The unmount result is ignored; only the state of the two mounts is checked.
    unmount(user, (home_ / "x/tgt").string());
    EXPECT_TRUE(is_mount_point(root_ / "system/tgt")) << "root's mount was detached";
    EXPECT_TRUE(fs::exists(root_ / "system/tgt/roots"));
    // The user's mount, now reached as moved/tgt, must still go, and the folder made for it must
    // be removed.
    EXPECT_TRUE(eventually([&] { return !is_mount_point(home_ / "moved/tgt"); })) << "the user's own drive went";
    EXPECT_FALSE(fs::exists(home_ / "moved/tgt")) << "the folder made for it went with it";
    ::umount2((root_ / "system/tgt").c_str(), MNT_DETACH);
}

TEST_F(LocalUser, FoldersThatAreNotTheUsersAreRefused)
{
    auto user = connect_as_user();
    fs::create_directories(root_ / "system/empty");
    as_user([&] {
        fs::create_directory(home_ / "mine");
        fs::create_directory_symlink(root_ / "system", home_ / "link");
    });
    // Each path fails a different check. The log must name each reason below, one per path.
    const std::string refused[] = {
        (root_ / "system/empty").string(),   // root's folder
        (root_ / "system/new").string(),     // a new folder in root's
        (home_ / "link/empty").string(),     // through a symlink
        (home_ / "mine/../mine").string(),   // with ".."
        "home/mine",                         // relative
    };
    for (const auto& folder : refused) {
        // Every refused folder gets -6, and root's empty folder stays unmounted after each
        // attempt.
        EXPECT_EQ(mount(user, site(folder)).result, -6) << folder;
        EXPECT_FALSE(is_mount_point(root_ / "system/empty"));
    }
    // The refusal of a new folder in root's must not have created it.
    EXPECT_FALSE(fs::exists(root_ / "system/new"));
    const std::string log = log_text();
    for (const char* reason : { "(the folder belongs to another user)", "(the parent folder belongs to another user)",
                                "(a symlink or file on the way)", "(a path with . or ..)", "(not an absolute path)" })
        EXPECT_NE(log.find(reason), std::string::npos) << "the log says why: " << reason;
    // The same user can mount on their own folder, so the refusals above are specific rather than
    // a blanket denial.
    EXPECT_EQ(mount(user, site((home_ / "mine").string())).result, 0) << "the user's own folder";
    EXPECT_TRUE(unmount(user, (home_ / "mine").string()));
}

TEST_F(LocalUser, SeesAndChangesOnlyTheirOwnDrivesAndRecords)
{
    auto admin = connect();
    // Root mounts R and remembers it with write_aumt.
    ASSERT_EQ(mount(admin, site("R")).result, 0);
    ASSERT_TRUE(command_ok(admin, write_aumt(u'R', true, u'R')));
    auto user = connect_as_user();
    as_user([&] { fs::create_directory(home_ / "d"); });
    ASSERT_EQ(mount(user, site((home_ / "d").string())).result, 0);
    auto later = site("U");
    // ScheduleAutoMountOnly makes U appear among the automount letters but not in the drives list.
    later.ScheduleAutoMountOnly = 1;
    ASSERT_EQ(mount(user, later).result, 0);

    // The user's list holds only their folder mount. Root's list holds R followed at once by the
    // user's folder, with no separator.
    EXPECT_EQ(drives_list(user), platform::utf8_to_utf16((home_ / "d").string()));
    EXPECT_EQ(automount_letters(user), u"U");
    EXPECT_EQ(drives_list(admin), u"R" + platform::utf8_to_utf16((home_ / "d").string()));
    EXPECT_EQ(automount_letters(admin), u"RU");

    // Each of the user's attempts on root's R fails, and afterwards R is still mounted and its
    // record is still there.
    EXPECT_FALSE(unmount(user, "R"));
    EXPECT_FALSE(command_ok(user, cvdtserv_cmds::write_label({ "R", u"mine" })));
    EXPECT_FALSE(command_ok(user, write_aumt(u'R', false, u'R'))) << "root's record";
    EXPECT_TRUE(volume_of('R'));
    EXPECT_EQ(automount_letters(admin), u"RU");

    // Nor do the files behind the drives tell anything: the cache is root's alone, and the log
    // holds no password.
    std::error_code listed;
    // The error-code overload leaves the denial in listed instead of throwing.
    as_user([&] { fs::directory_iterator(root_ / "var/cache/quillmap", listed); });
    EXPECT_EQ(listed, std::errc::permission_denied);
    // The server's password must not appear anywhere in the log.
    EXPECT_EQ(log_text().find(server_->password()), std::string::npos);
}

TEST_F(LocalUser, ARememberedDriveComesBackAsItsOwnerAndAPlantedOneNotAtAll)
{
    auto user = connect_as_user();
    auto later = site("P");
    later.ScheduleAutoMountOnly = 1;
    ASSERT_EQ(mount(user, later).result, 0);
    // A record for an owner who is no user here, as if planted.
    {
        // The planted record for G is enciphered with the service's own key, so only its owner
        // field sets it apart.
        const cipher_key key = load_cipher_key();
        auto store = platform::registry_key::create(platform::registry_hive::local_machine,
                                                    std::string(service_settings_key) + "\\AutoMount");
        ASSERT_TRUE(store);
        const std::string text = encipher_text(
            join_record({ platform::utf8_to_utf16(server_->url("/")), platform::utf8_to_utf16(server_->user()),
                          platform::utf8_to_utf16(server_->password()), u"planted", u"not_sh", u"4242999" }),
            key);
        store->set_string("G", platform::utf8_to_utf16(text));
    }
    // The user's pipe is closed before the service restarts.
    user = {};
    restart_service();
    // After the restart the service mounts the remembered P by itself, within 30 seconds.
    ASSERT_TRUE(eventually([&] { return volume_of('P').has_value(); }, 30s));
    struct stat st {};
    ASSERT_EQ(::stat((link('P') / "hello.txt").c_str(), &st), 0);
    // A file on P must belong to the account's uid.
    EXPECT_EQ(st.st_uid, uid_) << "the drive is the user's, not root's";
    // G is not mounted, and the log says it was skipped.
    EXPECT_FALSE(volume_of('G'));
    EXPECT_NE(log_text().find("drive G skipped"), std::string::npos);

    user = connect_as_user();
    // The user's drive list is now just P.
    EXPECT_EQ(drives_list(user), u"P");
    EXPECT_TRUE(unmount(user, "P")) << "the user's own drive";
}

TEST_F(LocalUser, CannotReadTheCipherKeyOrDecipherRootsRecord)
{
    auto admin = connect();
    ASSERT_EQ(mount(admin, site("R")).result, 0);
    ASSERT_TRUE(command_ok(admin, write_aumt(u'R', true, u'R')));
    auto settings = platform::registry_key::open(platform::registry_hive::local_machine, service_settings_key);
    ASSERT_TRUE(settings);
    auto secret = settings->open_subkey(automount_cipher_key_name);
    ASSERT_TRUE(secret);
    auto records = settings->open_subkey(automount_key_name);
    ASSERT_TRUE(records);

    // As the user, neither the key's values file nor the records' values file may open. The
    // general settings file opens, is not empty, and contains no key name.
    as_user([&] {
        for (const auto& folder : { secret->folder(), records->folder() }) {
            std::ifstream in(folder / "values");
            EXPECT_FALSE(in.is_open()) << folder;
        }
        std::ifstream in(settings->folder() / "values");
        std::string readable((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_FALSE(readable.empty()) << "the general settings stay readable";
        EXPECT_EQ(readable.find("AutoMountCipherKey"), std::string::npos);
    });
    // Nor does the built-in key of old open the record.
    cipher_key built_in;
    // The built-in key is copied into a cipher_key of its size. Reading R with it still gives
    // fields, but the first one shows no http.
    std::copy_n(automount_default_cipher_key.begin(), built_in.size(), built_in.begin());
    auto fields = registry_automount_store(built_in).read(u'R');
    ASSERT_TRUE(fields);
    EXPECT_EQ((*fields)[0].find(u"http"), std::u16string::npos);
}

TEST_F(LocalUser, MountsNoMoreThanTheCapOfDrives)
{
    auto user = connect_as_user();
    // Runs max_drives + 1 times, d0 to d2: the first two mount and the third gets -6.
    for (std::uint32_t i = 0; i <= max_drives; ++i) {
        const fs::path folder = home_ / ("d" + std::to_string(i));
        as_user([&] { fs::create_directory(folder); });
        EXPECT_EQ(mount(user, site(folder.string())).result, i < max_drives ? 0 : -6) << folder;
    }
    EXPECT_FALSE(is_mount_point(home_ / ("d" + std::to_string(max_drives))));
    // Nor does a drive take its whole cache file's size of the disk before it holds anything.
    int cache_files = 0;
    for (const auto& entry : fs::directory_iterator(root_ / "var/cache/quillmap")) {
        struct stat st {};
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        ++cache_files;
        EXPECT_LT(std::uint64_t(st.st_blocks) * 512, std::uint64_t(st.st_size) / 4) << entry.path();
    }
    // There is one cache file per mounted drive, so the refused third made none.
    EXPECT_EQ(cache_files, static_cast<int>(max_drives));
    auto admin = connect();
    EXPECT_EQ(mount(admin, site("R")).result, 0) << "root is not capped";
    ASSERT_TRUE(unmount(user, (home_ / "d0").string()));
    // Unmounting d0 frees a place under the cap, and the same folder mounts again.
    EXPECT_EQ(mount(user, site((home_ / "d0").string())).result, 0) << "room again";
}

TEST_F(LocalUser, CannotCrowdOutOtherClients)
{
    // Every user may reach the command pipe, but one user holds only so many clients at a time.
    std::vector<platform::message_pipe> held;
    // 64 clients of the user are opened and kept, and each one is served.
    for (int i = 0; i < 64; ++i) {
        held.push_back(connect_as_user());
        EXPECT_EQ(drives_list(held.back()), u"") << "client " << i;
    }
    // Whether a new client of the user gets an answer.
    auto served = [&] {
        // A new client counts as served only if its write succeeds and a reply arrives.
        auto pipe = connect_as_user();
        return pipe.write(write_header_only(cmd::gdsl)).status == pipe_status::ok && reply(pipe).has_value();
    };
    // The 65th is not served, while root's client still is.
    EXPECT_FALSE(served()) << "the 65th client of one user is not served";
    auto admin = connect();
    EXPECT_EQ(drives_list(admin), u"") << "root still is";
    held.clear();
    // Clearing the held pipes frees the user's places, and served is retried until it gets an
    // answer.
    EXPECT_TRUE(eventually(served)) << "and the user again once their clients went";
}

TEST_F(LocalUser, RemembersOnlyWholeRecordsAndNoMoreThanTheCap)
{
    using namespace std::string_literals;
    auto user = connect_as_user();
    // A site text with a NUL would read back cut short, as root's: refused, nothing remembered.
    auto cut = site("N");
    cut.ScheduleAutoMountOnly = 1;
    // The s suffix keeps the embedded NUL inside the string; a plain literal would end at it.
    cut.Param = u"site\0|0"s;
    // The record is refused with -1, and no letter is stored for the user or for root.
    EXPECT_EQ(mount(user, cut).result, -1);
    EXPECT_EQ(automount_letters(user), u"");
    auto admin = connect();
    EXPECT_EQ(automount_letters(admin), u"") << "nothing stored for root either";
    EXPECT_NE(log_text().find("Mount record refused: its site text does not parse"), std::string::npos);

    // The cap of drives holds for remembered ones too; root is not capped.
    for (char16_t letter = u'A'; letter < u'A' + max_drives + 1; ++letter) {
        // Letters A, B and C with a cap of 2: A and B are remembered and C gets -1.
        auto later = site(std::string(1, static_cast<char>(letter)));
        later.ScheduleAutoMountOnly = 1;
        EXPECT_EQ(mount(user, later).result, letter < u'A' + max_drives ? 0 : -1) << static_cast<char>(letter);
    }
    EXPECT_EQ(automount_letters(user), u"AB");
    auto roots = site("R");
    roots.ScheduleAutoMountOnly = 1;
    // Root's R is remembered even though the user's cap is full.
    EXPECT_EQ(mount(admin, roots).result, 0);
    EXPECT_TRUE(command_ok(user, write_aumt(u'A', false, u'A')));
    auto again = site("C");
    again.ScheduleAutoMountOnly = 1;
    // Forgetting A with write_aumt frees a place, so C is accepted.
    EXPECT_EQ(mount(user, again).result, 0) << "room again once one is forgotten";
}

TEST_F(LocalUser, AFloodOfOneUsersCommandsLeavesOthersInTheLog)
{
    std::vector<std::thread> flooding;
    // Four threads, each with its own user pipe, send 500 drive-list commands each, 2,000 in all.
    for (int t = 0; t < 4; ++t)
        flooding.emplace_back([&] {
            auto pipe = connect_as_user();
            for (int i = 0; i < 500; ++i) drives_list(pipe);
        });
    for (auto& t : flooding) t.join();
    auto admin = connect();
    // Root's mount comes only after every flooding thread has finished.
    ASSERT_EQ(mount(admin, site("R")).result, 0);
    const std::string log = log_text();
    std::size_t listed = 0;
    // Counts the occurrences of get_drives_list, searching again from one character past each
    // match.
    for (auto at = log.find("get_drives_list"); at != std::string::npos; at = log.find("get_drives_list", at + 1))
        ++listed;
    EXPECT_LT(listed, 200u) << "2,000 identical commands are not 2,000 lines";
    // MountDrive: Success must come after the last get_drives_list line. If none was logged, rfind
    // gives npos, the search finds nothing and this check fails.
    EXPECT_NE(log.find("MountDrive: Success", log.rfind("get_drives_list")), std::string::npos)
        << "root's mount after the flood is logged";
}

} // namespace

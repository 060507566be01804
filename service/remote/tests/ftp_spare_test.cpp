// The FTP facilities the drives do not use: the easy-handle pool, server paths in each syntax and
// the merge of folder records.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/registry.hpp"
#include "service/remote/ftp_dir_record.hpp"
#include "service/remote/ftp_handle_pool.hpp"
#include "service/remote/ftp_server_path.hpp"

namespace {

namespace fs = std::filesystem;

// Makes a unique temporary folder to hold registry keys and removes it at the end. The error_code
// overload keeps the destructor from throwing.
struct temp_registry {
    fs::path root;
    temp_registry() {
        char tmpl[] = "/tmp/qm-reg-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
        root = tmpl;
    }
    ~temp_registry() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::optional<platform::registry_key> key() const {
        return platform::registry_key::create_at(root, "SOFTWARE\\Tessaline Inc\\Quillmap");
    }
};

TEST(FtpHandlePool, SizeFromTheRegistryAndCleanUpBeyondIt) {
    temp_registry reg;
    std::int64_t now = 100;
    // The pool reads its clock through the lambda, so changing `now` sets the time at which each
    // handle is given back.
    ftp_handle_pool pool(reg.key(), [&] { return now; });
    EXPECT_EQ(reg.key()->query_dword("MaxFtpSessions"), 3u) << "the default is written back";
    ftp_params site;
    site.server_host = "h";
    site.port = 2121;
    pool.set_site(site);
    EXPECT_EQ(pool.site_url(), "ftp://h") << "no port";

    CURL* a = pool.get("a");
    CURL* b = pool.get("b");
    CURL* c = pool.get("c");
    CURL* d = pool.get("d");
    ASSERT_TRUE(a && b && c && d);
    // With no idle handle the pool opens a fourth even though the maximum is three.
    EXPECT_EQ(pool.count(), 4u) << "nothing idle: a fourth handle";
    pool.put(d, "d");
    // Giving back a handle while the pool is over its maximum frees that handle instead of keeping
    // it idle.
    EXPECT_EQ(pool.count(), 3u);
    EXPECT_EQ(pool.idle(), 0u);
    pool.put(a, "a");
    now = 110;
    pool.put(b, "b");
    EXPECT_EQ(pool.get("b"), b) << "the key's own handle";
    // The pool holds three handles: a idle, b taken, c out. It reuses a, given back at 100, rather
    // than opening another.
    EXPECT_EQ(pool.get("z"), a) << "the pool is full: the handle given back longest ago";
    pool.put(a, "a");
    pool.put(b, "b");
    now = 120;
    // At 120, handles a and b have been idle for 10, which is more than 9, so both are freed and
    // only c remains.
    pool.expire(9);
    EXPECT_EQ(pool.idle(), 0u);
    EXPECT_EQ(pool.count(), 1u);
    pool.put(c, "c");

    reg.key()->set_dword("MaxFtpSessions", 7);
    // A value already in the registry is read instead of the default.
    ftp_handle_pool seven(reg.key(), [] { return 0; });
    EXPECT_EQ(seven.maximum(), 7u);
}

TEST(CServerPath, SyntaxesReadAndWrittenBack) {
    struct case_t {
        std::u16string text;
        int type;
        std::u16string prefix;
        std::vector<std::u16string> segments;
        std::u16string written;
    };
    // Doubled slashes collapse, surrounding spaces are trimmed, and DOS-style paths are written
    // back with forward slashes.
    const std::vector<case_t> cases = {
        {u"DISK1:[A.B]", 0x1001, u"DISK1:", {u"A", u"B"}, u"DISK1:[A.B]"},
        {u"/pub//x/", 0x1000, u"", {u"pub", u"x"}, u"/pub/x/"},
        {u"C:\\dir\\sub", 0x1004, u"", {u"C:", u"dir", u"sub"}, u"C:/dir/sub/"},
        {u"A.B.", 0x1008, u"", {u"A", u"B"}, u"A.B."},
        {u"\u00DC'USER.DATA.'\u00DC", 0x1010, u".", {u"USER", u"DATA"}, u"'USER.DATA.'"},
        {u"  /padded  ", 0x1000, u"", {u"padded"}, u"/padded/"},
    };
    for (const case_t& c : cases) {
        CServerPath p(c.text);
        EXPECT_EQ(p.server_type(), c.type);
        EXPECT_EQ(p.prefix(), c.prefix);
        EXPECT_EQ(p.segments(), c.segments);
        EXPECT_EQ(p.get_path(), c.written);
        CServerPath back;
        // The safe form must round-trip to an equal path for every syntax.
        ASSERT_TRUE(back.set_safe_path(p.get_safe_path()));
        EXPECT_EQ(back, p) << "the safe form keeps everything";
    }
    CServerPath local(u"D:\\x\\y", CServerPath::local);
    EXPECT_EQ(local.prefix(), u"D:");
    EXPECT_EQ(local.get_path(), u"D:\\x\\y");
    EXPECT_TRUE(CServerPath(u"").is_empty());
    EXPECT_EQ(CServerPath().get_path(), u"");
}

TEST(CServerPath, FilesAndSafeForm) {
    CServerPath p;
    std::u16string file;
    ASSERT_TRUE(p.set_path(u"/pub/x/readme.txt", true, &file));
    EXPECT_EQ(file, u"readme.txt");
    // The safe form is the type number (4096, which is 0x1000), the prefix length, and then each
    // segment as a length followed by its text.
    EXPECT_EQ(p.get_safe_path(), u"4096 0 3 pub 1 x");
    EXPECT_EQ(p.format_filename(u"f"), u"/pub/x/f");
    EXPECT_EQ(p.format_filename(u"f", true), u"f");
    CServerPath vms;
    ASSERT_TRUE(vms.set_path(u"DISK1:[A.B]FILE.TXT;1", true, &file));
    EXPECT_EQ(file, u"FILE.TXT;1");
    EXPECT_EQ(vms.format_filename(u"X"), u"DISK1:[A.B]X");
    CServerPath member;
    ASSERT_TRUE(member.set_path(u"\u00DC'USER.LIB(MEM)'\u00DC", true, &file));
    EXPECT_EQ(file, u"MEM");
    EXPECT_EQ(member.format_filename(u"OTHER"), u"'USER.LIB(OTHER)'");
    CServerPath dataset(u"\u00DC'USER.LIB'\u00DC");
    EXPECT_EQ(dataset.format_filename(u"DS"), u"'USER.LIB.DS'");
    EXPECT_EQ(dataset.format_filename(u"DS", true), u"'USER.LIB.DS'") << "omitting needs a partial name";
    CServerPath bad;
    // Both texts declare a length longer than the text that follows, so they are rejected.
    EXPECT_FALSE(bad.set_safe_path(u"4096 5 ab"));
    EXPECT_FALSE(bad.set_safe_path(u"4096 0 9 pub"));
}

TEST(CServerPath, SubfoldersAndParents) {
    CServerPath p(u"/pub");
    // The subfolder name is trimmed; a name that is blank after trimming is rejected.
    CServerPath sub(p, u" x ");
    EXPECT_EQ(sub.get_path(), u"/pub/x/");
    EXPECT_FALSE(sub.add_subdir(u"  "));
    EXPECT_TRUE(sub.is_subdir_of(p, false));
    EXPECT_TRUE(p.is_parent_of(sub, false));
    EXPECT_FALSE(p.is_subdir_of(sub, false));
    EXPECT_FALSE(sub.is_subdir_of(CServerPath(u"/PUB"), false));
    // The second argument makes the comparison ignore case.
    EXPECT_TRUE(sub.is_subdir_of(CServerPath(u"/PUB"), true));
    EXPECT_EQ(sub.get_parent(), p);
    EXPECT_EQ(sub.get_last_segment(), u"x");
    EXPECT_EQ(sub.parent_walk_text(), u" 1 x 3 pub");
    // Each length counts its segment's characters, spaces included, so "4 b cd" gives the single
    // segment "b cd".
    ASSERT_TRUE(p.add_subdirs(u"1 a 4 b cd"));
    EXPECT_EQ(p.get_path(), u"/pub/a/b cd/");
    CServerPath ds(u"\u00DC'USER'\u00DC");
    EXPECT_TRUE(ds.add_subdir(u"LIB."));
    EXPECT_EQ(ds.prefix(), u".");
    EXPECT_FALSE(ds.add_subdir(u"MORE")) << "a partial name ends the path";
    CServerPath vms(u"DISK1:[A]");
    vms.add_subdir(u"B");
    EXPECT_EQ(vms.get_path(), u"DISK1:[A.B]") << "the device stays";
}

// Builds one listing entry; size defaults to 0.
ftp::listing_entry listed(std::u16string name, bool folder, std::int64_t at, std::int64_t size = 0) {
    ftp::listing_entry e;
    e.name = std::move(name);
    e.is_folder = folder;
    e.listed_at = at;
    e.size = size;
    return e;
}

TEST(FtpDirRecord, MergeTakesNewerEntries) {
    ftp_dir_record newer;
    newer.entries = {listed(u"old", false, 50), listed(u"new", false, 150), listed(u"dir", true, 200, 1)};
    ftp_dir_record empty;
    // With a cut-off of 100, "old" (listed at 50) is dropped, while "new" (150) and "dir" (200)
    // are kept.
    empty.merge(newer, 100, 1000);
    ASSERT_EQ(empty.entries.size(), 2u) << "only entries at or after the cut-off";
    EXPECT_EQ(empty.entries[0].name, u"new");

    ftp_dir_record mine;
    mine.entries = {listed(u"dir", false, 120), listed(u"new", false, 100)};
    ftp_dir_record later;
    later.entries = {listed(u"dir", true, 300), listed(u"new", false, 180, 7), listed(u"gone", false, 90),
                     listed(u"fresh", false, 100)};
    // mine's earliest entry is at 100: "gone" (90) is too early, while "fresh" (100) qualifies and
    // is appended after the existing entries.
    mine.merge(later, 0, 1000);
    ASSERT_EQ(mine.entries.size(), 3u);
    EXPECT_FALSE(mine.entries[0].is_folder) << "the other folder flag neither replaces nor joins";
    EXPECT_EQ(mine.entries[1].size, 7) << "a later listing of the same name replaces it";
    EXPECT_EQ(mine.entries[2].name, u"fresh") << "listed no earlier than the record's earliest entry";
}

}  // namespace

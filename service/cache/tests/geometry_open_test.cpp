/*
 * Runs the tree's open call and the calls around it through the shared tree_test fixture, where
 * geo_ sits over the fake server layer_. The tests expect that server to hold a folder a with
 * f.txt in it and a file b.txt. A table test checks each path, disposition and option set against
 * the raw status and information codes in the open reply. After each case it closes any entry
 * returned, then has the geometry check its invariants and the root's pins. Other tests cover
 * opening a parent, when local creates reach the server, refusal of over-long server paths, stale
 * handles and short names.
 */
#include "service/cache/tests/tree_fixture.hpp"

#include <algorithm>

namespace filesys::testing {
namespace {

// One row of the table: the request's path, options and disposition, then the status, information
// and whether an entry comes back.
struct open_case {
    const char* what;
    std::u16string path;
    uint32_t options;
    uint32_t disposition;
    uint32_t status;
    uint32_t information;
    bool returns_entry;
};

class open_table : public tree_test {};

TEST_F(open_table, StatusAndInformation)
{
    const open_case cases[] = {
        {"root with open-parent", u"\\", 0x04, 2, 4, 0, false},
        {"root opened", u"\\", 0, 2, 0, 3, true},
        {"empty path is the root", u"", 0, 3, 0, 3, true},
        {"root create", u"\\", 0, 1, 1, 1, false},
        {"root as a file", u"\\", 0x01, 2, 2, 0, false},
        {"root overwrite", u"\\", 0, 4, 2, 0, false},
        {"root supersede", u"\\", 0, 0, 2, 0, false},
        {"through a file", u"\\b.txt\\x", 0, 2, 5, 0, false},
        {"trailing separator", u"\\a\\", 0, 2, 4, 0, false},
        {"missing, open", u"\\missing", 0, 2, 5, 0, false},
        {"missing, supersede", u"\\missing", 0, 0, 5, 0, false},
        {"missing parent", u"\\nope\\x", 0, 3, 5, 0, false},
        {"file, create", u"\\b.txt", 0, 1, 1, 1, false},
        {"file, open", u"\\b.txt", 0, 2, 0, 3, true},
        {"file, open-if", u"\\b.txt", 0, 3, 0, 3, true},
        {"file, supersede", u"\\b.txt", 0, 0, 0, 5, true},
        {"file, overwrite", u"\\b.txt", 0, 4, 0, 6, true},
        {"file, overwrite-if", u"\\b.txt", 0, 5, 0, 6, true},
        {"file as a folder", u"\\b.txt", 0x02, 2, 3, 0, false},
        {"names are case-sensitive", u"\\B.TXT", 0, 2, 5, 0, false},
        {"folder, open", u"\\a", 0, 2, 0, 3, true},
        {"folder as a file", u"\\a", 0x01, 2, 2, 0, false},
        {"folder, overwrite", u"\\a", 0, 4, 2, 0, false},
        {"folder, create", u"\\a", 0, 1, 1, 1, false},
        {"nested file", u"\\a\\f.txt", 0, 2, 0, 3, true},
        {"doubled separator", u"\\a\\\\f.txt", 0, 2, 0, 3, true},
        {"parent of existing", u"\\a\\f.txt", 0x04, 2, 0, 1, true},
        {"parent of missing", u"\\a\\zz", 0x04, 2, 0, 2, true},
        {"unconvertible name", u"\\bad\uffff", 0, 3, 1, 1, false},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.what);
        open_reply reply;
        // open takes the disposition before the options, the reverse of the field order in
        // open_case.
        entry* e = open(c.path, c.disposition, c.options, 0, &reply);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.information, c.information);
        EXPECT_EQ(e != nullptr, c.returns_entry);
        if (e != nullptr) {
            EXPECT_TRUE(e->flags & opened);
            // The handle stored in a returned entry must map back to that same entry.
            EXPECT_EQ(geo_->from_handle(e->handle), e);
            close_handle(e);
        }
        std::vector<std::string> problems = geo_->check_invariants();
        // gtest evaluates the streamed message only when the check fails, so front() is called
        // only on a non-empty list.
        EXPECT_TRUE(problems.empty()) << problems.front();
        // Each case must release every pin it took on the root, even when the open is refused.
        EXPECT_EQ(geo_->root()->pins.load(), 0) << "pins left by the request";
    }
}

TEST_F(open_table, OpenParentReturnsTheFolder)
{
    open_reply reply;
    entry* e = open(u"\\a\\f.txt", 2, 0x04, 0, &reply);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->as_folder(), e);
    EXPECT_EQ(e->name, u"a");
    // With open-parent, the handle is on folder a, and the root stays pinned once until that
    // handle closes.
    EXPECT_EQ(geo_->root()->pins.load(), 1);
    close_handle(e);
}

TEST_F(open_table, CreatedFileIsListedBeforeAnyUpload)
{
    file* f = open_file(u"\\new.txt", 3);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->flags & new_local);
    auto names = list_names(geo_->root());
    EXPECT_NE(std::find(names.begin(), names.end(), "new.txt"), names.end());
    // A local create is only listed in the tree at this point, so the server has seen no upload
    // and holds no such file.
    EXPECT_EQ(layer_.count(fake_network_layer::op_upload), 0u);
    EXPECT_FALSE(layer_.exists("/new.txt"));
    // The upload comes with the cleanup; an empty file is created on the server.
    close_handle(f, true);
    drain();
    EXPECT_TRUE(layer_.exists("/new.txt"));
    EXPECT_EQ(layer_.content("/new.txt"), "");
}

TEST_F(open_table, CreatedFolderIsMadeOnTheServerWithoutWaiting)
{
    // With the gate closed, the first upload is held and stays in the queue.
    layer_.close_upload_gate();
    // Fill the queue (capacity 1) with a held upload first.
    file* f = open_file(u"\\b.txt", 2, 0x10);
    ASSERT_TRUE(write(f, 0, "x"));
    close_handle(f, true);
    layer_.wait_upload_held();
    open_reply reply;
    entry* d = open(u"\\newdir", 1, 0x02, 0, &reply);
    ASSERT_NE(d, nullptr);
    // Even with the queue held full, the folder is created at once.
    EXPECT_EQ(reply.information, open_info::created);
    EXPECT_EQ(d->open_count, 2u);
    // Two queued changes, the held upload and the folder's make, which is one more than the
    // capacity of 1.
    EXPECT_EQ(geo_->queued_changes(), 2u);
    layer_.open_upload_gate();
    close_handle(d);
    drain();
    // The folder reaches the server only after the gate opens and the queue drains.
    EXPECT_TRUE(layer_.is_folder("/newdir"));
}

// A path the server cannot read is refused when the entry would be made or moved there, before
// anything is queued, and the tree stays as it was; what lies below a moved folder counts.
TEST_F(open_table, PathsTheServerCannotReadAreRefusedBeforeAnythingIsQueued)
{
    layer_.put_folder("/a/sub");
    layer_.put_file("/a/sub/deep.txt", "deep");
    // Opening the deep file tells the tree about the longest path under a, and the move cases
    // measure against that path.
    entry* deep = open(u"\\a\\sub\\deep.txt");  // the tree knows the deepest path below a
    ASSERT_NE(deep, nullptr);
    close_handle(deep);
    // With a limit of 20, "/nineteen-chars-name" is 20 characters and fits, while
    // "/twenty-chars-name-xy" is 21 and is refused. The folder rows work the same way: 19 fits and
    // 21 is refused.
    layer_.set_path_limit(20);

    struct create_case {
        std::u16string path;
        uint32_t options;
        bool fits;
    };
    const create_case creates[] = {
        {u"\\nineteen-chars-name", 0, true},
        {u"\\twenty-chars-name-xy", 0, false},
        {u"\\folder-of-20-bytes-x", 0x02, false},
        {u"\\folder-of-19-bytes", 0x02, true},
    };
    for (const create_case& c : creates) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        open_reply reply;
        entry* e = open(c.path, 1, c.options, 0, &reply);
        EXPECT_EQ(reply.status, c.fits ? open_status::ok : open_status::name_too_long);
        EXPECT_EQ(e != nullptr, c.fits);
        if (e != nullptr) close_handle(e, true);
    }
    drain();
    EXPECT_TRUE(layer_.is_folder("/folder-of-19-bytes"));
    EXPECT_FALSE(layer_.is_folder("/folder-of-20-bytes-x"));
    // Only the one folder that fit produced a make-folder request. The refused creates reached the
    // server with nothing.
    EXPECT_EQ(layer_.count(fake_network_layer::op_make_folder), 1u);

    struct move_case {
        const char* what;
        std::u16string from, new_name, into;  // into: the target folder (empty: the same)
        bool fits;
    };
    const move_case moves[] = {
        {"a file to a name too long", u"\\b.txt", u"a-name-of-21-bytes-x", u"", false},
        {"a folder whose file would pass the limit", u"\\a", u"aaaaaaa", u"", false},  // /aaaaaaa/sub/deep.txt
        {"a folder whose file still fits", u"\\a", u"aaaaaa", u"", true},              // /aaaaaa/sub/deep.txt
        {"a file into a folder", u"\\b.txt", u"b.txt", u"\\aaaaaa\\sub", true},
    };
    for (const move_case& m : moves) {
        SCOPED_TRACE(m.what);
        entry* e = open(m.from);
        ASSERT_NE(e, nullptr);
        // An empty into leaves target null, and rename then keeps the entry in its own folder.
        entry* target = m.into.empty() ? nullptr : open(m.into);
        uint8_t exists = 0, replaced = 0;
        bool too_long = false;
        // Renaming a to aaaaaaa makes "/aaaaaaa/sub/deep.txt", which is 21 characters and is
        // refused. aaaaaa makes 20 characters and fits. The last row makes "/aaaaaa/sub/b.txt", 17
        // characters.
        EXPECT_EQ(geo_->rename(e, m.new_name, target != nullptr ? target->as_folder() : nullptr, &exists, false,
                               &replaced, &too_long),
                  m.fits);
        EXPECT_EQ(too_long, !m.fits);
        if (target != nullptr) close_handle(target);
        close_handle(e);
        drain();
    }
    // Two renames for the two moves that fit. The refused moves sent nothing.
    EXPECT_EQ(layer_.count(fake_network_layer::op_rename), 2u);
    EXPECT_EQ(layer_.content("/aaaaaa/sub/deep.txt"), "deep");
    EXPECT_EQ(layer_.content("/aaaaaa/sub/b.txt"), "bee contents");
    std::vector<std::string> problems = geo_->check_invariants();
    EXPECT_TRUE(problems.empty()) << problems.front();
}

TEST_F(open_table, StaleHandleDoesNotResolve)
{
    file* f = open_file(u"\\b.txt");
    ASSERT_NE(f, nullptr);
    // The handle number is saved before close_handle, because f is not used after that.
    uint32_t h = f->handle;
    ASSERT_TRUE(geo_->del(f));
    close_handle(f);
    drain();
    // Once the file is deleted and its last handle closed, the old handle number resolves to
    // nothing.
    EXPECT_EQ(geo_->from_handle(h), nullptr);
    EXPECT_FALSE(layer_.exists("/b.txt"));
}

TEST_F(open_table, ShortNamesAreCarriedAndUnique)
{
    layer_.put_file("/Foo.txt", "1");
    layer_.put_file("/foo.txt", "2");
    layer_.put_file("/readme.html", "3");
    file* a = open_file(u"\\Foo.txt");
    file* b = open_file(u"\\foo.txt");
    file* c = open_file(u"\\readme.html");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->short_name, "FOO.TXT");
    // foo.txt collides with FOO.TXT, so it gets the ~1 form. readme.html gets README~1.HTM because
    // its extension is cut to three letters.
    EXPECT_EQ(b->short_name, "FOO~1.TXT");
    EXPECT_EQ(c->short_name, "README~1.HTM");
    // A short name never resolves a path.
    EXPECT_EQ(open(u"\\FOO~1.TXT"), nullptr);
    // A local create among them takes the next free candidate.
    file* d = open_file(u"\\README.HTML", 3);
    ASSERT_NE(d, nullptr);
    // README.HTML is its own name here, but README~1.HTM is taken, so it gets ~2.
    EXPECT_EQ(d->short_name, "README~2.HTM");
    for (entry* e : {static_cast<entry*>(a), static_cast<entry*>(b), static_cast<entry*>(c), static_cast<entry*>(d)})
        close_handle(e, true);
}

} // namespace
} // namespace filesys::testing

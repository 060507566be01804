/*
 * Tests registry_key, a registry stored as folders on disk. The fixture makes a private temporary
 * folder with a registry root inside it, and key() creates keys there. The tests cover
 * case-insensitive key and value names, typed values and their types, deletion rules, refusal of
 * names that would escape the root or follow a symlink, and damaged value files reading as empty.
 * They also cover private modes that survive rewrites, two processes writing one key, and hives
 * placed under QUILLMAP_ROOT.
 */
#include "platform/registry.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

using namespace platform;
namespace fs = std::filesystem;

class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The root sits in a folder of the test's own, so that nothing else writes beside it.
        char tmpl[] = "/tmp/qm-registry-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        root_ = base_ / "root";
        fs::create_directory(root_);
    }
    void TearDown() override { fs::remove_all(base_); }

    // Creates the key below root_ and reports the path to the test if creation fails.
    registry_key key(std::string_view path)
    {
        auto k = registry_key::create_at(root_, path);
        EXPECT_TRUE(k) << path;
        return *k;
    }

    fs::path base_;
    // root_ is the registry root and base_ its parent, so any stray file outside the root shows up
    // as an extra entry in base_.
    fs::path root_;
};

TEST_F(Registry, KeysAreMadeOnceAndFoundWithoutRegardToCase)
{
    const auto made = key("SOFTWARE\\Tessaline Inc\\Quillmap");
    const auto again = registry_key::open_at(root_, "software\\TESSALINE INC\\quillmap");
    ASSERT_TRUE(again);
    // Lookup ignores case, and the name keeps the spelling it was created with, as subkey_names
    // shows.
    EXPECT_EQ(again->folder(), made.folder());
    EXPECT_EQ(key("Software").subkey_names(), std::vector<std::string>{"Tessaline Inc"});
    EXPECT_FALSE(registry_key::open_at(root_, "SOFTWARE\\Missing"));
    const auto sub = made.create_subkey("FTP");
    ASSERT_TRUE(sub);
    EXPECT_EQ(made.open_subkey("ftp")->folder(), sub->folder());
}

TEST_F(Registry, TypedValuesRoundTripAndNamesIgnoreCase)
{
    const auto k = key("K");
    EXPECT_TRUE(k.set_dword("Size", 64));
    EXPECT_TRUE(k.set_qword("Big", 0x1122334455667788ull));
    EXPECT_TRUE(k.set_string("Path", u"/var/log/qmsvc.log"));
    EXPECT_TRUE(k.set_string("Expand", u"%TEMP%\\x", reg_type::expand_sz));
    const std::vector<std::uint8_t> blob{0, 1, 2, 255};
    EXPECT_TRUE(k.set_binary("Blob", blob));

    EXPECT_EQ(k.query_dword("size"), 64u);
    EXPECT_EQ(k.query_qword("BIG"), 0x1122334455667788ull);
    EXPECT_EQ(k.query_string("path"), u"/var/log/qmsvc.log");
    EXPECT_EQ(k.query_string("Expand"), u"%TEMP%\\x") << "stored, not expanded";
    EXPECT_EQ(k.query("blob")->data, blob);
    EXPECT_EQ(k.query("Path")->type, reg_type::sz);
    // 18 UTF-16 units plus the terminating NUL, two bytes each: 38.
    EXPECT_EQ(k.query("Path")->data.size(), 2 * (18 + 1)) << "with its NUL";

    // Typed queries refuse another type rather than reinterpret it.
    EXPECT_FALSE(k.query_dword("Path"));
    EXPECT_FALSE(k.query_string("Size"));
    EXPECT_FALSE(k.query_dword("Big"));
    EXPECT_FALSE(k.query("Nothing"));

    // Overwriting keeps the original spelling and position.
    EXPECT_TRUE(k.set_string("SIZE", u"sixty-four"));
    // Names keep the order in which they were first set.
    EXPECT_EQ(k.value_names(), (std::vector<std::string>{"Size", "Big", "Path", "Expand", "Blob"}));
    EXPECT_FALSE(k.query_dword("Size"));
    EXPECT_EQ(k.query_string("size"), u"sixty-four");
}

TEST_F(Registry, ValuesAndKeysAreDeleted)
{
    const auto parent = key("P");
    const auto child = *parent.create_subkey("Child");
    child.set_dword("A", 1);
    child.set_dword("B", 2);
    EXPECT_TRUE(child.remove_value("a"));
    // The second removal fails because the value is already gone.
    EXPECT_FALSE(child.remove_value("a"));
    EXPECT_EQ(child.value_names(), std::vector<std::string>{"B"});

    ASSERT_TRUE(child.create_subkey("Grandchild"));
    // A key that still has subkeys cannot be removed.
    EXPECT_FALSE(parent.remove_subkey("child")) << "still has a subkey";
    EXPECT_TRUE(child.remove_subkey("GRANDCHILD"));
    EXPECT_TRUE(parent.remove_subkey("child"));
    // The handle outlives its key, and exists() reports the removal.
    EXPECT_FALSE(child.exists());
    EXPECT_FALSE(parent.open_subkey("Child"));
    EXPECT_FALSE(child.set_dword("A", 1)) << "writing a deleted key fails";
    EXPECT_TRUE(parent.subkey_names().empty());
}

TEST_F(Registry, NamesThatWouldLeaveTheFolderAreRefused)
{
    const auto k = key("Safe");
    // Dot-dot, dot, slash, absolute, a dot-dot component, an empty component from a doubled
    // backslash, and a leading backslash are all refused.
    for (std::string_view bad : {"..", ".", "a/b", "/etc", "a\\..\\b", "a\\\\b", "\\a"})
        EXPECT_FALSE(registry_key::create_at(root_, bad)) << bad;
    for (std::string_view bad : {"..", "../x", "a/b"}) {
        EXPECT_FALSE(k.create_subkey(bad)) << bad;
        EXPECT_FALSE(k.set_dword(bad, 1)) << bad;
        EXPECT_FALSE(k.query(bad)) << bad;
    }
    EXPECT_FALSE(k.set_dword(std::string_view("a\0b", 3), 1));
    EXPECT_FALSE(k.remove_subkey(".."));
    // Nothing appeared outside the root.
    EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 1);
    EXPECT_TRUE(k.value_names().empty());
}

TEST_F(Registry, SymlinkedKeyFolderIsNotFollowed)
{
    const auto k = key("Real");
    fs::create_directory(root_ / "outside");
    // The link is placed among k's subkey folders, in its keys folder.
    fs::create_directory(k.folder() / "keys");
    fs::create_directory_symlink(root_ / "outside", k.folder() / "keys" / "Link");
    EXPECT_FALSE(k.open_subkey("Link"));
    // A write through either spelling never lands in the linked folder.
    if (auto made = k.create_subkey("Link"))
        made->set_dword("X", 1);
    if (auto made = k.create_subkey("link"))
        made->set_dword("X", 1);
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
}

TEST_F(Registry, TruncatedOrGarbageValueFileReadsAsNoValues)
{
    const auto k = key("K");
    k.set_dword("One", 1);
    k.set_string("Two", u"two");
    // A key's values live in one file named "values" in its folder.
    const fs::path file = k.folder() / "values";
    const auto good_size = fs::file_size(file);

    // Cuts of one byte short, half, three bytes and empty. The values are rewritten each time so
    // the cut starts from a whole file.
    for (std::uintmax_t cut : {good_size - 1, good_size / 2, std::uintmax_t{3}, std::uintmax_t{0}}) {
        k.set_dword("One", 1);
        k.set_string("Two", u"two");
        fs::resize_file(file, cut);
        EXPECT_FALSE(k.query("One")) << cut;
        EXPECT_TRUE(k.value_names().empty()) << cut;
    }
    // A header-like start followed by garbage still reads as no values.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "QMREG1\r\n\xff\xff\xff\xff garbage";
    EXPECT_FALSE(k.query("One"));
    // The next write replaces the damaged file with a sound one.
    EXPECT_TRUE(k.set_dword("One", 7));
    EXPECT_EQ(k.query_dword("One"), 7u);
    EXPECT_EQ(k.value_names(), std::vector<std::string>{"One"});
}

TEST_F(Registry, PrivateKeysKeepTheirModeAcrossWrites)
{
    const auto k = key("AutoMount");
    // make_private sets the folder to 0700 and the values file to 0600. The file keeps 0600
    // through the later writes.
    ASSERT_TRUE(k.make_private());
    k.set_binary("Drive0", std::vector<std::uint8_t>{1, 2, 3});
    k.set_dword("Count", 1);
    struct stat st{};
    ASSERT_EQ(::stat((k.folder() / "values").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(k.folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Two processes hammer one key; every value each wrote must survive and the file stay sound.
TEST_F(Registry, TwoProcessesWritingOneKeyLoseNothing)
{
    const auto k = key("Shared");
    constexpr int per_process = 150;
    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
        // Each child's copy of k writes to the same folder.
        children[p] = ::fork();
        ASSERT_GE(children[p], 0);
        if (children[p] == 0) {
            bool ok = true;
            for (int i = 0; i < per_process; ++i) {
                ok &= k.set_dword("p" + std::to_string(p) + "_" + std::to_string(i), static_cast<std::uint32_t>(i));
                // Also rewrite a value the other process rewrites.
                ok &= k.set_dword("Both", static_cast<std::uint32_t>(p));
            }
            ::_exit(ok ? 0 : 1);
        }
    }
    for (pid_t c : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(c, &status, 0), c);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto names = k.value_names();
    // 2 × 150 distinct names plus "Both" makes 301.
    EXPECT_EQ(names.size(), 2u * per_process + 1);
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < per_process; ++i)
            EXPECT_EQ(k.query_dword("p" + std::to_string(p) + "_" + std::to_string(i)), static_cast<std::uint32_t>(i));
    const auto both = k.query_dword("Both");
    ASSERT_TRUE(both);
    // "Both" holds whichever process wrote last: 0 or 1.
    EXPECT_LE(*both, 1u);
    // No temporary files were left behind.
    for (const auto& e : fs::directory_iterator(k.folder()))
        EXPECT_NE(e.path().filename().string().rfind(".values.", 0), 0u) << e.path();
}

TEST_F(Registry, HivesLiveUnderTheQuillmapRoot)
{
    // With the root set to root_, the local machine hive lands under
    // root_/var/lib/quillmap/registry.
    setenv("QUILLMAP_ROOT", root_.c_str(), 1);
    auto lm = registry_key::create(registry_hive::local_machine, "SOFTWARE\\Tessaline Inc\\Quillmap");
    ASSERT_TRUE(lm);
    EXPECT_EQ(lm->folder().string().rfind((root_ / "var/lib/quillmap/registry").string(), 0), 0u);
    auto cls = registry_key::create(registry_hive::classes_root, "Quillmap.Service");
    ASSERT_TRUE(cls);
    // A key made under classes_root opens through local_machine at software\classes, ignoring
    // case.
    EXPECT_TRUE(registry_key::open(registry_hive::local_machine, "software\\classes\\quillmap.service"));
    // The variable is unset here, not restored.
    unsetenv("QUILLMAP_ROOT");
}

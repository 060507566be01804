#include "update/messages.hpp"
#include "update/tests/update_fixture.hpp"
#include "update/update_list.hpp"

#include <gtest/gtest.h>

namespace update {
namespace {

using namespace update::test;

const std::string digest_a(64, 'a');
const std::string digest_b = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(UpdateList, TakesListedFilesWithDigests)
{
    const std::string text = "; comment\r\n[files]\r\n1 = quillmap\r\n2=qmsvc\r\n3=../evil\r\n4=sub/dir\r\n5=nodigest\r\n"
                             "6=short\r\n7=\r\n8=after_the_end\r\n"
                             "[QUILLMAP]\r\nSha256 = " + digest_a + "\r\n"
                             "[qmsvc]\nSERVICE=1\nSHA256=" + digest_b + "\nSHA256=" + digest_a + "\n"
                             "[../evil]\nSHA256=" + digest_a + "\n[sub/dir]\nSHA256=" + digest_a + "\n"
                             "[short]\nSHA256=abc\n[after_the_end]\nSHA256=" + digest_a + "\n";
    update_list list = parse_update_list(text);
    std::vector<std::string> names;
    for (const auto& [name, digest] : list.files) names.push_back(name);
    // Sections and keys match without regard to case; the first of two keys wins; listing ends at
    // the first empty key; names that leave the folder and malformed digests are dropped.
    EXPECT_EQ(names, (std::vector<std::string> { "qmsvc", "quillmap" }));
    ASSERT_TRUE(list.digest_of("qmsvc"));
    EXPECT_EQ(*list.digest_of("qmsvc"), *parse_sha256(digest_b));
    EXPECT_EQ(*list.digest_of("quillmap"), *parse_sha256(digest_a));
    EXPECT_EQ(list.digest_of("QUILLMAP"), nullptr); // file names compare exactly
}

TEST(UpdateList, PlainFileNames)
{
    for (const char* good : { "quillmap", "lib.so.1", ".hidden", "a b" }) EXPECT_TRUE(is_plain_file_name(good)) << good;
    for (const char* bad : { "", ".", "..", "a/b", "/abs" }) EXPECT_FALSE(is_plain_file_name(bad)) << bad;
}

class SignedUpdateList : public ::testing::Test {
protected:
    temp_root root;
    signing_key key;
    fs::path folder = root.path() / "qmudp1";
    void SetUp() override { fs::create_directories(folder); }
    std::array<std::uint8_t, 32> public_key() const { return *parse_public_key(key.public_hex()); }
};

TEST_F(SignedUpdateList, SignatureHolds)
{
    write_signed_list(folder, { { "quillmap", "new bytes" } }, key);
    update_list list = read_signed_update_list(folder, public_key());
    ASSERT_TRUE(list.digest_of("quillmap"));
    EXPECT_EQ(*list.digest_of("quillmap"), *parse_sha256(sha256_hex("new bytes")));
}

TEST_F(SignedUpdateList, RefusedLists)
{
    signing_key other;
    struct row {
        const char* what;
        std::function<void()> spoil;
    };
    const row rows[] = {
        { "changed after signing", [&] { write_file(folder / "update.ini", read_file(folder / "update.ini") + "[x]\n"); } },
        { "signed by another key", [&] { write_signed_list(folder, { { "quillmap", "new bytes" } }, other); } },
        { "signature missing", [&] { fs::remove(folder / "update.ini.sig"); } },
        { "signature cut short", [&] { write_file(folder / "update.ini.sig", read_file(folder / "update.ini.sig").substr(0, 63)); } },
        { "list is a link", [&] {
             fs::rename(folder / "update.ini", root.path() / "elsewhere.ini");
             fs::create_symlink(root.path() / "elsewhere.ini", folder / "update.ini");
         } },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove_all(folder);
        fs::create_directories(folder);
        write_signed_list(folder, { { "quillmap", "new bytes" } }, key);
        r.spoil();
        EXPECT_THROW(read_signed_update_list(folder, public_key()), update_error);
    }
}

TEST_F(SignedUpdateList, ConfiguredKey)
{
    EXPECT_THROW(configured_update_key(), update_error) << "no key set";
    set_configured_key("12345");
    EXPECT_THROW(configured_update_key(), update_error) << "malformed key";
    set_configured_key(key.public_hex());
    EXPECT_EQ(configured_update_key(), public_key());
}

} // namespace
} // namespace update

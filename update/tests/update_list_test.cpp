/*
 * Tests how update lists are read. parse_update_list keeps only plain-named files with a parseable
 * digest and size, and the listing stops at the first empty key. is_plain_file_name's accepted and
 * refused names are checked. A signed list in a temporary folder is read back under its key, and
 * each way of spoiling the list or its signature must throw update_error. The key comes from the
 * configured setting, and it must be present and well formed.
 */
#include "update/messages.hpp"
#include "update/tests/update_fixture.hpp"
#include "update/update_list.hpp"

#include <gtest/gtest.h>

namespace update {
namespace {

using namespace update::test;

const std::string digest_a(64, 'a');
const std::string digest_b = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(UpdateList, TakesListedFilesWithDigestsAndSizes)
{
    // Key 9 is empty, so the listing ends there and "after_the_end" is never taken despite its
    // well-formed section. "../evil" and "sub/dir" fail is_plain_file_name. "nodigest" and "short"
    // lack a valid digest. "nosize" and "badsize" lack a valid size.
    const std::string text = "; comment\r\n[files]\r\n1 = quillmap\r\n2=qmsvc\r\n3=../evil\r\n4=sub/dir\r\n5=nodigest\r\n"
                             "6=short\r\n7=nosize\r\n8=badsize\r\n9=\r\n10=after_the_end\r\n"
                             "[QUILLMAP]\r\nSha256 = " + digest_a + "\r\nsize=1048576\r\nVERSION=4, 0, 6, 2\r\n"
                             "[qmsvc]\nSERVICE=1\nSHA256=" + digest_b + "\nSHA256=" + digest_a + "\nSIZE=0\nVERSION=4.0.6\n"
                             "[../evil]\nSHA256=" + digest_a + "\nSIZE=1\n[sub/dir]\nSHA256=" + digest_a + "\nSIZE=1\n"
                             "[nodigest]\nSIZE=1\n[short]\nSHA256=abc\nSIZE=1\n[nosize]\nSHA256=" + digest_a + "\n"
                             "[badsize]\nSHA256=" + digest_a + "\nSIZE=-1\n"
                             "[after_the_end]\nSHA256=" + digest_a + "\nSIZE=1\n";
    update_list list = parse_update_list(text);
    std::vector<std::string> names;
    // std::map keeps names in byte order, so "qmsvc" comes before "quillmap" whatever their
    // listing order.
    for (const auto& [name, entry] : list.files) names.push_back(name);
    // Sections and keys match without regard to case; the first of two keys wins; listing ends at
    // the first empty key; names that leave the folder, malformed digests and entries without a
    // size are dropped.
    EXPECT_EQ(names, (std::vector<std::string> { "qmsvc", "quillmap" }));
    ASSERT_TRUE(list.find("qmsvc"));
    // The first SHA256 key (digest_b, mixing upper- and lower-case hex digits) is taken, and the
    // later digest_a is ignored.
    EXPECT_EQ(list.find("qmsvc")->digest, *parse_sha256(digest_b));
    EXPECT_EQ(list.find("qmsvc")->size, 0u);
    EXPECT_EQ(list.find("qmsvc")->version, std::nullopt) << "a version of three parts does not parse";
    EXPECT_EQ(list.find("quillmap")->digest, *parse_sha256(digest_a));
    EXPECT_EQ(list.find("quillmap")->size, 1048576u);
    EXPECT_EQ(list.find("quillmap")->version, (four_part_version { 4, 0, 6, 2 }));
    EXPECT_EQ(list.find("QUILLMAP"), nullptr); // file names compare exactly
    // Each size must make the whole list empty. "1x" and " 1 2" (trimmed to "1 2") leave
    // characters after the digits. "+1" has a sign. The last is 2^64, one past the largest
    // std::uint64_t.
    for (const char* size : { "", "1x", "+1", " 1 2", "18446744073709551616" })
        EXPECT_TRUE(parse_update_list("[FILES]\n1=a\n[a]\nSHA256=" + digest_a + "\nSIZE=" + size + "\n").files.empty())
            << size;
}

TEST(UpdateList, PlainFileNames)
{
    for (const char* good : { "quillmap", "lib.so.1", ".hidden", "a b" }) EXPECT_TRUE(is_plain_file_name(good)) << good;
    for (const char* bad : { "", ".", "..", "a/b", "/abs" }) EXPECT_FALSE(is_plain_file_name(bad)) << bad;
}

// Each test gets a fresh temporary root with the update folder created in SetUp. public_key
// returns the parsed hex form of the fixture's signing key.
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
    ASSERT_TRUE(list.find("quillmap"));
    EXPECT_EQ(list.find("quillmap")->digest, *parse_sha256(sha256_hex("new bytes")));
    // "new bytes" is nine bytes long, which gives the listed size.
    EXPECT_EQ(list.find("quillmap")->size, 9u);
}

TEST_F(SignedUpdateList, RefusedLists)
{
    signing_key other;
    struct row {
        const char* what;
        std::function<void()> spoil;
    };
    // Each row spoils one thing after a valid list is signed: the signed bytes, the signing key,
    // the signature's presence, its length (63 bytes), or the list being a symlink. The symlink
    // row is refused because the list is opened without following links.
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
        // Rebuilding the folder for each row keeps one row's spoiling from leaking into the next.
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
    // "12345" is not 64 hex digits, so parsing the key fails and the same update_error is thrown
    // as when no key is set.
    EXPECT_THROW(configured_update_key(), update_error) << "malformed key";
    set_configured_key(key.public_hex());
    EXPECT_EQ(configured_update_key(), public_key());
}

} // namespace
} // namespace update

/*
 * Tests the enciphering of automount records, the splitting and joining of their fields, and a
 * registry-backed store. The store is built with a cipher key and a function that turns a
 * connection into record fields, and it appends the owner as a last field. Its rules are checked
 * through stores, removals and listings by root and by users: ownership, a per-user record limit,
 * refusal of control characters, private file permissions, and a per-install cipher key that
 * re-enciphers records written under the old key.
 */
#include "service/core/automount_records.hpp"
#include "platform/codepage.hpp"
#include "platform/registry.hpp"
#include "service/ground/settings.hpp"
#include "service/core/tests/fake_connection.hpp"
#include "service/ground/tests/temp_root.hpp"

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Copies the first key.size() bytes of the built-in key, so every test that uses the built-in key
// enciphers alike.
cipher_key default_key()
{
    cipher_key key;
    std::copy_n(automount_default_cipher_key.begin(), key.size(), key.begin());
    return key;
}

TEST(AutomountCipher, KnownAnswersAndRoundTrips)
{
    const cipher_key key = default_key();
    // Known answers computed independently: the empty text is one block of zeros, seven characters
    // and their NUL fill one block exactly.
    EXPECT_EQ(encipher_text(u"", key), "887BE567B9AAF7349725B7EE7133AC07");
    // Seven characters plus their NUL make 16 bytes, which is one block and 32 hex digits.
    EXPECT_EQ(encipher_text(u"abcdefg", key), "87A4E76F2B037F1D0AB71E4676902A34");
    // Lowercase hex digits decipher as well as the uppercase ones encipher_text writes.
    EXPECT_EQ(decipher_text("87a4e76f2b037f1d0ab71e4676902a34", key), u"abcdefg");
    // Eight characters with their NUL need 18 bytes, two more than one block holds, so a second
    // block doubles the output to 64 digits.
    EXPECT_EQ(encipher_text(u"abcdefgh", key).size(), 64u);

    std::u16string record = u"http://h/d|user|p\u00e4ss|Site text|not_sh";
    std::string hex = encipher_text(record, key);
    // Whatever the record's length, the output is whole blocks of 32 hex digits.
    EXPECT_EQ(hex.size() % 32, 0u);
    EXPECT_EQ(decipher_text(hex, key), record);
    EXPECT_EQ(decipher_text(hex + "A", key), record) << "an odd last digit is ignored";

    cipher_key other = key;
    other[0] ^= 1;
    // Flipping a single bit of the key is enough to lose the text.
    EXPECT_NE(decipher_text(hex, other), record);
    EXPECT_EQ(decipher_text("", key), u"");
}

TEST(AutomountRecord, EveryFieldComesBackEvenEmptyOrHoldingSeparators)
{
    // Holds an empty field, a '|' and a backslash, so join_record must escape them for
    // split_record to give the same six fields back.
    std::vector<std::u16string> fields { u"ftp://h", u"", u"pa|ss\\word", u"Site", u"non_sh", u"1000" };
    EXPECT_EQ(split_record(join_record(fields)), fields);
    EXPECT_EQ(split_record(u"a|b|c|d|sh").size(), 5u);
    EXPECT_EQ(record_owner(fields), 1000u);
    // A five-field record has no owner field, and it is reported as no owner rather than owner 0.
    EXPECT_EQ(record_owner(split_record(u"a|b|c|d|sh")), std::nullopt) << "no owner: never root's";
    // Empty, negative, non-numeric and too-large owner fields all read as no owner.
    for (const char16_t* bad : { u"", u"-1", u"12x", u"99999999999" })
        EXPECT_EQ(record_owner(split_record(std::u16string(u"a|b|c|d|sh|") + bad)), std::nullopt) << "owner " << platform::utf16_to_utf8(bad);
}

class AutomountStore : public temp_root_test {
protected:
    // Builds five fields from the site text; the store adds the sixth field, the owner, which
    // read() shows at index 5.
    static std::vector<std::u16string> fields_of(iconnection& c)
    {
        return { u"http://h/" + c.get_site_text(), u"user", u"pw", c.get_site_text(), u"not_sh" };
    }
    registry_automount_store store_ { default_key(), fields_of };
    fake_connection site_ { u"Site" };
};

TEST_F(AutomountStore, StoreListExistsRemove)
{
    EXPECT_TRUE(store_.list().empty());
    ASSERT_TRUE(store_.store(u'D', site_, 0));
    ASSERT_TRUE(store_.store(u'B', site_, 1000));
    EXPECT_TRUE(store_.exists(u'D'));
    EXPECT_FALSE(store_.exists(u'E'));
    auto all = store_.list();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].letter, u'D');
    EXPECT_EQ(all[0].site_text, u"Site");
    EXPECT_EQ(all[0].owner, 0u);
    EXPECT_EQ(all[1].owner, 1000u);
    auto d = store_.read(u'D');
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)[0], u"http://h/Site");
    EXPECT_EQ((*d)[5], u"0");

    // D was stored with owner 0, so user 1000 can neither remove it nor store over it.
    EXPECT_FALSE(store_.remove(u'D', 1000)) << "root's record";
    EXPECT_FALSE(store_.store(u'D', site_, 1000)) << "root's record";
    EXPECT_TRUE(store_.remove(u'B', 1000));
    // Removing a letter that has no record counts as success.
    EXPECT_TRUE(store_.remove(u'Q', 1000)) << "no record";
    // As root, remove_all clears what is left, including root's own D.
    EXPECT_TRUE(store_.remove_all(0));
    EXPECT_TRUE(store_.list().empty());
}

// A site text holding a NUL (or any control character) would come back cut short, without its
// owner: it is not stored. A record already stored cut short, or without an owner by an earlier
// version, is nobody's: not listed, not root's, and its letter is free for any user.
TEST_F(AutomountStore, RecordsWithControlCharactersAreRefusedAndOwnerlessOnesAreNobodys)
{
    using namespace std::string_literals;
    // Covers NUL, newline, tab, DEL and the C1 control U+0085; each is refused, and nothing is
    // left under N.
    for (const std::u16string& text : { u"Si\0te|0"s, u"Si\nte"s, u"tab\there"s, u"\x7f"s, u"\x85"s }) {
        fake_connection bad { text };
        EXPECT_FALSE(store_.store(u'N', bad, 1000)) << platform::utf16_to_utf8(text);
        EXPECT_FALSE(store_.exists(u'N'));
    }

    // What an earlier version stored for such a text: the record as it deciphers, cut at the NUL.
    auto key = platform::registry_key::create(platform::registry_hive::local_machine,
                                              std::string(service_settings_key) + "\\AutoMount");
    ASSERT_TRUE(key);
    // Written straight to the registry: N is cut before its site text ends and O has five fields,
    // so neither has an owner field.
    ASSERT_TRUE(key->set_string("N", platform::utf8_to_utf16(encipher_text(u"http://h/|user|pw|Si", default_key()))));
    ASSERT_TRUE(key->set_string("O", platform::utf8_to_utf16(encipher_text(u"http://h/|user|pw|Old|sh", default_key()))));
    EXPECT_TRUE(store_.list().empty()) << "listed as nobody's, not root's";
    // Storing over an ownerless record is allowed for a user, because only an owner of 0 protects
    // a letter as root's.
    EXPECT_TRUE(store_.store(u'N', site_, 1000)) << "the letter is not held for root";
    auto all = store_.list();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].owner, 1000u);
    // A user may also remove an ownerless record.
    EXPECT_TRUE(store_.remove(u'O', 1000));
}

// A user holds at most MaxDrivesPerUser records; storing over one of them still works, and root
// and other users are not held back by that user's.
TEST_F(AutomountStore, AUserHoldsAtMostTheSettingsNumberOfRecords)
{
    const std::uint32_t before = std::exchange(global_settings().MaxDrivesPerUser, 3);
    for (char16_t letter : { u'A', u'B', u'C' })
        EXPECT_TRUE(store_.store(letter, site_, 1000));
    // A fourth letter for user 1000 is refused and leaves no record behind.
    EXPECT_FALSE(store_.store(u'D', site_, 1000));
    EXPECT_FALSE(store_.exists(u'D'));
    // Storing over a letter the user already holds adds no record, so the limit does not stop it.
    EXPECT_TRUE(store_.store(u'B', site_, 1000)) << "the same letter again";
    // The limit is counted per owner, so user 1001 is not held back by user 1000's three records.
    EXPECT_TRUE(store_.store(u'D', site_, 1001));
    for (char16_t letter : { u'E', u'F', u'G', u'H' })
        EXPECT_TRUE(store_.store(letter, site_, 0));
    // Removing one of the user's records frees room for a new letter.
    EXPECT_TRUE(store_.remove(u'A', 1000));
    EXPECT_TRUE(store_.store(u'I', site_, 1000));
    global_settings().MaxDrivesPerUser = before;
}

TEST_F(AutomountStore, ARecordHoldsNoPasswordInClearAndItsKeyIsPrivate)
{
    ASSERT_TRUE(store_.store(u'X', site_, 0));
    auto key = platform::registry_key::open(platform::registry_hive::local_machine,
                                            std::string(service_settings_key) + "\\AutoMount");
    ASSERT_TRUE(key);
    auto value = key->query_string("X");
    ASSERT_TRUE(value);
    // The stored value is enciphered hex, so the password field "pw" does not appear in it.
    EXPECT_EQ(value->find(u"pw"), std::u16string::npos);
    for (const auto& entry : std::filesystem::directory_iterator(key->folder())) {
        if (!entry.is_regular_file()) continue;
        // The registry key is backed by a folder; none of its files may be readable by others.
        EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::others_read, std::filesystem::perms::none);
    }
}

class AutomountCipherKey : public AutomountStore {
protected:
    static std::optional<platform::registry_key> settings()
    {
        return platform::registry_key::create(platform::registry_hive::local_machine, service_settings_key);
    }
    // Gives the cipher key as it sits in the readable settings, or an empty string when that value
    // is absent.
    static std::string readable_setting()
    {
        auto value = settings()->query_string(automount_cipher_key_value);
        return value ? platform::utf16_to_utf8(*value) : std::string();
    }
    // Reads a record through a fresh store built with the given key, to see which key a record now
    // deciphers under.
    std::optional<std::vector<std::u16string>> read_with(const cipher_key& key, char16_t letter)
    {
        return registry_automount_store(key).read(letter);
    }
};

TEST_F(AutomountCipherKey, IsRandomPerInstallAndKeptPrivate)
{
    const cipher_key first = load_cipher_key();
    // The loaded key is generated rather than the built-in one.
    EXPECT_NE(first, default_key());
    // A second load returns the stored key and does not make a new one.
    EXPECT_EQ(load_cipher_key(), first) << "made once";
    EXPECT_EQ(readable_setting(), "") << "not in the readable settings";
    auto secret = settings()->open_subkey(automount_cipher_key_name);
    ASSERT_TRUE(secret);
    // The key is kept in a subkey of its own, as a 32-character string.
    EXPECT_EQ(secret->query_string(automount_cipher_key_value)->size(), 32u);
    // Only the owner may enter the key's folder, and its files are only readable and writable by
    // the owner.
    EXPECT_EQ(fs::status(secret->folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const auto& entry : fs::directory_iterator(secret->folder()))
        EXPECT_EQ(entry.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << entry.path();

    // Another install gets another key.
    secret->remove_value(automount_cipher_key_value);
    // With the stored value gone, the next load generates a different key.
    EXPECT_NE(load_cipher_key(), first);
}

TEST_F(AutomountCipherKey, RecordsOfTheOldKeyAreEncipheredAgainWithTheNewOne)
{
    struct old_key_case {
        const char* name;
        std::string setting;  // the readable setting of old; empty: none, the built-in key
    };
    // Covers both sources of an old key: the built-in one, and one set by hand in the readable
    // settings.
    for (const old_key_case& c : { old_key_case { "built-in key", "" }, old_key_case { "key set by hand", "0123456789abcdef" } }) {
        SCOPED_TRACE(c.name);
        // Removing both subkeys makes each case start with no generated key and no records.
        settings()->remove_subkey(automount_cipher_key_name);
        settings()->remove_subkey(automount_key_name);
        cipher_key old = default_key();
        if (!c.setting.empty()) {
            settings()->set_string(automount_cipher_key_value, platform::utf8_to_utf16(c.setting));
            // The setting's first old.size() characters become the bytes of the old key.
            std::copy_n(c.setting.begin(), old.size(), old.begin());
        }
        // Writes one user's record and one root record under the old key, before any new key
        // exists.
        registry_automount_store written(old, fields_of);
        ASSERT_TRUE(written.store(u'D', site_, 1000));
        ASSERT_TRUE(written.store(u'E', site_, 0));

        // Loading the key is what makes the new key and re-enciphers the stored records with it.
        const cipher_key fresh = load_cipher_key();
        EXPECT_NE(fresh, old);
        EXPECT_EQ(readable_setting(), "") << "the readable setting goes";
        for (char16_t letter : { u'D', u'E' }) {
            auto fields = read_with(fresh, letter);
            ASSERT_TRUE(fields);
            ASSERT_GE(fields->size(), 6u);
            EXPECT_EQ((*fields)[0], u"http://h/Site");
            EXPECT_EQ((*fields)[2], u"pw");
            // After the move, deciphering with the old key no longer gives the same fields.
            EXPECT_NE(read_with(old, letter), fields) << "the old key reads it no more";
        }
        // The owner field survives re-enciphering, so the record stays with user 1000.
        EXPECT_EQ((*read_with(fresh, u'D'))[5], u"1000");
    }
}

} // namespace

#pragma once
// The AutoMount records as the commands see them: one enciphered record per drive letter, each
// remembering the user who stored it. Root may change every record, other users their own.

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

class iconnection;

class automount_store {
public:
    struct entry {
        char16_t letter = 0;
        std::u16string site_text;
        uid_t owner = 0;   // records that name no owner are not listed
    };

    virtual ~automount_store() = default;
    virtual bool exists(char16_t letter) = 0;
    // Deletes one record; true also when there was none, false when it is another user's.
    virtual bool remove(char16_t letter, uid_t caller) = 0;
    // Deletes every record the caller may change.
    virtual bool remove_all(uid_t caller) = 0;
    // Builds the record of a connection and stores it under `letter` for `owner`; false when the
    // connection gives no record, a field holds a control character, the letter holds another
    // user's record, the owner (not root) already holds MaxDrivesPerUser records or the store fails.
    virtual bool store(char16_t letter, iconnection& connection, uid_t owner) = 0;
    // Every record in enumeration order with the site text it holds.
    virtual std::vector<entry> list() = 0;
};

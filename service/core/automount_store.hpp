#pragma once
// The AutoMount records as the commands see them: one enciphered record per drive letter.

#include <memory>
#include <string>
#include <vector>

class iconnection;

class automount_store {
public:
    struct entry {
        char16_t letter = 0;
        std::u16string site_text;
    };

    virtual ~automount_store() = default;
    virtual bool exists(char16_t letter) = 0;
    // Deletes one record; true also when there was none.
    virtual bool remove(char16_t letter) = 0;
    virtual bool remove_all() = 0;
    // Builds the record of a connection and stores it under `letter`; false when the connection
    // gives no record or the store fails.
    virtual bool store(char16_t letter, iconnection& connection) = 0;
    // Every record in enumeration order with the site text it holds.
    virtual std::vector<entry> list() = 0;
};

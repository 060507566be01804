/*
 * A listing callback that keeps each reported entry's name and ignores size hints, entry details
 * and the folder stamp.
 */
#pragma once
// Collects the names a folder listing reports.

#include "service/remote/network_layer_callbacks.hpp"

#include <string>
#include <vector>

namespace filesys::testing {

class names_collector final : public ilist_callback {
public:
    void reserve(int64_t) override {}
    bool on_entry(std::u16string_view name, bool, uint64_t, const char16_t*, uint32_t, int64_t, int64_t,
                  int64_t) override
    {
        // Each UTF-16 unit is narrowed to one char, so only ASCII names come back unchanged.
        names.emplace_back(name.begin(), name.end());
        return true;
    }
    void set_folder_stamp(int64_t) override {}
    std::vector<std::string> names;
};

} // namespace filesys::testing

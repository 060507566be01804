// A listing callback for the layer tests: the names (and sizes) a listing gave, in order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/remote/network_layer_callbacks.hpp"

struct listed_names final : ilist_callback {
    std::vector<std::u16string> names;
    std::vector<std::uint64_t> sizes;
    void reserve(std::int64_t) override {}
    bool on_entry(std::u16string_view name, bool, std::uint64_t size, const char16_t*, std::uint32_t, std::int64_t,
                  std::int64_t, std::int64_t) override {
        names.emplace_back(name);
        sizes.push_back(size);
        return true;
    }
    void set_folder_stamp(std::int64_t) override {}
};

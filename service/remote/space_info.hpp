// Volume figures and label of a connection. The two groups mirror the full-size and size answers
// of the driver's volume queries.
#pragma once

#include <cstdint>
#include <string>

struct space_info {
    static constexpr std::uint64_t default_units = 0x40000000;

    struct full_size_group {
        std::uint64_t total_units = default_units;
        std::uint64_t caller_available_units = default_units;
        std::uint64_t actual_available_units = default_units;
        std::uint32_t sectors_per_unit = 1;
        std::uint32_t bytes_per_sector = 512;
    };
    struct size_group {
        std::uint64_t total_units = default_units;
        std::uint64_t available_units = default_units;
        std::uint32_t sectors_per_unit = 1;
        std::uint32_t bytes_per_sector = 512;
    };

    full_size_group full_size;
    size_group size;
    std::u16string volume_label;

    static constexpr char16_t webdav_label[] = u"Quillmap";
    static constexpr char16_t ftp_label[] = u"Corvessa";
};

#pragma once
// One entry of an FTP folder listing and the server facts the listing parser reads.

#include <cstdint>
#include <string>
#include <tuple>

namespace ftp {

struct listing_entry {
    std::u16string name;
    std::u16string lower_name;
    std::u16string permissions;   // as the server wrote them
    std::u16string owner_group;   // owner and group words joined by single blanks
    static constexpr std::int64_t unknown_size = -2;
    std::int64_t size = 0;        // -1: folder in the DOS and MVS layouts; unknown_size: none given or not a number
    bool is_folder = false;
    bool is_link = false;
    std::int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0;
    bool has_time = false;
    bool has_date = false;
    std::int64_t listed_at = 0;   // seconds since 1970
    std::u16string link_target;

    bool operator==(const listing_entry&) const = default;
};

namespace server_type_bits {
inline constexpr std::uint32_t vms = 0x01;
inline constexpr std::uint32_t typed = 0x10;
inline constexpr std::uint32_t typed_prefixed = 0x20;
}  // namespace server_type_bits

struct server_record {
    std::u16string host;
    std::uint32_t port = 0;
    std::u16string user, password, account;
    std::uint32_t server_type = 0;        // server_type_bits
    std::uint32_t option = 0;
    std::int32_t time_zone_offset = 0;    // minutes, added to entries with date and time
    std::uint32_t utf8_mode = 0;          // 1: never give up UTF-8 for names

    bool operator==(const server_record& o) const
    {
        // The password only counts for a named user.
        bool anonymous = user == u"anonymous";
        return host == o.host && port == o.port && user == o.user &&
               (anonymous || password == o.password) && account == o.account &&
               server_type == o.server_type && option == o.option &&
               time_zone_offset == o.time_zone_offset && utf8_mode == o.utf8_mode;
    }
    // Orders by the same fields as ==, so records equal by == are equivalent here.
    bool operator<(const server_record& o) const
    {
        // Users are compared before passwords: the password is looked at only for equal users.
        static const std::u16string no_password;
        const bool anonymous = user == u"anonymous";
        const std::u16string& mine = anonymous ? no_password : password;
        const std::u16string& theirs = anonymous ? no_password : o.password;
        return std::tie(host, port, user, mine, account, server_type, option, time_zone_offset, utf8_mode) <
               std::tie(o.host, o.port, o.user, theirs, o.account, o.server_type, o.option, o.time_zone_offset,
                        o.utf8_mode);
    }
};

}  // namespace ftp

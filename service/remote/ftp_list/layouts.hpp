#pragma once
// The listing layouts, one parser each, tried in this order by the list parser.

#include <cstdint>
#include <ctime>
#include <string_view>

#include "service/remote/ftp_list/text.hpp"
#include "service/remote/ftp_listing_entry.hpp"

namespace ftp::listing {

struct line_context {
    listing_entry& entry;          // starts empty for every layout
    const text_codec& text;
    const std::tm& today;          // local date for years a line leaves out
    std::uint32_t server_type;     // server_type_bits of the server record
    std::uint32_t reported_type = 0;  // bits a layout learns about the server
};

using layout_parser = bool (*)(std::string_view line, line_context& ctx);

bool parse_unix(std::string_view line, line_context& ctx);
bool parse_dos(std::string_view line, line_context& ctx);
bool parse_eplf(std::string_view line, line_context& ctx);
bool parse_vms(std::string_view line, line_context& ctx);
bool parse_numeric_first(std::string_view line, line_context& ctx);
bool parse_mvs_dataset(std::string_view line, line_context& ctx);
bool parse_mvs_member(std::string_view line, line_context& ctx);
bool parse_owner_size(std::string_view line, line_context& ctx);
bool parse_name_size(std::string_view line, line_context& ctx);
bool parse_typed_server(std::string_view line, line_context& ctx);

inline constexpr layout_parser all_layouts[] = {
    parse_unix, parse_dos, parse_eplf, parse_vms, parse_numeric_first,
    parse_mvs_dataset, parse_mvs_member, parse_owner_size, parse_name_size, parse_typed_server,
};

// First characters of UNIX permission texts; other layouts refuse lines that start like them.
inline bool starts_like_unix(std::string_view token)
{
    if (token.empty())
        return false;
    switch (token.front()) {
    case 'b': case 'c': case 'd': case 'l': case 'p': case 's': case '-': return true;
    default: return false;
    }
}

}  // namespace ftp::listing

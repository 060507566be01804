// The listing parser meets whatever a server sends: no crash, no read past the input, no name
// that could leave its folder, and the same entries however the text is split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "service/remote/ftp_list_result.hpp"

namespace {

std::vector<ftp::listing_entry> run(const std::string& a, const std::string& b, std::uint32_t type,
                                    int code_page, bool* flag)
{
    ftp::server_record server;
    server.server_type = type;
    server.time_zone_offset = type & 0x40 ? -300 : 0;
    ftp::CFtpListResult p(server, flag, 1797076800);
    p.code_page = code_page;
    p.add_data(a);
    p.add_data(b);
    return p.get_list(1797076800);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    // First byte picks the settings, second the split point; the rest is the listing.
    std::uint8_t settings = data[0];
    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    std::size_t split = text.empty() ? 0 : data[1] % (text.size() + 1);
    std::uint32_t type = settings & 0x71;
    int code_page = settings & 0x80 ? 65001 : 949;
    bool flag_a = settings & 0x02, flag_b = flag_a;

    auto whole = run(text, {}, type, code_page, settings & 0x04 ? &flag_a : nullptr);
    auto split_up = run(text.substr(0, split), text.substr(split), type, code_page,
                        settings & 0x04 ? &flag_b : nullptr);
    if (whole != split_up)
        std::abort();
    for (const auto& e : whole) {
        if (e.name.empty() || e.name == u"." || e.name == u".." ||
            e.name.find(u'/') != std::u16string::npos || e.name.find(u'\0') != std::u16string::npos)
            std::abort();
    }
    return 0;
}

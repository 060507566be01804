// The update list parser on any text: it never reads out of bounds, and every name it takes
// stays inside the install folder.

#include "update/update_list.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto list = update::parse_update_list(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& [name, entry] : list.files)
        if (!update::is_plain_file_name(name)) std::abort();
    return 0;
}

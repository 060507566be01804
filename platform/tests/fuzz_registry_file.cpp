// Feeds arbitrary bytes to the registry value-file reader. A file that reads as values must be
// exactly what the writer makes of them; nothing may read outside the input.

#include "platform/registry_file.hpp"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> in(data, size);
    const auto values = platform::parse_registry_values(in);
    if (!values.empty()) {
        const auto again = platform::format_registry_values(values);
        if (!std::equal(again.begin(), again.end(), in.begin(), in.end()))
            std::abort();
    }
    return 0;
}

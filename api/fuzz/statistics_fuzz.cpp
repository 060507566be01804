// The 'us' reply turned into the native statistics block: whatever the service sends, the block
// holds only what lies inside the reply, and every entry and path can be read.

#include "api/qmapi.h"
#include "api/statistics_client.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    std::size_t letters = data[0] % 27;
    void* block = qmapi::build_statistics_block(std::span(data + 1, size - 1), letters);
    if (!block) return 0;
    auto* drives = static_cast<const QMSTAT_DRIVE*>(block);
    std::size_t sum = 0;
    for (std::size_t i = 0; i < letters; ++i) {
        for (std::uint32_t j = 0; j < drives[i].LongCount; ++j) {
            sum += drives[i].Long[j].Flags + drives[i].Long[j].Size;
            if (drives[i].Long[j].Path) sum += std::strlen(drives[i].Long[j].Path);
        }
        for (std::uint32_t j = 0; j < drives[i].ShortCount; ++j) {
            sum += drives[i].Short[j].Flags;
            if (drives[i].Short[j].Path) sum += std::strlen(drives[i].Short[j].Path);
        }
    }
    std::free(block);
    return sum == 0xFFFFFFFF ? 1 : 0;
}

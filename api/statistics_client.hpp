#pragma once
// The client side of the drive statistics: the letters a request names, the subscriptions the
// library remembers, and the 'us' reply turned into a self-contained block of QMSTAT_DRIVE records.

#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmapi {

// Upper-cased, only A to Z, each letter once (the first occurrence stays): "c, a; c" -> "CA".
std::string normalize_letters(std::string_view letters);

struct subscription_record {
    std::string letters;
    std::int32_t interval = 0;
    std::int32_t flag = 0;
    std::int32_t extra = 0;
    std::vector<std::uint32_t> words;  // one per letter
    std::uint32_t identifier = 0;      // sent in 'ssui'
};

class subscription_list {
public:
    // One record per character as given, each with `flags` as its word.
    void add_to_gather(std::string_view letters, std::uint32_t flags);
    // A new record at the front that takes the normalised letters (and their words) from the older
    // records; records left without letters go. Gives the new record.
    const subscription_record& add_update_interval(std::string_view normalized, std::int32_t interval,
                                                   std::int32_t flag, std::int32_t extra);
    const std::list<subscription_record>& records() const { return records_; }

private:
    std::list<subscription_record> records_;
    std::uint32_t next_identifier_ = 1;
};

// The activity block of a 'us' reply (after its 12-byte head) for `letter_count` letters, as one
// malloc'd block: QMSTAT_DRIVE[letter_count], then the entries and their paths. Drive records the
// reply does not hold are zero. nullptr when the reply is malformed (an offset or count outside it).
void* build_statistics_block(std::span<const std::uint8_t> reply, std::size_t letter_count);

} // namespace qmapi

#pragma once
// 8.3 short names carried in driver records. They are generated here (no platform generator) and
// never used to resolve a path. Short names hold ASCII only, so they read the same in every OEM
// code page the driver may assume.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace filesys {

// Longest short name: 8 + '.' + 3.
inline constexpr std::size_t short_name_max = 12;

// Yields the candidates for one long name, one per call, in a fixed order:
// the name itself when it already is a valid 8.3 name, then PREFIX~1 .. PREFIX~4, then
// prefixes carrying a hash of the long name with growing indexes.
class short_name_generator {
public:
    explicit short_name_generator(std::u16string_view name);
    // The next candidate, or an empty string when the candidates are used up.
    std::string next();

private:
    std::string base_;   // cleaned base, upper case, no dots or blanks
    std::string ext_;    // up to three characters after the last dot
    std::string hashed_; // first two characters of the base plus four hex digits
    std::string direct_; // the name itself when it passes the 8.3 test, else empty
    unsigned step_ = 0;
};

// The name upper-cased when it can serve as its own short name, else empty.
std::string direct_short_name(std::u16string_view name);

// Picks the first candidate for which taken() answers false. Gives up (empty result) after a bounded
// number of candidates, so a pathological folder cannot spin forever under its lock.
std::string make_short_name(std::u16string_view name,
                            const std::function<bool(std::string_view)>& taken);

} // namespace filesys

#include "swapper/command_line.hpp"

#include <cctype>
#include <climits>

namespace swapper {
namespace {

// The flag reads as a decimal number the way the updater writes it ("0" or "1"): leading blanks
// and a sign are taken, reading stops at the first other character, and no number reads as 0.
long read_flag(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        if (value > (LONG_MAX - 9) / 10) return negative ? -1 : 1; // only zero or non-zero matters
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

} // namespace

command parse_command_line(std::span<const std::string> args)
{
    if (args.empty()) return no_command {};
    if (args[0] == "stop") return stop_command {};
    if (args[0] == "_swap_" && args.size() >= 4)
        return swap_command { args[1], args[2], read_flag(args[3]) != 0 };
    return no_command {};
}

} // namespace swapper

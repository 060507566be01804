/*
 * Builds 8.3 short names for a long UTF-16 name. direct_short_name returns, upper-cased, a name
 * that already fits the short form, and an empty string otherwise. short_name_generator yields
 * that direct name first, then BASE~1 to BASE~4, then a two-character prefix with a four-digit hex
 * hash and ~1, ~2 and so on. make_short_name returns the first candidate for which taken is false.
 */
#include "service/cache/short_name.hpp"

#include <cstdio>

namespace filesys {
namespace {

constexpr unsigned max_candidates = 100000;
constexpr unsigned plain_candidates = 4;

bool forbidden_in_short_name(char16_t c)
{
    // Control characters and everything outside ASCII are refused, as are the listed punctuation
    // marks.
    if (c < 0x20 || c >= 0x80)
        return true;
    switch (c) {
    case '"': case '/': case '\\': case ':': case '|': case '+': case ',': case ';': case '=':
    case '[': case ']': case '*': case '?': case '<': case '>':
        return true;
    default:
        return false;
    }
}

char upper_ascii(char16_t c)
{
    if (c >= 'a' && c <= 'z')
        return static_cast<char>(c - 'a' + 'A');
    return static_cast<char>(c);
}

// FNV-1a over the UTF-16 units, folded to 16 bits.
uint16_t name_hash(std::u16string_view name)
{
    uint32_t h = 2166136261u;
    for (char16_t c : name) {
        h ^= static_cast<uint32_t>(c);
        h *= 16777619u;
    }
    // The top half is folded into the low half, so every bit of h affects the 16 bits kept.
    return static_cast<uint16_t>(h ^ (h >> 16));
}

} // namespace

std::string direct_short_name(std::u16string_view name)
{
    if (name.empty() || name.size() > short_name_max)
        return {};
    std::string out;
    std::size_t dot = std::string::npos;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char16_t c = name[i];
        if (c == '.') {
            if (dot != std::string::npos)
                return {};
            dot = i;
        } else if (forbidden_in_short_name(c)) {
            return {};
        }
        out.push_back(upper_ascii(c));
    }
    if (dot != std::string::npos) {
        // At most three characters may follow the single dot, and no space may stand just before
        // it or end the name: "a.txt" gives "A.TXT".
        if (name.size() - dot - 1 > 3)
            return {};
        if (dot > 0 && name[dot - 1] == ' ')
            return {};
    }
    if (name.back() == ' ')
        return {};
    return out;
}

short_name_generator::short_name_generator(std::u16string_view name)
    : direct_(direct_short_name(name))
{
    // A dot at position 0 does not start an extension (".bashrc" has base BASHRC).
    std::size_t last_dot = name.rfind(u'.');
    if (last_dot == 0)
        last_dot = std::u16string_view::npos;
    auto clean = [](char16_t c) -> char {
        if (forbidden_in_short_name(c))
            return '_';
        return upper_ascii(c);
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        char16_t c = name[i];
        if (i == last_dot)
            break;
        // Earlier dots and spaces are dropped from the base, so "my file.tar.gz" gives base
        // MYFILETAR and extension GZ.
        if (c == '.' || c == ' ')
            continue;
        base_.push_back(clean(c));
    }
    if (last_dot != std::u16string_view::npos) {
        for (std::size_t i = last_dot + 1; i < name.size() && ext_.size() < 3; ++i) {
            char16_t c = name[i];
            if (c == '.' || c == ' ')
                continue;
            ext_.push_back(clean(c));
        }
    }
    // An empty base, as from "...", becomes "_".
    if (base_.empty())
        base_ = "_";
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(name_hash(name)));
    // The hashed prefix is the first two base characters and the hash of the whole original name.
    hashed_ = base_.substr(0, 2) + hex;
}

std::string short_name_generator::next()
{
    // step_ counts calls. When there is no direct name, step 0 is skipped and counted, so the
    // numbered forms start at ~1.
    unsigned step = step_++;
    if (step == 0) {
        if (!direct_.empty())
            return direct_;
        step = step_++;
    }
    // step 1..4: PREFIX~n; from 5 on: hashed prefix with n = step - 4.
    unsigned index;
    const std::string* prefix;
    if (step <= plain_candidates) {
        index = step;
        prefix = &base_;
    } else {
        index = step - plain_candidates;
        prefix = &hashed_;
    }
    std::string tail = "~" + std::to_string(index);
    // The tail plus at least one prefix character must fit 8 characters. From n = 1000000 the tail
    // alone is 8 long, and the generator is spent.
    if (tail.size() >= 8)
        return {};
    // The prefix shrinks as the tail grows: ~1 keeps 6 characters ("MYFILE~1"), ~10000 keeps 2.
    std::string out = prefix->substr(0, std::min<std::size_t>(6, 8 - tail.size()));
    out += tail;
    if (!ext_.empty()) {
        out += '.';
        out += ext_;
    }
    return out;
}

std::string make_short_name(std::u16string_view name,
                            const std::function<bool(std::string_view)>& taken)
{
    short_name_generator gen(name);
    // At most max_candidates names are tried. An empty candidate means the generator ran out, and
    // an empty result means no free name was found.
    for (unsigned i = 0; i < max_candidates; ++i) {
        std::string candidate = gen.next();
        if (candidate.empty())
            break;
        if (!taken(candidate))
            return candidate;
    }
    return {};
}

} // namespace filesys

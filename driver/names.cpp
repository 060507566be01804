/*
 * Checks entry names and converts names and paths between the local form (UTF-8 with '/') and the
 * wire form (UTF-16 with '\'). Each conversion goes through platform::decode or encode with the
 * UTF-8 code page.
 */
#include "driver/names.hpp"

#include "platform/codepage.hpp"

namespace qmfs {

bool valid_name(std::string_view name)
{
    if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string_view::npos
        || name.find('/') != std::string_view::npos)
        return false;
    return platform::decode(name, platform::cp_utf8).has_value();
}

std::string join_path(std::string_view parent, std::string_view name)
{
    std::string out(parent);
    if (!out.empty())
        out += '/';
    out += name;
    return out;
}

std::optional<std::u16string> wire_name(std::string_view name)
{
    return platform::decode(name, platform::cp_utf8);
}

std::optional<std::u16string> wire_path(std::string_view path)
{
    auto wide = platform::decode(path, platform::cp_utf8);
    if (!wide)
        return std::nullopt;
    // The root "" yields just u"\". For "a/b", each '/' becomes '\' after decoding, giving
    // u"\a\b".
    std::u16string out = u"\\";
    for (char16_t c : *wide)
        out += c == u'/' ? u'\\' : c;
    return out;
}

std::optional<std::string> local_name(std::u16string_view name)
{
    auto narrow = platform::encode(name, platform::cp_utf8);
    // The three-character view holds the NUL, which a plain string literal would end at.
    if (!narrow || narrow->empty() || *narrow == "." || *narrow == ".."
        || narrow->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        return std::nullopt;
    return narrow;
}

} // namespace qmfs

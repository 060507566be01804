/*
 * Walks the format once, copying plain characters and taking one argument, in order, at each
 * placeholder. The first mismatch gives nullopt, and FormatTextOrRaw then falls back to the
 * unformatted text.
 */
#include "gui/app/format_text.hpp"

#include "platform/codepage.hpp"

std::optional<std::u16string> FormatText(std::u16string_view format, std::initializer_list<FormatArg> args)
{
    std::u16string out;
    auto next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        char16_t c = format[i];
        if (c != u'%') {
            out += c;
            continue;
        }
        // A '%' that ends the text has no kind, so the text does not fit.
        if (++i == format.size())
            return std::nullopt;
        char16_t kind = format[i];
        if (kind == u'%') {
            out += u'%';
            continue;
        }
        if (next == args.end())
            return std::nullopt;
        // The placeholder must match the kind the argument holds: %s takes a string view and %d a
        // long long; the inserted text is never scanned again.
        if (kind == u's' && std::holds_alternative<std::u16string_view>(*next))
            out += std::get<std::u16string_view>(*next);
        else if (kind == u'd' && std::holds_alternative<long long>(*next))
            out += platform::utf8_to_utf16(std::to_string(std::get<long long>(*next)));
        else
            return std::nullopt;
        ++next;
    }
    // Arguments left over also mean the text does not fit.
    if (next != args.end())
        return std::nullopt;
    return out;
}

std::u16string FormatTextOrRaw(std::u16string_view format, std::initializer_list<FormatArg> args)
{
    return FormatText(format, args).value_or(std::u16string(format));
}

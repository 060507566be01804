#pragma once
// Formatting of the message texts of the language packs. A pack's text is data, so its
// placeholders are checked against the arguments instead of handed to printf: only "%s", "%d"
// and "%%" are known, and a text whose placeholders do not match the arguments in number and
// kind is not formatted at all.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

using FormatArg = std::variant<long long, std::u16string_view>;

// The formatted text, or nullopt when the text's placeholders do not fit the arguments.
std::optional<std::u16string> FormatText(std::u16string_view format, std::initializer_list<FormatArg> args);

// The formatted text, or the text unformatted when it does not fit (what a message box shows).
std::u16string FormatTextOrRaw(std::u16string_view format, std::initializer_list<FormatArg> args);

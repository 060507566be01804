// The toolkit's URL escaping: every byte other than an ASCII letter, a digit or '/' becomes '%' and
// two upper-case hexadecimal digits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace storage {

std::string url_escape(std::string_view plain);
// The reverse; nullopt for a '%' without two hexadecimal digits after it.
std::optional<std::string> url_unescape(std::string_view escaped);

}  // namespace storage

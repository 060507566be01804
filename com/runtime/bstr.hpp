#pragma once
// Counted UTF-16 strings as automation passes them: the pointer is to the text, which is preceded by
// its length in bytes (32 bits) and followed by a NUL. A null string is the empty string.

#include <cstdint>
#include <string>
#include <string_view>

namespace com {

using OLECHAR = char16_t;
using BSTR = OLECHAR*;

// nullptr when memory runs out.
BSTR bstr_alloc(std::u16string_view text);
BSTR bstr_from_utf8(std::string_view text);
void bstr_free(BSTR s);
// Length in characters; 0 for null.
std::uint32_t bstr_len(const OLECHAR* s);
std::u16string_view bstr_view(const OLECHAR* s);
std::string bstr_to_utf8(const OLECHAR* s);

// Owns one string.
class bstr {
public:
    bstr() = default;
    explicit bstr(std::u16string_view text) : s_(bstr_alloc(text)) {}
    bstr(const bstr&) = delete;
    bstr& operator=(const bstr&) = delete;
    ~bstr() { bstr_free(s_); }
    BSTR get() const { return s_; }
    BSTR release()
    {
        BSTR s = s_;
        s_ = nullptr;
        return s;
    }

private:
    BSTR s_ = nullptr;
};

} // namespace com

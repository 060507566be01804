/*
 * Implements the value lifecycle (init, clear, copy) and the type conversion used to coerce
 * automation arguments. Conversion first turns a by-reference value into a shallow view of its
 * target, then routes by target type. The same type or VT_VARIANT gives a plain deep copy;
 * booleans, strings and integers go through helpers that read the source as a 128-bit integer or
 * parse decimal text. Each path builds its result in a local VARIANT and clears and overwrites
 * dest only on success.
 */
#include "com/runtime/variant.hpp"

#include "com/runtime/interfaces.hpp"
#include "com/runtime/safearray.hpp"

#include <cctype>
#include <optional>
#include <string>

namespace com {
namespace {

using wide = __int128;

// The value behind a reference, without copying what it owns.
std::optional<VARIANT> dereferenced(const VARIANT& v)
{
    // A plain value comes back as a bitwise copy. By-reference strings, interfaces and arrays are
    // read through the pointer without AddRef or duplication, so the result may be deep-copied but
    // must never be cleared.
    if (!(v.vt & VT_BYREF)) return v;
    if (!v.byref) return std::nullopt;
    VARIANT out;
    const VARTYPE base = v.vt & ~VT_BYREF;
    if (base == VT_VARIANT) {
        if (v.variant_ref->vt & VT_BYREF) return std::nullopt; // one level only, as scripts pass them
        return *v.variant_ref;
    }
    out.vt = base;
    // An array reference points at the caller's SAFEARRAY pointer. It is handled before the switch
    // because its vt carries the VT_ARRAY bit together with any element type.
    if (base & VT_ARRAY) {
        out.array = *static_cast<SAFEARRAY**>(v.byref);
        return out;
    }
    switch (base) {
    case VT_I1: out.i1 = *static_cast<std::int8_t*>(v.byref); break;
    case VT_UI1: out.ui1 = *static_cast<std::uint8_t*>(v.byref); break;
    case VT_I2: out.i2 = *static_cast<std::int16_t*>(v.byref); break;
    case VT_UI2: out.ui2 = *static_cast<std::uint16_t*>(v.byref); break;
    case VT_I4:
    case VT_INT: out.i4 = *static_cast<std::int32_t*>(v.byref); break;
    case VT_UI4:
    case VT_UINT: out.ui4 = *static_cast<std::uint32_t*>(v.byref); break;
    case VT_I8: out.i8 = *static_cast<std::int64_t*>(v.byref); break;
    case VT_UI8: out.ui8 = *static_cast<std::uint64_t*>(v.byref); break;
    case VT_BOOL: out.boolean = *static_cast<VARIANT_BOOL*>(v.byref); break;
    case VT_ERROR: out.error = *static_cast<HRESULT*>(v.byref); break;
    case VT_BSTR: out.bstr = *static_cast<BSTR*>(v.byref); break;
    case VT_UNKNOWN: out.unknown = *static_cast<IUnknown**>(v.byref); break;
    case VT_DISPATCH: out.dispatch = *static_cast<IDispatch**>(v.byref); break;
    default: return std::nullopt;
    }
    return out;
}

bool is_integer(VARTYPE vt)
{
    switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
    case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
        return true;
    default:
        return false;
    }
}

wide integer_of(const VARIANT& v)
{
    switch (v.vt) {
    case VT_I1: return v.i1;
    case VT_UI1: return v.ui1;
    case VT_I2: return v.i2;
    case VT_UI2: return v.ui2;
    case VT_I4: case VT_INT: return v.i4;
    case VT_UI4: case VT_UINT: return v.ui4;
    case VT_I8: return v.i8;
    case VT_UI8: return v.ui8;
    case VT_BOOL: return v.boolean;
    default: return 0;
    }
}

// Decimal text with an optional sign and blanks around it.
HRESULT parse_integer(std::u16string_view s, wide& out)
{
    // Only spaces and tabs are trimmed, and a sign needs at least one digit after it: " 8080 "
    // gives 8080, while "", "-" and "8 0" give DISP_E_TYPEMISMATCH.
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == u'-' || s.front() == u'+')) {
        negative = s.front() == u'-';
        s.remove_prefix(1);
    }
    if (s.empty()) return DISP_E_TYPEMISMATCH;
    wide value = 0;
    bool overflow = false;
    for (char16_t c : s) {
        if (c < u'0' || c > u'9') return DISP_E_TYPEMISMATCH;
        if (value > (wide(1) << 100)) overflow = true; // far beyond every target; keep reading digits
        else value = value * 10 + (c - u'0');
    }
    if (overflow) return DISP_E_OVERFLOW;
    // The loop stops growing the value at about 2^104, so negating it stays within the 128-bit
    // type.
    out = negative ? -value : value;
    return S_OK;
}

bool equals_ignoring_case(std::u16string_view a, std::string_view b)
{
    // Only ASCII is compared: any character of a above 0x7F fails, so non-ASCII text never equals
    // "true" or "false".
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] > 0x7F || std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

HRESULT store_integer(VARIANT* dest, wide value, VARTYPE vt)
{
    // Each case writes the truncated value before the range test. For example, 300 into VT_UI1
    // fails fits(0, 255): the field is zeroed, DISP_E_OVERFLOW is returned, and vt is set only on
    // success.
    auto fits = [&](wide lo, wide hi) { return value >= lo && value <= hi; };
    bool ok = false;
    switch (vt) {
    case VT_I1: ok = fits(INT8_MIN, INT8_MAX); dest->i1 = static_cast<std::int8_t>(value); break;
    case VT_UI1: ok = fits(0, UINT8_MAX); dest->ui1 = static_cast<std::uint8_t>(value); break;
    case VT_I2: ok = fits(INT16_MIN, INT16_MAX); dest->i2 = static_cast<std::int16_t>(value); break;
    case VT_UI2: ok = fits(0, UINT16_MAX); dest->ui2 = static_cast<std::uint16_t>(value); break;
    case VT_I4: case VT_INT: ok = fits(INT32_MIN, INT32_MAX); dest->i4 = static_cast<std::int32_t>(value); break;
    case VT_UI4: case VT_UINT: ok = fits(0, UINT32_MAX); dest->ui4 = static_cast<std::uint32_t>(value); break;
    case VT_I8: ok = fits(INT64_MIN, INT64_MAX); dest->i8 = static_cast<std::int64_t>(value); break;
    case VT_UI8: ok = fits(0, UINT64_MAX); dest->ui8 = static_cast<std::uint64_t>(value); break;
    default: return DISP_E_BADVARTYPE;
    }
    if (!ok) {
        dest->i8 = 0;
        return DISP_E_OVERFLOW;
    }
    dest->vt = vt;
    return S_OK;
}

// The digit comes from the remainder's magnitude because C++ division truncates toward zero. For
// -42 the remainders are -2 and then -4, giving "42" and then "-42". Zero still yields "0" through
// the do-while.
std::u16string decimal(wide value)
{
    const bool negative = value < 0;
    std::u16string digits;
    do {
        const int d = static_cast<int>(value % 10);
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + (d < 0 ? -d : d)));
        value /= 10;
    } while (value != 0);
    if (negative) digits.insert(digits.begin(), u'-');
    return digits;
}

HRESULT to_integer(VARIANT* dest, const VARIANT& src, VARTYPE vt)
{
    wide value = 0;
    // Empty converts to 0, integers and booleans pass their 128-bit value, strings are parsed as
    // decimal text, and anything else, such as an interface, is a type mismatch.
    if (src.vt == VT_EMPTY) value = 0;
    else if (is_integer(src.vt) || src.vt == VT_BOOL) value = integer_of(src);
    else if (src.vt == VT_BSTR) {
        if (HRESULT h = parse_integer(bstr_view(src.bstr), value); failed(h)) return h;
    } else return DISP_E_TYPEMISMATCH;
    return store_integer(dest, value, vt);
}

HRESULT to_bool(VARIANT* dest, const VARIANT& src)
{
    bool value = false;
    if (src.vt == VT_EMPTY) value = false;
    else if (is_integer(src.vt) || src.vt == VT_BOOL) value = integer_of(src) != 0;
    else if (src.vt == VT_BSTR) {
        const auto text = bstr_view(src.bstr);
        wide n = 0;
        // The word forms are checked first in any ASCII case, then any decimal text counts by
        // being zero or not; "maybe" fails with the parse error DISP_E_TYPEMISMATCH.
        if (equals_ignoring_case(text, "true")) value = true;
        else if (equals_ignoring_case(text, "false")) value = false;
        else if (HRESULT h = parse_integer(text, n); succeeded(h)) value = n != 0;
        else return h;
    } else return DISP_E_TYPEMISMATCH;
    dest->vt = VT_BOOL;
    dest->boolean = value ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT to_bstr(VARIANT* dest, const VARIANT& src)
{
    std::u16string text;
    // Booleans become "True" or "False" and integers become decimal text; an empty value becomes
    // empty text.
    if (src.vt == VT_EMPTY) text.clear();
    else if (src.vt == VT_BOOL) text = src.boolean ? u"True" : u"False";
    else if (is_integer(src.vt)) text = decimal(integer_of(src));
    else return DISP_E_TYPEMISMATCH;
    BSTR s = bstr_alloc(text);
    if (!s) return E_OUTOFMEMORY;
    dest->vt = VT_BSTR;
    dest->bstr = s;
    return S_OK;
}

} // namespace

void variant_init(VARIANT* v)
{
    if (!v) return;
    v->vt = VT_EMPTY;
    // Zeroing the 64-bit member also nulls the pointer members that share its first bytes, so a
    // later clear sees null.
    v->i8 = 0;
}

HRESULT variant_clear(VARIANT* v)
{
    if (!v) return E_INVALIDARG;
    // A by-reference value does not own its target, so only the tag is reset; owned strings,
    // arrays and interface references are released first.
    if (!(v->vt & VT_BYREF)) {
        if (v->vt & VT_ARRAY) safearray_destroy(v->array);
        else if (v->vt == VT_BSTR) bstr_free(v->bstr);
        else if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->unknown) {
            if (v->vt == VT_UNKNOWN) v->unknown->Release();
            else v->dispatch->Release();
        }
    }
    variant_init(v);
    return S_OK;
}

HRESULT variant_copy(VARIANT* dest, const VARIANT* src)
{
    if (!dest || !src) return E_INVALIDARG;
    // Copying a value onto itself does nothing; without this check, clearing dest would free the
    // source before it is read.
    if (dest == src) return S_OK;
    // Starts from a bitwise copy and then replaces the owned parts: arrays and strings are
    // duplicated and interfaces are AddRef'd. All of this happens before dest is cleared, so a
    // failed duplicate leaves dest untouched. A by-reference value copies only its pointer.
    VARIANT copy = *src;
    if (!(src->vt & VT_BYREF)) {
        if (src->vt & VT_ARRAY) {
            if (src->array) {
                if (HRESULT h = safearray_copy(src->array, &copy.array); failed(h)) return h;
            }
        } else if (src->vt == VT_BSTR && src->bstr) {
            copy.bstr = bstr_alloc(bstr_view(src->bstr));
            if (!copy.bstr) return E_OUTOFMEMORY;
        } else if (src->vt == VT_UNKNOWN && src->unknown) src->unknown->AddRef();
        else if (src->vt == VT_DISPATCH && src->dispatch) src->dispatch->AddRef();
    }
    variant_clear(dest);
    *dest = copy;
    return S_OK;
}

HRESULT variant_change_type(VARIANT* dest, const VARIANT* src, VARTYPE vt)
{
    if (!dest || !src) return E_INVALIDARG;
    // A null reference, a reference to another reference, or an unsupported referenced type all
    // come back empty and are reported as DISP_E_BADVARTYPE.
    const auto value = dereferenced(*src);
    if (!value) return DISP_E_BADVARTYPE;
    VARIANT out;
    HRESULT h;
    // The type test uses the dereferenced type, so a VT_BYREF|VT_BSTR requested as VT_BSTR becomes
    // an owned copy of the string.
    if (vt == VT_VARIANT || vt == value->vt) h = variant_copy(&out, &*value);
    else if (value->vt == VT_NULL || (value->vt & VT_ARRAY)) h = DISP_E_TYPEMISMATCH;
    else if (vt == VT_BOOL) h = to_bool(&out, *value);
    else if (vt == VT_BSTR) h = to_bstr(&out, *value);
    else if (is_integer(vt)) h = to_integer(&out, *value, vt);
    else h = DISP_E_TYPEMISMATCH;
    if (failed(h)) return h;
    // Because out is complete before dest is cleared, the same VARIANT can be passed as both src
    // and dest.
    variant_clear(dest);
    *dest = out;
    return S_OK;
}

variant variant::from_bstr(std::u16string_view text)
{
    variant v;
    v.v_.bstr = bstr_alloc(text);
    // A failed allocation yields an empty value rather than a VT_BSTR holding null.
    v.v_.vt = v.v_.bstr ? VT_BSTR : VT_EMPTY;
    return v;
}

variant variant::from_i4(std::int32_t value)
{
    variant v;
    v.v_.vt = VT_I4;
    v.v_.i4 = value;
    return v;
}

variant variant::from_bool(bool value)
{
    variant v;
    v.v_.vt = VT_BOOL;
    v.v_.boolean = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

} // namespace com

/*
 * Turns VARIANTs and HRESULTs into the text qmcall prints. value_text follows a by-reference
 * variant to its target, sends arrays to array_text and formats scalars by type, passing strings
 * through quoted. hresult_text gives the hex code and, for a fixed set of codes, its name.
 */
#include "com/qmcall/value_text.hpp"

#include "com/runtime/safearray.hpp"

#include <cstdio>

namespace qmcall {
namespace {

using namespace com;

// Quotes and backslashes are escaped with a backslash, the same two escapes split_words reads
// inside quotes.
std::string quoted(BSTR s)
{
    std::string out = "\"";
    for (char c : bstr_to_utf8(s)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string array_text(const SAFEARRAY* a)
{
    // A null array prints as [], just as an empty one does.
    if (!a) return "[]";
    std::string out = "[";
    // Only the first dimension is walked; two BSTR elements x and y give [ "x", "y" ].
    for (ULONG i = 0; i < a->bounds[0].elements; ++i) {
        out += i ? ", " : " ";
        // BSTR elements are read as a BSTR array; any other element type is read as VARIANTs.
        if (safearray_vartype(a) == VT_BSTR) out += quoted(static_cast<BSTR*>(a->data)[i]);
        else out += value_text(static_cast<const VARIANT*>(a->data)[i]);
    }
    return out + (a->bounds[0].elements ? " ]" : "]");
}

} // namespace

std::string value_text(const VARIANT& v)
{
    // A by-reference variant, such as an @VAR output slot, prints its target; a null reference
    // prints nothing.
    if (v.vt == (VT_BYREF | VT_VARIANT)) return v.variant_ref ? value_text(*v.variant_ref) : "";
    // The array bit is tested before the switch because array types combine it with their element
    // type and would match no case.
    if (v.vt & VT_ARRAY) return array_text(v.array);
    switch (v.vt) {
    case VT_EMPTY: return "";
    case VT_NULL: return "null";
    case VT_BSTR: return quoted(v.bstr);
    case VT_BOOL: return v.boolean ? "true" : "false";
    case VT_I1: return std::to_string(v.i1);
    case VT_UI1: return std::to_string(v.ui1);
    case VT_I2: return std::to_string(v.i2);
    case VT_UI2: return std::to_string(v.ui2);
    case VT_I4: case VT_INT: return std::to_string(v.i4);
    case VT_UI4: case VT_UINT: {
        std::string out = std::to_string(v.ui4);
        // Values of 2^31 and above are also shown as signed, so 4294967295 prints as 4294967295
        // (-1).
        if (static_cast<std::int32_t>(v.ui4) < 0) out += " (" + std::to_string(static_cast<std::int32_t>(v.ui4)) + ")";
        return out;
    }
    case VT_I8: return std::to_string(v.i8);
    case VT_UI8: return std::to_string(v.ui8);
    case VT_ERROR: return hresult_text(v.error);
    // Unlisted types show their numeric vt, so the output still says what came back.
    default: return "(value of type " + std::to_string(v.vt) + ")";
    }
}

std::string hresult_text(HRESULT h)
{
    static const struct {
        HRESULT code;
        const char* name;
    } names[] = {
        { S_OK, "S_OK" }, { S_FALSE, "S_FALSE" }, { E_NOTIMPL, "E_NOTIMPL" }, { E_NOINTERFACE, "E_NOINTERFACE" },
        { E_POINTER, "E_POINTER" }, { E_FAIL, "E_FAIL" }, { E_OUTOFMEMORY, "E_OUTOFMEMORY" },
        { E_INVALIDARG, "E_INVALIDARG" }, { CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION" },
        { CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE" }, { REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG" },
        { CO_E_CLASSSTRING, "CO_E_CLASSSTRING" }, { CO_E_DLLNOTFOUND, "CO_E_DLLNOTFOUND" },
        { CO_E_ERRORINDLL, "CO_E_ERRORINDLL" }, { SELFREG_E_CLASS, "SELFREG_E_CLASS" },
        { SELFREG_E_TYPELIB, "SELFREG_E_TYPELIB" }, { DISP_E_UNKNOWNINTERFACE, "DISP_E_UNKNOWNINTERFACE" },
        { DISP_E_MEMBERNOTFOUND, "DISP_E_MEMBERNOTFOUND" }, { DISP_E_PARAMNOTFOUND, "DISP_E_PARAMNOTFOUND" },
        { DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH" }, { DISP_E_UNKNOWNNAME, "DISP_E_UNKNOWNNAME" },
        { DISP_E_NONAMEDARGS, "DISP_E_NONAMEDARGS" }, { DISP_E_BADVARTYPE, "DISP_E_BADVARTYPE" },
        { DISP_E_EXCEPTION, "DISP_E_EXCEPTION" }, { DISP_E_OVERFLOW, "DISP_E_OVERFLOW" },
        { DISP_E_BADINDEX, "DISP_E_BADINDEX" }, { DISP_E_BADPARAMCOUNT, "DISP_E_BADPARAMCOUNT" },
        { DISP_E_PARAMNOTOPTIONAL, "DISP_E_PARAMNOTOPTIONAL" },
    };
    char hex[16];
    // The code is written as 0x plus eight uppercase hex digits, which fits the 16-byte buffer
    // with room for the NUL.
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(h));
    // A linear search over the table; an unlisted code prints as hex alone.
    for (const auto& n : names)
        if (n.code == h) return std::string(hex) + " " + n.name;
    return hex;
}

} // namespace qmcall

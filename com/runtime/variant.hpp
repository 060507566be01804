#pragma once
// Tagged values as automation passes them, the subset this system uses: integers, booleans,
// strings, interface pointers, one-dimensional arrays and references to other values.

#include "com/runtime/bstr.hpp"
#include "com/runtime/hresult.hpp"

#include <cstdint>

namespace com {

struct IUnknown;
struct IDispatch;
struct SAFEARRAY;

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I2 = 2;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;
inline constexpr VARTYPE VT_ERROR = 10;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_VARIANT = 12;
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_I1 = 16;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_UI2 = 18;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_I8 = 20;
inline constexpr VARTYPE VT_UI8 = 21;
inline constexpr VARTYPE VT_INT = 22;
inline constexpr VARTYPE VT_UINT = 23;
inline constexpr VARTYPE VT_ARRAY = 0x2000;
inline constexpr VARTYPE VT_BYREF = 0x4000;
inline constexpr VARTYPE VT_TYPEMASK = 0x0FFF;

struct VARIANT {
    VARTYPE vt = VT_EMPTY;
    std::uint16_t reserved[3] {};
    union {
        std::int8_t i1;
        std::uint8_t ui1;
        std::int16_t i2;
        std::uint16_t ui2;
        std::int32_t i4;
        std::uint32_t ui4;
        std::int64_t i8 = 0;
        std::uint64_t ui8;
        VARIANT_BOOL boolean;
        HRESULT error;
        BSTR bstr;
        IUnknown* unknown;
        IDispatch* dispatch;
        SAFEARRAY* array;
        VARIANT* variant_ref; // VT_BYREF | VT_VARIANT
        void* byref;          // VT_BYREF with any other type
        struct {
            void* value;
            void* info;
        } record;             // not used here; keeps the value two pointers wide
    };
};
static_assert(sizeof(VARIANT) == 8 + 2 * sizeof(void*));

void variant_init(VARIANT* v);
// Frees what the value owns (string, array, interface reference) and leaves it empty.
HRESULT variant_clear(VARIANT* v);
// A deep copy into dest, which is cleared first.
HRESULT variant_copy(VARIANT* dest, const VARIANT* src);
// Converts src (references followed) to type vt into dest, which is cleared first. Numbers out of
// the target's range give DISP_E_OVERFLOW; values that have no such form DISP_E_TYPEMISMATCH.
HRESULT variant_change_type(VARIANT* dest, const VARIANT* src, VARTYPE vt);

// Owns one value.
class variant {
public:
    variant() = default;
    variant(const variant&) = delete;
    variant& operator=(const variant&) = delete;
    variant(variant&& o) noexcept : v_(o.v_) { variant_init(&o.v_); }
    variant& operator=(variant&& o) noexcept
    {
        if (this != &o) {
            variant_clear(&v_);
            v_ = o.v_;
            variant_init(&o.v_);
        }
        return *this;
    }
    ~variant() { variant_clear(&v_); }
    VARIANT* get() { return &v_; }
    const VARIANT* get() const { return &v_; }
    VARIANT* operator->() { return &v_; }
    const VARIANT* operator->() const { return &v_; }

    static variant from_bstr(std::u16string_view text);
    static variant from_i4(std::int32_t value);
    static variant from_bool(bool value);

private:
    VARIANT v_;
};

} // namespace com

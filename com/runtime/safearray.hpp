#pragma once
// One-dimensional arrays of strings or values, as automation passes them inside a VARIANT.

#include "com/runtime/hresult.hpp"
#include "com/runtime/variant.hpp"

namespace com {

struct SAFEARRAYBOUND {
    ULONG elements = 0;
    LONG lower = 0;
};

inline constexpr std::uint16_t FADF_BSTR = 0x0100;
inline constexpr std::uint16_t FADF_VARIANT = 0x0800;

struct SAFEARRAY {
    std::uint16_t dims = 1;
    std::uint16_t features = 0;
    ULONG element_size = 0;
    ULONG locks = 0;
    void* data = nullptr;
    SAFEARRAYBOUND bounds[1];
};

// VT_BSTR or VT_VARIANT elements, all empty; nullptr for another type or when memory runs out.
SAFEARRAY* safearray_create_vector(VARTYPE vt, LONG lower, ULONG count);
// VT_BSTR or VT_VARIANT; VT_EMPTY for null.
VARTYPE safearray_vartype(const SAFEARRAY* a);
// Stores a copy of *value (a BSTR or a VARIANT, by the array's type); DISP_E_BADINDEX outside the bounds.
HRESULT safearray_put_element(SAFEARRAY* a, LONG index, const void* value);
// Copies the element out; the caller owns the copy.
HRESULT safearray_get_element(const SAFEARRAY* a, LONG index, void* value);
HRESULT safearray_copy(const SAFEARRAY* a, SAFEARRAY** out);
// Frees the elements and the array.
HRESULT safearray_destroy(SAFEARRAY* a);

} // namespace com

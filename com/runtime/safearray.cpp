/*
 * Keeps one-dimensional arrays of either BSTRs or VARIANTs, stored contiguously in one calloc'd
 * block and indexed from a caller-chosen lower bound. The features flags record the element type,
 * and every element operation branches on them: BSTR slots are duplicated and freed directly,
 * while VARIANT slots go through variant_copy and variant_clear. Put and get both copy, so the
 * array owns its elements. Copy builds a fresh vector and puts each source element into it.
 */
#include "com/runtime/safearray.hpp"

#include <cstdlib>
#include <limits>
#include <new>

namespace com {
namespace {

// Maps a caller index to a zero-based slot in 64-bit arithmetic, so subtracting the lower bound
// cannot overflow; with lower 5 and 3 elements, index 7 gives slot 2 and index 8 is refused.
bool index_ok(const SAFEARRAY* a, LONG index, std::size_t& at)
{
    const std::int64_t i = std::int64_t(index) - a->bounds[0].lower;
    if (i < 0 || i >= std::int64_t(a->bounds[0].elements)) return false;
    at = static_cast<std::size_t>(i);
    return true;
}

} // namespace

SAFEARRAY* safearray_create_vector(VARTYPE vt, LONG lower, ULONG count)
{
    std::uint16_t features;
    std::size_t size;
    if (vt == VT_BSTR) {
        features = FADF_BSTR;
        size = sizeof(BSTR);
    } else if (vt == VT_VARIANT) {
        features = FADF_VARIANT;
        size = sizeof(VARIANT);
    } else {
        return nullptr;
    }
    // Keeps count times size below half of size_t's range before the block is allocated.
    if (count > std::numeric_limits<std::size_t>::max() / size / 2) return nullptr;
    auto* a = new (std::nothrow) SAFEARRAY;
    if (!a) return nullptr;
    a->features = features;
    a->element_size = static_cast<ULONG>(size);
    a->bounds[0] = { count, lower };
    // Zeroed memory is an array of null strings or of empty values.
    a->data = count ? std::calloc(count, size) : nullptr;
    if (count && !a->data) {
        delete a;
        return nullptr;
    }
    return a;
}

VARTYPE safearray_vartype(const SAFEARRAY* a)
{
    if (!a) return VT_EMPTY;
    return (a->features & FADF_BSTR) ? VT_BSTR : VT_VARIANT;
}

HRESULT safearray_put_element(SAFEARRAY* a, LONG index, const void* value)
{
    if (!a || !value) return E_INVALIDARG;
    std::size_t at;
    if (!index_ok(a, index, at)) return DISP_E_BADINDEX;
    if (a->features & FADF_BSTR) {
        BSTR src = *static_cast<const BSTR*>(value);
        BSTR copy = nullptr;
        // A null BSTR is stored as null rather than duplicated. The copy is made before the old
        // slot is freed, so running out of memory leaves the element unchanged.
        if (src && !(copy = bstr_alloc(bstr_view(src)))) return E_OUTOFMEMORY;
        BSTR& slot = static_cast<BSTR*>(a->data)[at];
        bstr_free(slot);
        slot = copy;
        return S_OK;
    }
    return variant_copy(&static_cast<VARIANT*>(a->data)[at], static_cast<const VARIANT*>(value));
}

HRESULT safearray_get_element(const SAFEARRAY* a, LONG index, void* value)
{
    if (!a || !value) return E_INVALIDARG;
    std::size_t at;
    if (!index_ok(a, index, at)) return DISP_E_BADINDEX;
    if (a->features & FADF_BSTR) {
        BSTR src = static_cast<const BSTR*>(a->data)[at];
        BSTR copy = nullptr;
        if (src && !(copy = bstr_alloc(bstr_view(src)))) return E_OUTOFMEMORY;
        *static_cast<BSTR*>(value) = copy;
        return S_OK;
    }
    auto* out = static_cast<VARIANT*>(value);
    variant_init(out);
    return variant_copy(out, &static_cast<const VARIANT*>(a->data)[at]);
}

HRESULT safearray_copy(const SAFEARRAY* a, SAFEARRAY** out)
{
    if (!a || !out) return E_INVALIDARG;
    *out = nullptr;
    SAFEARRAY* copy = safearray_create_vector(safearray_vartype(a), a->bounds[0].lower, a->bounds[0].elements);
    if (!copy) return E_OUTOFMEMORY;
    for (ULONG i = 0; i < a->bounds[0].elements; ++i) {
        const LONG index = a->bounds[0].lower + static_cast<LONG>(i);
        // Reads the source slot by byte offset from element_size, then passes it through
        // put_element so each element is deep-copied; on any failure the partial copy is
        // destroyed.
        const void* element = static_cast<const std::uint8_t*>(a->data) + std::size_t(i) * a->element_size;
        if (HRESULT h = safearray_put_element(copy, index, element); failed(h)) {
            safearray_destroy(copy);
            return h;
        }
    }
    *out = copy;
    return S_OK;
}

HRESULT safearray_destroy(SAFEARRAY* a)
{
    if (!a) return S_OK;
    for (ULONG i = 0; i < a->bounds[0].elements; ++i) {
        if (a->features & FADF_BSTR) bstr_free(static_cast<BSTR*>(a->data)[i]);
        else variant_clear(&static_cast<VARIANT*>(a->data)[i]);
    }
    std::free(a->data);
    delete a;
    return S_OK;
}

} // namespace com

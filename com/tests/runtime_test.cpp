// The runtime's values: strings, tagged values, arrays and the references they hold. The sanitizer
// build catches what these leak or free twice.

#include "com/runtime/guid.hpp"
#include "com/runtime/interfaces.hpp"
#include "com/runtime/safearray.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace com;

// Counts its references; never freed by Release, so tests can look at the count.
struct counted final : IUnknown {
    // Starts at 1 for the owner on the stack; Release never deletes, because the object lives on
    // the stack.
    ULONG refs = 1;
    // Refuses every interface and nulls the out pointer.
    HRESULT QueryInterface(const GUID&, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
};

TEST(ComBstr, CarriesItsLengthAndATerminatorAndTakesEmbeddedNuls)
{
    // The explicit length keeps the embedded NUL; built from the literal alone, the string would
    // stop at it.
    const std::u16string with_nul(u"a\0b", 3);
    BSTR s = bstr_alloc(with_nul);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(bstr_len(s), 3u);
    EXPECT_EQ(s[3], u'\0');
    std::uint32_t bytes = 0;
    // The 4 bytes just before the pointer hold the length in bytes: 3 units of 2 bytes each gives
    // 6.
    std::memcpy(&bytes, reinterpret_cast<const char*>(s) - 4, 4);
    EXPECT_EQ(bytes, 6u) << "the prefix holds the length in bytes";
    EXPECT_EQ(bstr_view(s), with_nul);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s) % 8, 0u);
    bstr_free(s);

    // A null string is read as empty, and freeing null does nothing.
    EXPECT_EQ(bstr_len(nullptr), 0u);
    EXPECT_EQ(bstr_to_utf8(nullptr), "") << "null is the empty string";
    bstr_free(nullptr);
    // Even an empty string is allocated and comes back non-null.
    BSTR empty = bstr_alloc(u"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(bstr_len(empty), 0u);
    bstr_free(empty);

    BSTR korean = bstr_from_utf8("\xED\x95\x9C \xF0\x9F\x98\x80");
    // The length counts UTF-16 units, not characters or bytes.
    EXPECT_EQ(bstr_len(korean), 4u) << "one BMP character, a blank and a surrogate pair";
    // Converting to UTF-16 and back gives the same bytes.
    EXPECT_EQ(bstr_to_utf8(korean), "\xED\x95\x9C \xF0\x9F\x98\x80");
    bstr_free(korean);
}

TEST(ComVariant, CopyDuplicatesWhatItOwnsAndClearReleasesIt)
{
    counted object;
    {
        variant a;
        a->vt = VT_UNKNOWN;
        a->unknown = &object;
        // This reference belongs to a: 1 + 1 = 2.
        object.AddRef();
        variant b;
        // The copy takes its own reference: 3.
        ASSERT_EQ(variant_copy(b.get(), a.get()), S_OK);
        EXPECT_EQ(object.refs, 3u);
        // Clearing gives up a's reference, 2, and leaves a empty, so a's destructor releases
        // nothing more.
        variant_clear(a.get());
        EXPECT_EQ(object.refs, 2u);
        EXPECT_EQ(a->vt, VT_EMPTY);
    }
    // b's destructor has released its reference, which leaves only the owner's.
    EXPECT_EQ(object.refs, 1u);

    // A string copy allocates new storage, so the two can be freed separately.
    variant text = variant::from_bstr(u"text");
    variant copy;
    ASSERT_EQ(variant_copy(copy.get(), text.get()), S_OK);
    EXPECT_NE(copy->bstr, text->bstr) << "its own string";
    EXPECT_EQ(bstr_view(copy->bstr), u"text");
    // Copying over a value frees what it held.
    ASSERT_EQ(variant_copy(copy.get(), variant::from_i4(5).get()), S_OK);
    // The string copy held before is freed here; the sanitizer build would report it if it leaked.
    EXPECT_EQ(copy->vt, VT_I4);

    // A reference owns nothing: clearing it leaves the target alone.
    variant ref;
    // A by-reference variant only points at another variant.
    ref->vt = VT_BYREF | VT_VARIANT;
    ref->variant_ref = text.get();
    variant_clear(ref.get());
    EXPECT_EQ(bstr_view(text->bstr), u"text");
}

TEST(ComVariant, ChangeTypeConvertsOrNamesWhyNot)
{
    // Lambdas without captures convert to the plain function pointer in make.
    const struct {
        const char* what;
        variant (*make)();
        VARTYPE to;
        HRESULT expected;
        std::int64_t value; // compared for integer and boolean results
    } cases[] = {
        { "text to u32", [] { return variant::from_bstr(u" 42 "); }, VT_UI4, S_OK, 42 },
        { "text to i8", [] { return variant::from_bstr(u"-9000000000"); }, VT_I8, S_OK, -9000000000 },
        { "negative text to u32", [] { return variant::from_bstr(u"-1"); }, VT_UI4, DISP_E_OVERFLOW, 0 },
        { "2^32 to u32", [] { return variant::from_bstr(u"4294967296"); }, VT_UI4, DISP_E_OVERFLOW, 0 },
        { "huge text", [] { return variant::from_bstr(u"1234567890123456789012345678901234567890"); }, VT_I8, DISP_E_OVERFLOW, 0 },
        { "words to u32", [] { return variant::from_bstr(u"12ab"); }, VT_UI4, DISP_E_TYPEMISMATCH, 0 },
        { "empty text to i4", [] { return variant::from_bstr(u""); }, VT_I4, DISP_E_TYPEMISMATCH, 0 },
        { "sign alone", [] { return variant::from_bstr(u"-"); }, VT_I4, DISP_E_TYPEMISMATCH, 0 },
        { "True to bool", [] { return variant::from_bstr(u"True"); }, VT_BOOL, S_OK, VARIANT_TRUE },
        { "false to bool", [] { return variant::from_bstr(u"false"); }, VT_BOOL, S_OK, VARIANT_FALSE },
        { "5 to bool", [] { return variant::from_bstr(u"5"); }, VT_BOOL, S_OK, VARIANT_TRUE },
        { "yes to bool", [] { return variant::from_bstr(u"yes"); }, VT_BOOL, DISP_E_TYPEMISMATCH, 0 },
        { "i4 to bool", [] { return variant::from_i4(-7); }, VT_BOOL, S_OK, VARIANT_TRUE },
        { "bool to i4", [] { return variant::from_bool(true); }, VT_I4, S_OK, -1 },
        { "-1 to u32", [] { return variant::from_i4(-1); }, VT_UI4, DISP_E_OVERFLOW, 0 },
        { "300 to i1", [] { return variant::from_i4(300); }, VT_I1, DISP_E_OVERFLOW, 0 },
        { "empty to u32", [] { return variant(); }, VT_UI4, S_OK, 0 },
        { "null to text", [] { variant v; v->vt = VT_NULL; return v; }, VT_BSTR, DISP_E_TYPEMISMATCH, 0 },
        { "array to text", [] { variant v; v->vt = VT_ARRAY | VT_BSTR; v->array = safearray_create_vector(VT_BSTR, 0, 1); return v; },
          VT_BSTR, DISP_E_TYPEMISMATCH, 0 },
    };
    for (const auto& c : cases) {
        variant from = c.make();
        // The destination starts as a string, so a failure can be seen to leave it alone.
        variant to = variant::from_bstr(u"overwritten only on success");
        const HRESULT h = variant_change_type(to.get(), from.get(), c.to);
        EXPECT_EQ(h, c.expected) << c.what;
        if (failed(h)) {
            EXPECT_EQ(to->vt, VT_BSTR) << c.what;
            continue;
        }
        // ASSERT, because with the wrong type the switch would read a different member of the
        // union.
        ASSERT_EQ(to->vt, c.to) << c.what;
        std::int64_t got = 0;
        switch (c.to) {
        case VT_UI4: got = to->ui4; break;
        case VT_I4: got = to->i4; break;
        case VT_I8: got = to->i8; break;
        case VT_BOOL: got = to->boolean; break;
        default: break;
        }
        EXPECT_EQ(got, c.value) << c.what;
    }

    variant number = variant::from_i4(-12);
    variant as_text;
    ASSERT_EQ(variant_change_type(as_text.get(), number.get(), VT_BSTR), S_OK);
    EXPECT_EQ(bstr_view(as_text->bstr), u"-12");
    // In place, over its own string.
    variant in_place = variant::from_bstr(u"17");
    // Source and destination are the same variant, so the string has to be read before it is
    // freed.
    ASSERT_EQ(variant_change_type(in_place.get(), in_place.get(), VT_UI4), S_OK);
    EXPECT_EQ(in_place->ui4, 17u);
}

TEST(ComSafeArray, HoldsCopiesAndFreesThemWithTheArray)
{
    // Lower bound 1 and 2 elements make 1 and 2 the only valid indexes, which is why 0 and 3 fail
    // below.
    SAFEARRAY* a = safearray_create_vector(VT_BSTR, 1, 2);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(safearray_vartype(a), VT_BSTR);
    bstr first(u"first");
    BSTR value = first.get();
    // The element is passed as a pointer to the string.
    ASSERT_EQ(safearray_put_element(a, 1, &value), S_OK);
    EXPECT_NE(static_cast<BSTR*>(a->data)[0], value) << "a copy is stored";
    ASSERT_EQ(safearray_put_element(a, 1, &value), S_OK) << "replacing frees the old copy";
    EXPECT_EQ(safearray_put_element(a, 0, &value), DISP_E_BADINDEX);
    EXPECT_EQ(safearray_put_element(a, 3, &value), DISP_E_BADINDEX);

    variant holder;
    holder->vt = VT_ARRAY | VT_BSTR;
    // a is not destroyed by the test from here on; holder carries it.
    holder->array = a;
    variant copy;
    // The copy is deep: a new array with its own strings.
    ASSERT_EQ(variant_copy(copy.get(), holder.get()), S_OK);
    ASSERT_NE(copy->array, a);
    BSTR got = nullptr;
    // The element comes back as a copy that the caller has to free.
    ASSERT_EQ(safearray_get_element(copy->array, 1, &got), S_OK);
    EXPECT_EQ(bstr_view(got), u"first");
    bstr_free(got);
    ASSERT_EQ(safearray_get_element(copy->array, 2, &got), S_OK);
    EXPECT_EQ(got, nullptr) << "an element never set is a null string";

    counted object;
    SAFEARRAY* values = safearray_create_vector(VT_VARIANT, 0, 1);
    variant element;
    element->vt = VT_UNKNOWN;
    element->unknown = &object;
    object.AddRef();
    // Storing an element copies the variant and adds a reference: 3.
    ASSERT_EQ(safearray_put_element(values, 0, element.get()), S_OK);
    EXPECT_EQ(object.refs, 3u);
    // Destroying the array releases the stored copy; element still holds its own reference until
    // it goes out of scope, which happens before object because it was declared later.
    safearray_destroy(values);
    EXPECT_EQ(object.refs, 2u);

    // Only string and variant elements are supported, so a VT_I4 array returns null.
    EXPECT_EQ(safearray_create_vector(VT_I4, 0, 1), nullptr) << "only strings and values";
}

TEST(ComGuid, ReadsAndWritesTheBracedForm)
{
    // constexpr, so this parse happens at compile time.
    constexpr GUID g = guid("{7D8EC486-98A4-4C9D-BFD0-511C912524BD}");
    // data1 is the first group of 8 hex digits, data2 and data3 the next two groups, and data4 the
    // last 8 bytes, from BF to BD.
    EXPECT_EQ(g.data1, 0x7D8EC486u);
    EXPECT_EQ(g.data2, 0x98A4u);
    EXPECT_EQ(g.data3, 0x4C9Du);
    EXPECT_EQ(g.data4[0], 0xBFu);
    EXPECT_EQ(g.data4[7], 0xBDu);
    EXPECT_EQ(format_guid(g), "{7D8EC486-98A4-4C9D-BFD0-511C912524BD}");
    // Lower case without braces is accepted.
    EXPECT_EQ(parse_guid("7d8ec486-98a4-4c9d-bfd0-511c912524bd"), g);
    // The bad cases are: empty text, a missing closing brace, a non-hex digit, a misplaced hyphen,
    // and one digit too few.
    for (const char* bad : { "", "{7D8EC486-98A4-4C9D-BFD0-511C912524BD", "{7D8EC486-98A4-4C9D-BFD0-511C912524BG}",
                             "{7D8EC48698A4-4C9D-BFD0-511C912524BD-}", "7D8EC486-98A4-4C9D-BFD0-511C912524B" })
        EXPECT_FALSE(parse_guid(bad)) << bad;
}

} // namespace

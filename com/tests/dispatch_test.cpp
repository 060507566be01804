// Calling Quillmap.Service by name: names to dispatch ids, and the error codes that a wrong name,
// argument count, argument type or call form gets.

#include "com/tests/service_fixture.hpp"

#include <iterator>

namespace {

using namespace comtest;

// These helpers build raw argument VARIANTs; the string made by text belongs to whoever holds the
// VARIANT, which here is args_holder.
VARIANT text(const char16_t* s)
{
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstr = bstr_alloc(s);
    return v;
}
VARIANT i4(std::int32_t n)
{
    VARIANT v;
    v.vt = VT_I4;
    v.i4 = n;
    return v;
}
// Points at the caller's VARIANT, which the callee may read or replace. The target is not owned,
// so clearing this value frees nothing.
VARIANT by_ref(VARIANT* target)
{
    VARIANT v;
    v.vt = VT_BYREF | VT_VARIANT;
    v.variant_ref = target;
    return v;
}

// The caller's arguments, freed after the call as a script engine would.
struct args_holder {
    std::vector<VARIANT> values;
    ~args_holder()
    {
        for (auto& v : values) variant_clear(&v);
    }
};

// Each name in the table must resolve to its fixed id in any letter case; id 6 has no name.
TEST_F(QuillmapService, MemberNamesResolveWithoutRegardToCase)
{
    auto s = make_service();
    const struct {
        const char16_t* name;
        DISPID id;
    } names[] = {
        { u"MountDrive", 1 }, { u"unmountdrive", 2 }, { u"REMOVEALLDRIVES", 3 }, { u"SetSizes", 4 },
        { u"ShowNetworkActivityWindow", 5 }, { u"ServiceAutostart", 7 }, { u"SetDriveAutoMount", 8 },
        { u"DrivesList", 9 }, { u"GetDriveProperties", 10 }, { u"GetAutomountedDrivesList", 11 },
        { u"setDriveWriteProtected", 12 },
    };
    for (const auto& n : names) {
        OLECHAR* list[] = { const_cast<OLECHAR*>(n.name) };
        DISPID id = 0;
        EXPECT_EQ(s->GetIDsOfNames(IID_NULL, list, 1, 0, &id), S_OK);
        EXPECT_EQ(id, n.id);
    }
    // The names that must fail include an empty name, a longer name with a valid prefix, and a
    // name with a non-ASCII character.
    const char16_t* unknown[] = { u"Foo", u"MountDriveX", u"", u"Mount\u00c4rive" };
    for (const char16_t* name : unknown) {
        OLECHAR* list[] = { const_cast<OLECHAR*>(name) };
        DISPID id = 0;
        EXPECT_EQ(s->GetIDsOfNames(IID_NULL, list, 1, 0, &id), DISP_E_UNKNOWNNAME);
        EXPECT_EQ(id, DISPID_UNKNOWN);
    }
    // Named arguments are not taken: the member resolves, the parameter name does not.
    OLECHAR* with_param[] = { const_cast<OLECHAR*>(u"UnmountDrive"), const_cast<OLECHAR*>(u"DriveLetter") };
    DISPID ids[2] = { 0, 0 };
    // With two names, the member's id is still written, and only the parameter's slot gets
    // DISPID_UNKNOWN.
    EXPECT_EQ(s->GetIDsOfNames(IID_NULL, with_param, 2, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(ids[1], DISPID_UNKNOWN);
}

TEST_F(QuillmapService, WrongCallsGetTheirErrorCodes)
{
    auto s = make_service();
    DISPPARAMS none {};
    variant result;
    // Ids 6 and 99 name no member, DrivesList has no put, and a riid other than IID_NULL is
    // refused before any member runs.
    EXPECT_EQ(s->Invoke(6, IID_NULL, 0, DISPATCH_METHOD, &none, result.get(), nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(s->Invoke(99, IID_NULL, 0, DISPATCH_METHOD, &none, result.get(), nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(s->Invoke(9, IID_NULL, 0, DISPATCH_PROPERTYPUT, &none, result.get(), nullptr, nullptr), DISP_E_MEMBERNOTFOUND)
        << "DrivesList cannot be set";
    EXPECT_EQ(s->Invoke(2, IID_IDispatch, 0, DISPATCH_METHOD, &none, result.get(), nullptr, nullptr), DISP_E_UNKNOWNINTERFACE);

    VARIANT out_target;
    const struct {
        const char* what;
        const char16_t* member;
        std::vector<VARIANT> args;
        WORD flags;
        HRESULT expected;
        UINT arg_error; // in the reversed argument list, or ~0u when not set
    } cases[] = {
        { "no arguments", u"UnmountDrive", {}, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT, ~0u },
        { "one too many", u"UnmountDrive", { text(u"X"), text(u"Y") }, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT, ~0u },
        { "eleven of twelve", u"MountDrive", { text(u"X"), text(u"u"), text(u"u"), text(u"p"), text(u""), i4(0),
              text(u""), text(u""), text(u""), i4(0), i4(0) }, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT, ~0u },
        { "port not a number", u"MountDrive", { text(u"X"), text(u"u"), text(u"u"), text(u"p"), text(u""),
              text(u"eighty"), text(u""), text(u""), text(u""), i4(0), i4(0), i4(0) }, DISPATCH_METHOD,
              DISP_E_TYPEMISMATCH, 6 },
        { "negative port", u"MountDrive", { text(u"X"), text(u"u"), text(u"u"), text(u"p"), text(u""), i4(-1),
              text(u""), text(u""), text(u""), i4(0), i4(0), i4(0) }, DISPATCH_METHOD, DISP_E_OVERFLOW, 6 },
        { "boolean not a boolean", u"SetDriveAutoMount", { text(u"X"), text(u"maybe") }, DISPATCH_METHOD,
              DISP_E_TYPEMISMATCH, 0 },
        { "size beyond 64 bits", u"SetSizes", { text(u"X"), text(u"99999999999999999999"), i4(0) }, DISPATCH_METHOD,
              DISP_E_OVERFLOW, 1 },
        { "letter given as null", u"UnmountDrive", { VARIANT { VT_NULL } }, DISPATCH_METHOD, DISP_E_TYPEMISMATCH, 0 },
        { "out parameter by value", u"GetDriveProperties", { text(u"X"), i4(0), by_ref(&out_target) },
              DISPATCH_METHOD, DISP_E_TYPEMISMATCH, 1 },
        { "put without its named value", u"ServiceAutostart", { i4(1) }, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
              DISP_E_BADPARAMCOUNT, ~0u },
    };
    // The arguments are listed in call order, so MountDrive's port, at index 5 of twelve, is index
    // 6 counting from the end. "eighty" fails parsing, -1 overflows the unsigned port,
    // "99999999999999999999" exceeds the largest 64-bit value, and VT_NULL converts to nothing
    // else.
    for (const auto& c : cases) {
        args_holder hold { c.args };
        variant r;
        auto outcome = invoke(s.get(), c.member, hold.values, r.get(), c.flags);
        EXPECT_EQ(outcome.hr, c.expected) << c.what;
        EXPECT_EQ(outcome.arg_error, c.arg_error) << c.what;
        // A refused call must leave the result empty.
        EXPECT_EQ(r->vt, VT_EMPTY) << c.what;
    }
    // fake_qmapi records the last mount request, so finding none shows that each refused
    // MountDrive stopped before the library was called.
    EXPECT_FALSE(fake_qmapi::api().mount.has_value()) << "no refused call reached the library";

    // Named arguments on a method; a put whose value is not named DISPID_PROPERTYPUT.
    args_holder one { { text(u"X") } };
    DISPID named = 0;
    // One positional argument together with one named id: a method call with named arguments is
    // refused with DISP_E_NONAMEDARGS.
    DISPPARAMS with_named { one.values.data(), &named, 1, 1 };
    EXPECT_EQ(s->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &with_named, result.get(), nullptr, nullptr), DISP_E_NONAMEDARGS);
    // A put whose argument is not named as the put value gets DISP_E_PARAMNOTOPTIONAL.
    DISPPARAMS unnamed_put { one.values.data(), nullptr, 1, 0 };
    EXPECT_EQ(s->Invoke(7, IID_NULL, 0, DISPATCH_PROPERTYPUT, &unnamed_put, nullptr, nullptr, nullptr),
              DISP_E_PARAMNOTOPTIONAL);
}

TEST_F(QuillmapService, ArgumentsAreConvertedToTheDeclaredTypes)
{
    auto s = make_service();
    // The port text " 8080 " is accepted after its blanks are trimmed, and "-1" arrives as the
    // signed value -1.
    args_holder args { { text(u"Q"), text(u"http://h/"), text(u"u"), text(u"p"), text(u"ph"), text(u" 8080 "),
                         text(u"pu"), text(u"pp"), text(u"site"), text(u"true"), i4(0), text(u"-1") } };
    variant r;
    auto outcome = invoke(s.get(), u"MountDrive", args.values, r.get());
    ASSERT_EQ(outcome.hr, S_OK);
    ASSERT_EQ(r->vt, VT_UI4);
    EXPECT_EQ(r->ui4, 0u);
    ASSERT_TRUE(fake_qmapi::api().mount);
    EXPECT_EQ(fake_qmapi::api().mount->proxy_port, 8080u);
    EXPECT_EQ(fake_qmapi::api().mount->proxy_host, "ph");
    EXPECT_EQ(fake_qmapi::api().mount->auto_remove, -1);
    EXPECT_EQ(fake_qmapi::api().mount->ics, 1);

    // A reference to a value counts as the value.
    VARIANT letter = text(u"Y");
    // The letter reaches the member through a by-reference VARIANT. "5000000000" needs more than
    // 32 bits, and the expected free size is -2 read as an unsigned 64-bit value.
    args_holder by_reference { { by_ref(&letter), text(u"5000000000"), text(u"-2") } };
    variant sizes;
    ASSERT_EQ(invoke(s.get(), u"SetSizes", by_reference.values, sizes.get()).hr, S_OK);
    // by_ref takes no ownership, so the letter's string is freed here.
    variant_clear(&letter);
    EXPECT_EQ(fake_qmapi::api().letter, "Y");
    EXPECT_EQ(fake_qmapi::api().total, 5000000000u);
    EXPECT_EQ(fake_qmapi::api().free, ~std::uint64_t(1));
}

TEST_F(QuillmapService, PropertiesAndOutParametersComeBackThroughInvoke)
{
    auto s = make_service();
    fake_qmapi::api().drives = u"XYZ";
    variant list;
    // Combined method and property-get flags are accepted for reading a property.
    ASSERT_EQ(invoke(s.get(), u"DrivesList", {}, list.get(), DISPATCH_METHOD | DISPATCH_PROPERTYGET).hr, S_OK);
    ASSERT_EQ(list->vt, VT_BSTR);
    EXPECT_EQ(bstr_view(list->bstr), u"XYZ");

    args_holder put { { text(u"1") } };
    // A put returns no value, so the result pointer is null; the text "1" becomes the property's
    // boolean and is read back as VARIANT_TRUE.
    ASSERT_EQ(invoke(s.get(), u"ServiceAutostart", put.values, nullptr, DISPATCH_PROPERTYPUT).hr, S_OK);
    variant autostart;
    ASSERT_EQ(invoke(s.get(), u"ServiceAutostart", {}, autostart.get(), DISPATCH_PROPERTYGET).hr, S_OK);
    EXPECT_EQ(autostart->vt, VT_BOOL);
    EXPECT_EQ(autostart->boolean, VARIANT_TRUE);

    // The caller's variables are replaced (their old string freed), and only when the member succeeded.
    fake_qmapi::api().property = u"site";
    fake_qmapi::api().property_automount = 1;
    variant param = variant::from_bstr(u"old text"), automount;
    // param already holds "old text", which the call replaces with the fake's property string.
    args_holder props { { text(u"X"), by_ref(param.get()), by_ref(automount.get()) } };
    variant code;
    ASSERT_EQ(invoke(s.get(), u"GetDriveProperties", props.values, code.get()).hr, S_OK);
    EXPECT_EQ(code->ui4, 0u);
    ASSERT_EQ(param->vt, VT_BSTR);
    EXPECT_EQ(bstr_view(param->bstr), u"site");
    EXPECT_EQ(automount->boolean, VARIANT_TRUE);

    // When the fake reports failure, Invoke still succeeds, GetDriveProperties returns 0xFFFFFFFF
    // as its result, and the by-reference variables keep their values.
    fake_qmapi::api().result = ResultFailed;
    variant kept = variant::from_bstr(u"kept");
    variant kept_automount;
    args_holder failing { { text(u"X"), by_ref(kept.get()), by_ref(kept_automount.get()) } };
    ASSERT_EQ(invoke(s.get(), u"GetDriveProperties", failing.values, code.get()).hr, S_OK);
    EXPECT_EQ(code->ui4, 0xFFFFFFFFu);
    EXPECT_EQ(bstr_view(kept->bstr), u"kept");
}

TEST_F(QuillmapService, AFailingMemberRaisesAnExceptionWithItsCode)
{
    auto s = make_service();
    fake_qmapi::api().result = ResultFailed;
    variant r;
    auto with = invoke(s.get(), u"ShowNetworkActivityWindow", {}, r.get());
    EXPECT_EQ(with.hr, DISP_E_EXCEPTION);
    EXPECT_EQ(with.scode, E_FAIL);
    // With no exception info requested, the member's failure code E_FAIL comes back directly as
    // Invoke's result, and the result stays empty.
    auto without = invoke(s.get(), u"ShowNetworkActivityWindow", {}, r.get(), DISPATCH_METHOD, false);
    EXPECT_EQ(without.hr, E_FAIL);
    EXPECT_EQ(r->vt, VT_EMPTY);
}

} // namespace

// The members of IService as scripts call them by name: the table that late binding runs on.
#include "com/qmcom/service.hpp"

#include "com/runtime/dispatch.hpp"

namespace qmcom {
namespace {

using namespace com;

// CService::Invoke passes this to dispatch_invoke, so the IDispatch* each thunk receives points at
// a CService, and the downcast reaches the same object.
IService* self_of(IDispatch* d) { return static_cast<IService*>(d); }

// Runs call(&code) and hands the code out as the retval when the call succeeded.
template <typename Call>
HRESULT with_error_code(VARIANT* retval, Call call)
{
    // Starts at 0, so a member that succeeds without writing its code still hands out 0.
    ULONG code = 0;
    const HRESULT h = call(&code);
    // On failure the retval stays empty and dispatch_invoke turns h into the call's error.
    if (succeeded(h)) {
        retval->vt = VT_UI4;
        retval->ui4 = code;
    }
    return h;
}

// Shared by every method ending in ULONG* ErrorCode. Because it is marked param_retval,
// dispatch_invoke leaves it out of the expected argument count and the script gets it as the
// call's value. For example, UnmountDrive lists 2 entries here but takes 1 argument from a script.
constexpr param_info error_code { "ErrorCode", VT_UI4, param_out | param_retval };

// Must follow MountDrive's parameter order, because call_mount reads a[0] to a[11] by position.
// There are 13 entries here, and a script passes 12 arguments.
constexpr param_info mount_params[] = {
    { "DriveLetter", VT_BSTR, param_in }, { "URL", VT_BSTR, param_in },
    { "User", VT_BSTR, param_in },        { "Pass", VT_BSTR, param_in },
    { "ProxyHost", VT_BSTR, param_in },   { "ProxyPort", VT_UI4, param_in },
    { "ProxyUser", VT_BSTR, param_in },   { "ProxyPass", VT_BSTR, param_in },
    { "Param", VT_BSTR, param_in },       { "AutoRemove", VT_BOOL, param_in },
    { "ScheduleAutoMountOnly", VT_BOOL, param_in }, { "IsICSorTL", VT_BOOL, param_in },
    error_code,
};
constexpr param_info letter_params[] = { { "DriveLetter", VT_BSTR, param_in }, error_code };
constexpr param_info code_only_params[] = { error_code };
constexpr param_info sizes_params[] = {
    { "DriveLetter", VT_BSTR, param_in }, { "TotalSize", VT_I8, param_in }, { "FreeSize", VT_I8, param_in }, error_code,
};
// A get with only a retval, so a script passes no arguments.
constexpr param_info autostart_get_params[] = { { "pVal", VT_BOOL, param_out | param_retval } };
// dispatch_invoke requires this value to arrive as the single named DISPID_PROPERTYPUT argument.
constexpr param_info autostart_put_params[] = { { "newVal", VT_BOOL, param_in } };
constexpr param_info automount_params[] = {
    { "DriveLetter", VT_BSTR, param_in }, { "bAutoMount", VT_BOOL, param_in }, error_code,
};
constexpr param_info drives_list_params[] = { { "pVal", VT_BSTR, param_out | param_retval } };
// Param and AutoMount are [out] VARIANTs and must be passed by reference. The caller's variable
// changes only if the member sets the value.
constexpr param_info properties_params[] = {
    { "DriveLetter", VT_BSTR, param_in }, { "Param", VT_VARIANT, param_out },
    { "AutoMount", VT_VARIANT, param_out }, error_code,
};
constexpr param_info automounted_params[] = {
    { "Letters", VT_VARIANT, param_out }, { "ParametersArray", VT_VARIANT, param_out }, error_code,
};
constexpr param_info write_protect_params[] = {
    { "DriveLetter", VT_BSTR, param_in }, { "WriteProtected", VT_BOOL, param_in }, error_code,
};

// Each a[i] has already been converted to the type declared at the same index of mount_params, so
// reading .bstr, .ui4 or .boolean here is valid only while the two orders match.
HRESULT call_mount(IDispatch* d, VARIANT* a, VARIANT* r)
{
    return with_error_code(r, [&](ULONG* code) {
        return self_of(d)->MountDrive(a[0].bstr, a[1].bstr, a[2].bstr, a[3].bstr, a[4].bstr, a[5].ui4, a[6].bstr,
                                      a[7].bstr, a[8].bstr, a[9].boolean, a[10].boolean, a[11].boolean, code);
    });
}

HRESULT call_unmount(IDispatch* d, VARIANT* a, VARIANT* r)
{
    return with_error_code(r, [&](ULONG* code) { return self_of(d)->UnmountDrive(a[0].bstr, code); });
}

HRESULT call_remove_all(IDispatch* d, VARIANT*, VARIANT* r)
{
    return with_error_code(r, [&](ULONG* code) { return self_of(d)->RemoveAllDrives(code); });
}

HRESULT call_set_sizes(IDispatch* d, VARIANT* a, VARIANT* r)
{
    return with_error_code(r, [&](ULONG* code) {
        return self_of(d)->SetSizes(a[0].bstr, a[1].i8, a[2].i8, code);
    });
}

// Has no error code or retval, so the member's HRESULT is passed straight through.
HRESULT call_show_window(IDispatch* d, VARIANT*, VARIANT*) { return self_of(d)->ShowNetworkActivityWindow(); }

HRESULT call_get_autostart(IDispatch* d, VARIANT*, VARIANT* r)
{
    VARIANT_BOOL value = VARIANT_FALSE;
    HRESULT h = self_of(d)->get_ServiceAutostart(&value);
    if (succeeded(h)) {
        r->vt = VT_BOOL;
        r->boolean = value;
    }
    return h;
}

HRESULT call_put_autostart(IDispatch* d, VARIANT* a, VARIANT*) { return self_of(d)->put_ServiceAutostart(a[0].boolean); }

HRESULT call_set_automount(IDispatch* d, VARIANT* a, VARIANT* r)
{
    return with_error_code(r, [&](ULONG* code) {
        return self_of(d)->SetDriveAutoMount(a[0].bstr, a[1].boolean, code);
    });
}

// Ownership of the string passes to r; dispatch_invoke then moves it to the caller's result or
// clears it.
HRESULT call_get_drives_list(IDispatch* d, VARIANT*, VARIANT* r)
{
    BSTR list = nullptr;
    HRESULT h = self_of(d)->get_DrivesList(&list);
    if (succeeded(h)) {
        r->vt = VT_BSTR;
        r->bstr = list;
    }
    return h;
}

HRESULT call_drive_properties(IDispatch* d, VARIANT* a, VARIANT* r)
{
    return with_error_code(r, [&](ULONG* code) {
        // Each variant_ref points at a fresh empty slot that dispatch_invoke copies back only if
        // the member filled it.
        return self_of(d)->GetDriveProperties(a[0].bstr, a[1].variant_ref, a[2].variant_ref, code);
    });
}

HRESULT call_automounted(IDispatch* d, VARIANT* a, VARIANT* r)
{
    return with_error_code(r, [&](ULONG* code) {
        return self_of(d)->GetAutomountedDrivesList(a[0].variant_ref, a[1].variant_ref, code);
    });
}

HRESULT call_write_protect(IDispatch* d, VARIANT* a, VARIANT* r)
{
    return with_error_code(r, [&](ULONG* code) {
        return self_of(d)->SetDriveWriteProtected(a[0].bstr, a[1].boolean, code);
    });
}

// pick chooses between entries with the same id by the call's flags, which is how the two id 7
// entries split get from put. GetIDsOfNames returns the first entry whose name matches, and that
// gives id 7 for either ServiceAutostart entry.
constexpr member_info service_members[] = {
    { 1, "MountDrive", member_kind::method, mount_params, call_mount },
    { 2, "UnmountDrive", member_kind::method, letter_params, call_unmount },
    { 3, "RemoveAllDrives", member_kind::method, code_only_params, call_remove_all },
    { 4, "SetSizes", member_kind::method, sizes_params, call_set_sizes },
    { 5, "ShowNetworkActivityWindow", member_kind::method, {}, call_show_window },
    { 7, "ServiceAutostart", member_kind::get, autostart_get_params, call_get_autostart },
    { 7, "ServiceAutostart", member_kind::put, autostart_put_params, call_put_autostart },
    { 8, "SetDriveAutoMount", member_kind::method, automount_params, call_set_automount },
    { 9, "DrivesList", member_kind::get, drives_list_params, call_get_drives_list },
    { 10, "GetDriveProperties", member_kind::method, properties_params, call_drive_properties },
    { 11, "GetAutomountedDrivesList", member_kind::method, automounted_params, call_automounted },
    { 12, "SetDriveWriteProtected", member_kind::method, write_protect_params, call_write_protect },
};

} // namespace

// A span over a constexpr array with static storage, valid for the whole run.
std::span<const member_info> CService::members() { return service_members; }

HRESULT CService::GetTypeInfoCount(UINT* count)
{
    if (!count) return E_POINTER;
    *count = 0; // the member table is compiled in; there is no type information object to hand out
    return S_OK;
}

HRESULT CService::GetTypeInfo(UINT, LCID, ITypeInfo** out)
{
    if (out) *out = nullptr;
    return E_NOTIMPL;
}

HRESULT CService::GetIDsOfNames(const GUID& iid, OLECHAR** names, UINT count, LCID, DISPID* ids)
{
    // Only IID_NULL is accepted, as for any dispatch call.
    if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    // The locale is ignored; names match without regard to ASCII case.
    return dispatch_ids_of_names(members(), names, count, ids);
}

HRESULT CService::Invoke(DISPID id, const GUID& iid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* exception, UINT* arg_error)
{
    if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    // Passes this as the IDispatch that each thunk casts back to IService.
    return dispatch_invoke(members(), this, id, flags, params, result, exception, arg_error);
}

} // namespace qmcom

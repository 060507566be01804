/*
 * Implements table-driven late binding. dispatch_ids_of_names maps a script's member name to its
 * id. dispatch_invoke uses pick to choose the entry by id and call flags, checks the arguments and
 * converts them into a call_values scratch set, runs the thunk, and moves the [out] values and
 * retval to the caller. call_values owns everything made for one call, so every early return
 * clears it.
 */
#include "com/runtime/dispatch.hpp"

#include <cctype>
#include <vector>

namespace com {
namespace {

bool same_name(const OLECHAR* wide, const char* narrow)
{
    if (!wide) return false;
    // Any character above 0x7F never matches. For example, "mountdrive" matches "MountDrive".
    for (; *wide && *narrow; ++wide, ++narrow)
        if (*wide > 0x7F || std::tolower(static_cast<unsigned char>(*wide)) != std::tolower(static_cast<unsigned char>(*narrow)))
            return false;
    // Both strings must end together, so a prefix such as "Mount" does not match "MountDrive".
    return *wide == 0 && *narrow == 0;
}

const member_info* pick(std::span<const member_info> members, DISPID id, WORD flags)
{
    const member_info* method = nullptr;
    const member_info* get = nullptr;
    const member_info* put = nullptr;
    bool known = false;
    // All entries with the id are scanned, and for each kind the last one found is kept.
    for (const auto& m : members) {
        if (m.id != id) continue;
        known = true;
        if (m.kind == member_kind::method) method = &m;
        else if (m.kind == member_kind::get) get = &m;
        else put = &m;
    }
    if (!known) return nullptr;
    // A put flag always selects the put entry. With no put entry the result is null, and the
    // caller reports DISP_E_MEMBERNOTFOUND.
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) return put;
    if ((flags & DISPATCH_METHOD) && method) return method;
    // For example, METHOD|PROPERTYGET on id 9, which has only a get entry, finds no method and
    // returns the get.
    if (flags & DISPATCH_PROPERTYGET) return get ? get : method;
    if (flags & DISPATCH_METHOD) return get; // scripts call a property without arguments as a method
    return nullptr;
}

// Values made for one call, cleared when it ends.
struct call_values {
    std::vector<VARIANT> args;
    std::vector<VARIANT> outs;
    VARIANT retval;
    ~call_values()
    {
        // By-reference arguments point into outs and are cleared there, so they are skipped here
        // to avoid clearing them twice.
        for (auto& v : args)
            if (!(v.vt & VT_BYREF)) variant_clear(&v);
        for (auto& v : outs) variant_clear(&v);
        variant_clear(&retval);
    }
};

void set_arg_error(UINT* arg_error, UINT index)
{
    if (arg_error) *arg_error = index;
}

} // namespace

HRESULT dispatch_ids_of_names(std::span<const member_info> members, OLECHAR** names, UINT count, DISPID* ids)
{
    if (!names || !ids || count == 0) return E_INVALIDARG;
    HRESULT result = S_OK;
    // Only names[0], the member name, is looked up.
    ids[0] = DISPID_UNKNOWN;
    for (const auto& m : members)
        if (same_name(names[0], m.name)) {
            ids[0] = m.id;
            break;
        }
    if (ids[0] == DISPID_UNKNOWN) result = DISP_E_UNKNOWNNAME;
    for (UINT i = 1; i < count; ++i) {
        ids[i] = DISPID_UNKNOWN;
        result = DISP_E_UNKNOWNNAME;
    }
    return result;
}

HRESULT dispatch_invoke(std::span<const member_info> members, IDispatch* self, DISPID id, WORD flags,
                        DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception, UINT* arg_error)
{
    if (!params) return E_INVALIDARG;
    if (params->count && !params->args) return E_INVALIDARG;
    if (params->named_count && !params->named_ids) return E_INVALIDARG;
    const member_info* m = pick(members, id, flags);
    if (!m) return DISP_E_MEMBERNOTFOUND;

    // A property put names its value DISPID_PROPERTYPUT; no other named argument is taken.
    if (m->kind == member_kind::put) {
        // A put must carry exactly one named id, DISPID_PROPERTYPUT.
        if (params->named_count != 1 || params->named_ids[0] != DISPID_PROPERTYPUT) return DISP_E_PARAMNOTOPTIONAL;
    } else if (params->named_count != 0) {
        return DISP_E_NONAMEDARGS;
    }

    UINT expected = 0;
    for (const auto& p : m->params)
        if (!(p.flags & param_retval)) ++expected;
    // No parameter is optional. For example, MountDrive needs exactly 12 arguments.
    if (params->count != expected) return DISP_E_BADPARAMCOUNT;

    call_values values;
    values.args.resize(expected);
    values.outs.resize(expected);
    UINT i = 0;
    for (const auto& p : m->params) {
        if (p.flags & param_retval) continue;
        // For example, with count 3 the first declared parameter (i = 0) is read from args[2].
        const UINT from = params->count - 1 - i; // arguments arrive last first
        const VARIANT& given = params->args[from];
        if (p.flags & param_out) {
            // An [out] argument must arrive as VT_BYREF | VT_VARIANT with a non-null reference, or
            // the call stops before the member runs.
            if (given.vt != (VT_BYREF | VT_VARIANT) || !given.variant_ref) {
                set_arg_error(arg_error, from);
                return DISP_E_TYPEMISMATCH;
            }
            values.args[i].vt = VT_BYREF | VT_VARIANT;
            values.args[i].variant_ref = &values.outs[i];
        } else if (HRESULT h = variant_change_type(&values.args[i], &given, p.vt); failed(h)) {
            set_arg_error(arg_error, from);
            return h;
        }
        ++i;
    }

    const HRESULT h = m->call(self, values.args.data(), &values.retval);
    if (failed(h)) {
        // Without an exception record, the member's own code is returned.
        if (!exception) return h;
        *exception = EXCEPINFO {};
        exception->scode = h;
        return DISP_E_EXCEPTION;
    }
    // [out] values the member set replace what the caller's variables held.
    i = 0;
    for (const auto& p : m->params) {
        if (p.flags & param_retval) continue;
        // An [out] slot left VT_EMPTY leaves the caller's variable as it was.
        if ((p.flags & param_out) && values.outs[i].vt != VT_EMPTY) {
            VARIANT* target = params->args[params->count - 1 - i].variant_ref;
            variant_clear(target);
            *target = values.outs[i];
            variant_init(&values.outs[i]);
        }
        ++i;
    }
    if (result) {
        // The result is initialised before the retval is moved in; whatever it held before is not
        // cleared.
        variant_init(result);
        *result = values.retval;
        variant_init(&values.retval);
    }
    return h;
}

} // namespace com

#pragma once
// Late binding from a table of members: the table names each member's dispatch id, kind and
// parameters, and a thunk that calls the member through the object's own interface, so calls by
// name and calls through the vtable run the same code.

#include "com/runtime/interfaces.hpp"

#include <span>

namespace com {

enum class member_kind : std::uint8_t { method, get, put };

enum param_flag : unsigned { param_in = 1, param_out = 2, param_retval = 4 };

struct param_info {
    const char* name;
    VARTYPE vt;   // the declared type; an [out] parameter is a VARIANT
    unsigned flags;
};

// args: one value per parameter that is not the retval, in declared order: an [in] value already
// converted to its declared type, an [out] one as VT_BYREF | VT_VARIANT referring to an empty value.
// retval: empty; the thunk stores the member's result there.
using member_thunk = HRESULT (*)(IDispatch* self, VARIANT* args, VARIANT* retval);

struct member_info {
    DISPID id;
    const char* name;
    member_kind kind;
    std::span<const param_info> params;
    member_thunk call;
};

// Names compare without regard to ASCII case. Only the member name is resolved: a parameter name
// gets DISPID_UNKNOWN and the result DISP_E_UNKNOWNNAME, as named arguments are not taken.
HRESULT dispatch_ids_of_names(std::span<const member_info> members, OLECHAR** names, UINT count, DISPID* ids);

// Invoke over the table: picks the member by id and flags, checks the argument count (arguments
// arrive last first), converts every [in] argument to its declared type (a failure names the
// argument in *arg_error), calls the thunk and hands out the [out] values and the retval. A member
// that fails gives DISP_E_EXCEPTION with its code in exception->scode, or its code when no
// exception record is given.
HRESULT dispatch_invoke(std::span<const member_info> members, IDispatch* self, DISPID id, WORD flags,
                        DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception, UINT* arg_error);

} // namespace com

#pragma once
// What the library's four exports do, apart from the exports themselves.

#include "com/runtime/guid.hpp"
#include "com/runtime/hresult.hpp"

namespace qmcom {

// The class factory of Quillmap.Service; CLASS_E_CLASSNOTAVAILABLE for another class.
com::HRESULT get_class_object(const com::GUID& clsid, const com::GUID& iid, void** out);
// S_OK when no object, factory or server lock remains, else S_FALSE.
com::HRESULT can_unload_now();

} // namespace qmcom

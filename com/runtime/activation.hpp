#pragma once
// Finding and creating registered classes: a ProgID leads to a CLSID under HKEY_CLASSES_ROOT, the
// CLSID's InprocServer32 to the library, which is loaded once and asked for its class factory.

#include "com/runtime/interfaces.hpp"

#include <string_view>

namespace com {

// "{CLSID}" itself, or a ProgID's CLSID (following its CurVer when it has no CLSID of its own).
// CO_E_CLASSSTRING for a name that is neither.
HRESULT clsid_from_progid(std::string_view progid, GUID* clsid);

// REGDB_E_CLASSNOTREG when the class has no library, CO_E_DLLNOTFOUND when it does not load,
// CO_E_ERRORINDLL when it lacks DllGetClassObject; otherwise the factory's answer.
HRESULT create_instance(const GUID& clsid, IUnknown* outer, const GUID& iid, void** out);

// Unloads the loaded libraries whose DllCanUnloadNow answers S_OK.
void free_unused_libraries();

} // namespace com

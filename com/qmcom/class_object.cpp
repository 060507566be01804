/*
 * Supplies the class factory for CService and answers whether the library may be unloaded.
 */
#include "com/qmcom/class_object.hpp"

#include "com/qmcom/ids.hpp"
#include "com/qmcom/service.hpp"
#include "com/runtime/server.hpp"

namespace qmcom {

using namespace com;

HRESULT get_class_object(const GUID& clsid, const GUID& iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (clsid != CLSID_Service) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new (std::nothrow) class_factory<CService>;
    if (!factory) return E_OUTOFMEMORY;
    // The factory is held across QueryInterface and let go afterwards, so on success only the
    // reference handed out through out remains.
    factory->AddRef();
    const HRESULT h = factory->QueryInterface(iid, out);
    factory->Release();
    return h;
}

// Each CService takes one of these locks for its lifetime, so any live object keeps this at
// S_FALSE.
HRESULT can_unload_now() { return module_lock_count() == 0 ? S_OK : S_FALSE; }

} // namespace qmcom

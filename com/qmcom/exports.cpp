// The four exports of libqmcom.so.
#include "com/qmcom/class_object.hpp"
#include "com/qmcom/registration.hpp"

#include <dlfcn.h>

// extern "C" keeps the export names unmangled, and default visibility exports them even when the
// build hides symbols by default.
#define QMCOM_EXPORT extern "C" __attribute__((visibility("default")))

using com::GUID;
using com::HRESULT;

QMCOM_EXPORT HRESULT DllCanUnloadNow() { return qmcom::can_unload_now(); }

QMCOM_EXPORT HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid, void** out)
{
    return qmcom::get_class_object(clsid, iid, out);
}

namespace {

std::filesystem::path own_path()
{
    Dl_info info {};
    // Any function of this library gives dladdr the file it was loaded from; a failed lookup
    // yields an empty path.
    if (::dladdr(reinterpret_cast<const void*>(&DllCanUnloadNow), &info) == 0 || !info.dli_fname) return {};
    std::error_code ec;
    // canonical makes the path absolute and resolves symlinks. An empty or failed path makes
    // register_server return E_INVALIDARG.
    auto path = std::filesystem::canonical(info.dli_fname, ec);
    return ec ? std::filesystem::path() : path;
}

} // namespace

QMCOM_EXPORT HRESULT DllRegisterServer() { return qmcom::register_server(own_path()); }

QMCOM_EXPORT HRESULT DllUnregisterServer() { return qmcom::unregister_server(); }

/*
 * Resolves class names to CLSIDs through the classes-root registry, then creates instances by
 * opening the registered shared library with dlopen and calling its DllGetClassObject. Opened
 * libraries go into one process-wide map keyed by path and guarded by a single mutex. Each path is
 * therefore opened once, and later create_instance calls reuse the handle. free_unused_libraries
 * walks the same map and closes each library whose DllCanUnloadNow answers S_OK.
 */
#include "com/runtime/activation.hpp"

#include "platform/codepage.hpp"
#include "platform/registry.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

namespace com {
namespace {

using get_class_object_fn = HRESULT (*)(const GUID&, const GUID&, void**);
using can_unload_fn = HRESULT (*)();

std::mutex libraries_lock;
// The map is a function-local static, so it is built on first use whatever order the static
// objects are initialised in.
std::map<std::string, void*>& libraries()
{
    static std::map<std::string, void*> loaded;
    return loaded;
}

// Reads the key's unnamed value and converts it from UTF-16 to UTF-8; nullopt when either the key
// or the value is absent.
std::optional<std::string> default_text(std::string_view path)
{
    auto key = platform::registry_key::open(platform::registry_hive::classes_root, path);
    if (!key) return std::nullopt;
    auto text = key->query_string("");
    if (!text) return std::nullopt;
    return platform::utf16_to_utf8(*text);
}

std::optional<GUID> progid_clsid(std::string_view progid)
{
    // A ProgID is one key name: a backslash would reach other keys.
    if (progid.empty() || progid.find('\\') != std::string_view::npos) return std::nullopt;
    const std::string name(progid);
    if (auto text = default_text(name + "\\CLSID")) return parse_guid(*text);
    // Only one CurVer hop is taken. A CurVer that names the same ProgID, or that holds a
    // backslash, is ignored.
    if (auto current = default_text(name + "\\CurVer"); current && *current != progid)
        if (current->find('\\') == std::string::npos)
            if (auto text = default_text(*current + "\\CLSID")) return parse_guid(*text);
    return std::nullopt;
}

void* load(const std::string& path)
{
    std::lock_guard hold(libraries_lock);
    auto& loaded = libraries();
    if (auto it = loaded.find(path); it != loaded.end()) return it->second;
    // RTLD_NOW resolves every symbol at load time, so a library with unresolved symbols fails here
    // and create_instance returns CO_E_DLLNOTFOUND. RTLD_LOCAL keeps its symbols out of other
    // libraries' lookups.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A failed open is not cached, so the next call with the same path tries again.
    if (handle) loaded.emplace(path, handle);
    return handle;
}

} // namespace

HRESULT clsid_from_progid(std::string_view progid, GUID* clsid)
{
    if (!clsid) return E_INVALIDARG;
    // Text that starts with a brace is taken as a CLSID literal only; parse_guid then requires all
    // 38 characters, closing brace included.
    if (!progid.empty() && progid.front() == '{') {
        auto g = parse_guid(progid);
        if (!g) return CO_E_CLASSSTRING;
        *clsid = *g;
        return S_OK;
    }
    auto g = progid_clsid(progid);
    if (!g) return CO_E_CLASSSTRING;
    *clsid = *g;
    return S_OK;
}

HRESULT create_instance(const GUID& clsid, IUnknown* outer, const GUID& iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    auto path = default_text("CLSID\\" + format_guid(clsid) + "\\InprocServer32");
    // Only an absolute path is accepted; a relative one counts as not registered.
    if (!path || path->empty() || path->front() != '/') return REGDB_E_CLASSNOTREG;
    void* library = load(*path);
    if (!library) return CO_E_DLLNOTFOUND;
    auto get_class_object = reinterpret_cast<get_class_object_fn>(::dlsym(library, "DllGetClassObject"));
    if (!get_class_object) return CO_E_ERRORINDLL;
    com_ptr<IClassFactory> factory;
    if (HRESULT h = get_class_object(clsid, IID_IClassFactory, factory.out()); failed(h)) return h;
    // The library answered success but gave no factory.
    if (!factory) return E_POINTER;
    return factory->CreateInstance(outer, iid, out);
}

void free_unused_libraries()
{
    std::lock_guard hold(libraries_lock);
    auto& loaded = libraries();
    // erase returns the next iterator, so the loop advances only on the branch that keeps the
    // entry.
    for (auto it = loaded.begin(); it != loaded.end();) {
        auto can_unload = reinterpret_cast<can_unload_fn>(::dlsym(it->second, "DllCanUnloadNow"));
        if (can_unload && can_unload() == S_OK) {
            ::dlclose(it->second);
            it = loaded.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace com

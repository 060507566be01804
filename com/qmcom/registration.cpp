/*
 * Writes and removes the class registry keys of the automation object using the registry_tree
 * helpers. register_server writes the AppID first, then the ProgIDs and class key, then the type
 * library and interface keys. Each writer chains its steps with && and stops at the first failed
 * write, leaving earlier keys in place. unregister_server runs all three removals before judging
 * the results. Both sides map a failure to SELFREG_E_CLASS or SELFREG_E_TYPELIB.
 */
#include "com/qmcom/registration.hpp"

#include "com/qmcom/ids.hpp"
#include "com/runtime/registry_tree.hpp"

#include <string>

namespace qmcom {
namespace {

using namespace com;

// The key names are built once, at startup, from the identifiers, so writing and removing use the
// same strings.
const std::string appid = format_guid(APPID_Quillmap);
const std::string clsid_key = "CLSID\\" + format_guid(CLSID_Service);
const std::string typelib_key = "TypeLib\\" + format_guid(LIBID_QuillmapLib);
const std::string interface_key = "Interface\\" + format_guid(IID_IService);
const std::string appid_module_key = std::string("AppID\\") + module_appid_key;

// Script 101: the AppID.
bool write_appid()
{
    // The AppID key gets the project name as its text, and the module-name key points back to it
    // through its AppID value.
    return write_class_key("AppID\\" + appid, project_name) && write_class_value(appid_module_key, "AppID", appid);
}

bool remove_appid() { return remove_class_tree("AppID\\" + appid) && remove_class_tree(appid_module_key); }

// Script 102: the ProgIDs and the class key, which is written afresh.
bool write_class(const std::string& module)
{
    const std::string clsid = format_guid(CLSID_Service);
    const std::string independent = progid_independent;
    // The class key is removed before it is rewritten so that subkeys from an earlier registration
    // do not survive. CurVer ties the version-independent ProgID to the versioned one, and
    // InprocServer32 names the module with the Apartment threading model.
    return write_class_key(progid, class_help) && write_class_key(std::string(progid) + "\\CLSID", clsid.c_str())
        && write_class_key(independent, class_help) && write_class_key(independent + "\\CLSID", clsid.c_str())
        && write_class_key(independent + "\\CurVer", progid) && remove_class_tree(clsid_key)
        && write_class_key(clsid_key, class_help) && write_class_value(clsid_key, "AppID", appid)
        && write_class_key(clsid_key + "\\ProgID", progid)
        && write_class_key(clsid_key + "\\VersionIndependentProgID", progid_independent)
        && write_class_key(clsid_key + "\\Programmable")
        && write_class_key(clsid_key + "\\InprocServer32", module.c_str())
        && write_class_value(clsid_key + "\\InprocServer32", "ThreadingModel", "Apartment")
        && write_class_key(clsid_key + "\\TypeLib", format_guid(LIBID_QuillmapLib).c_str());
}

bool remove_class()
{
    // The chain stops at the first removal that fails, leaving the later trees in place.
    return remove_class_tree(progid) && remove_class_tree(progid_independent) && remove_class_tree(clsid_key);
}

// The type library's keys: its version with help text, where it lives, and the interface it describes.
bool write_type_library(const std::filesystem::path& module)
{
    const std::string version = typelib_key + "\\" + type_library_version;
    const std::string libid = format_guid(LIBID_QuillmapLib);
    // The type library is registered as living in the module itself, under locale 0 and linux64,
    // with flags 0 and the module's directory as its help directory.
    return write_class_key(version, type_library_help) && write_class_key(version + "\\0\\linux64", module.c_str())
        && write_class_key(version + "\\FLAGS", "0")
        && write_class_key(version + "\\HELPDIR", module.parent_path().c_str())
        && write_class_key(interface_key, interface_name)
        && write_class_key(interface_key + "\\TypeLib", libid.c_str())
        && write_class_value(interface_key + "\\TypeLib", "Version", type_library_version);
}

bool remove_type_library() { return remove_class_tree(typelib_key) && remove_class_tree(interface_key); }

} // namespace

HRESULT register_server(const std::filesystem::path& module)
{
    // A relative path would be resolved against whatever directory a loading process happens to
    // run in, so it is refused.
    if (!module.is_absolute()) return E_INVALIDARG;
    // A failed AppID write is also reported as a class failure, and the type library is then not
    // written.
    if (!write_appid() || !write_class(module.string())) return SELFREG_E_CLASS;
    if (!write_type_library(module)) return SELFREG_E_TYPELIB;
    return S_OK;
}

HRESULT unregister_server()
{
    // All three removals run before any result is checked, so one failure does not leave the other
    // keys behind.
    const bool class_gone = remove_class();
    const bool library_gone = remove_type_library();
    const bool appid_gone = remove_appid();
    if (!class_gone || !appid_gone) return SELFREG_E_CLASS;
    // A class or AppID failure takes precedence; a type library failure is reported only when
    // those two succeeded.
    return library_gone ? S_OK : SELFREG_E_TYPELIB;
}

} // namespace qmcom

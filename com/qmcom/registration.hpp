#pragma once
// Registration of Quillmap.Service under HKEY_CLASSES_ROOT: its AppID, its ProgIDs and class key,
// and the keys of its type library and interface.

#include "com/runtime/hresult.hpp"

#include <filesystem>

namespace qmcom {

// module: the library's full path, as InprocServer32 names it.
com::HRESULT register_server(const std::filesystem::path& module);
com::HRESULT unregister_server();

} // namespace qmcom

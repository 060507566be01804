#pragma once
// The identifiers and names of the Quillmap automation object.

#include "com/runtime/guid.hpp"

namespace qmcom {

inline constexpr com::GUID LIBID_QuillmapLib = com::guid("{7D8EC486-98A4-4C9D-BFD0-511C912524BD}");
inline constexpr com::GUID CLSID_Service = com::guid("{F21EE8F7-6A19-48BF-A5F1-3E07985C9F76}");
inline constexpr com::GUID IID_IService = com::guid("{BE80A0C1-0AA6-4E5A-B729-4D1B24D912B1}");
inline constexpr com::GUID APPID_Quillmap = com::guid("{C802A235-9153-4B93-9EF7-71F97A8D5780}");

inline constexpr const char* type_library_help = "Quillmap 1.0 Type Library";
inline constexpr const char* type_library_version = "1.0";
inline constexpr const char* class_help = "Service Class";
inline constexpr const char* interface_name = "IService";
inline constexpr const char* progid = "Quillmap.Service.1";
inline constexpr const char* progid_independent = "Quillmap.Service";
inline constexpr const char* project_name = "Quillmap"; // string resource 100
// The library's internal module name, under which it registers its AppID.
inline constexpr const char* module_name = "quillmapusr.dll";
inline constexpr const char* module_appid_key = "quillmapusr.DLL";

} // namespace qmcom

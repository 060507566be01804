/*
 * Finds the loaded module whose file name matches the internal module name, mapped to its Linux
 * file name. It walks the loaded objects with dl_iterate_phdr and takes the address of the first
 * loadable segment of the first match.
 */
#include "com/qmcom/module_handle.hpp"

#include "com/qmcom/ids.hpp"
#include "platform/paths.hpp"

#include <link.h>

#include <filesystem>
#include <string>

namespace qmcom {
namespace {

struct search {
    std::string name;
    const void* address = nullptr;
};

// "libx.so" matches "libx.so" and its versioned files ("libx.so.1", "libx.so.1.0").
bool same_library(const std::string& file, const std::string& name)
{
    // The name must be a prefix, and what follows it must be nothing or a dot: libx.so.1 matches,
    // libx.so2 does not.
    if (file.rfind(name, 0) != 0) return false;
    const std::string rest = file.substr(name.size());
    return rest.empty() || rest.front() == '.';
}

int visit(dl_phdr_info* info, size_t, void* data)
{
    auto* s = static_cast<search*>(data);
    // The main program reports an empty name and is skipped.
    if (!info->dlpi_name || !*info->dlpi_name) return 0;
    if (!same_library(std::filesystem::path(info->dlpi_name).filename().string(), s->name)) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD) {
            // dlpi_addr is the load offset, so adding p_vaddr gives the segment's address in
            // memory. Returning 1 ends the walk at this match.
            s->address = reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            return 1;
        }
    return 0;
}

} // namespace

HINSTANCE__* internal_module_handle()
{
    auto name = platform::paths::linux_file_name(module_name);
    // With no Linux file name for the module there is nothing to search for, so the handle is
    // null.
    if (!name) return nullptr;
    search s { *name };
    ::dl_iterate_phdr(visit, &s);
    return static_cast<HINSTANCE__*>(const_cast<void*>(s.address));
}

} // namespace qmcom

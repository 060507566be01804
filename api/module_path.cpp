/*
 * Keeps, behind its own mutex, the module file that the service program is looked for beside. On
 * first use it defaults to the file holding this library's own code, and set_module_file replaces
 * it.
 */
#include "api/module_path.hpp"

#include <dlfcn.h>
#include <mutex>

namespace qmapi {
namespace {

std::mutex module_lock;

std::filesystem::path& stored()
{
    static std::filesystem::path file = module_file_of(reinterpret_cast<const void*>(&module_file_of));
    return file;
}

} // namespace

std::filesystem::path module_file_of(const void* address)
{
    Dl_info info {};
    if (!address || ::dladdr(address, &info) == 0 || !info.dli_fname) return {};
    return info.dli_fname;
}

std::filesystem::path module_file()
{
    std::lock_guard hold(module_lock);
    return stored();
}

void set_module_file(const std::filesystem::path& file)
{
    std::lock_guard hold(module_lock);
    stored() = file;
}

} // namespace qmapi

/*
 * Makes a uniquely named folder under /tmp with mkdtemp, opens it to mode 0755, and on destruction
 * removes it with everything inside, ignoring errors.
 */
#include "tests/support/temp_folder.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace testsupport {

temp_folder::temp_folder(std::string_view prefix)
{
    std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern);
    path = pattern;
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

temp_folder::~temp_folder()
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

}  // namespace testsupport

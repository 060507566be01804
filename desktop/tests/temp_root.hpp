/*
 * Gives each test a fresh temporary folder as QUILLMAP_ROOT and a fixed HOME, and removes the
 * folder when the object is destroyed.
 */
#pragma once
// A temporary QUILLMAP_ROOT and HOME for one test, removed afterwards.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

class TempRoot {
public:
    // With XDG_CONFIG_HOME unset, paths under the user's config folder follow the fixed HOME.
    TempRoot()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-gui-XXXXXX").string();
        // mkdtemp fills in the X's of the buffer in place.
        dir_ = ::mkdtemp(pattern.data());
        ::setenv("QUILLMAP_ROOT", dir_.c_str(), 1);
        ::setenv("HOME", "/home/user", 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    ~TempRoot()
    {
        ::unsetenv("QUILLMAP_ROOT");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

// A folder of a test's own under /tmp, removed with everything in it when the test lets it go.
#pragma once

#include <filesystem>
#include <string_view>

namespace testsupport {

struct temp_folder {
    // "/tmp/<prefix>-XXXXXX", mode 0755 so the servers' unprivileged users pass through to what
    // the test serves from it. Throws when it cannot be made.
    explicit temp_folder(std::string_view prefix);
    ~temp_folder();
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    std::filesystem::path path;
};

}  // namespace testsupport

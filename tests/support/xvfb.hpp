// An X server of a test's own: Xvfb on a display number it picks itself, stopped with the object.
#pragma once

#include "tests/support/child_process.hpp"
#include "tests/support/temp_folder.hpp"

#include <string>

namespace testsupport {

class xvfb {
public:
    // Starts the server and waits (at most ten seconds) for its display; throws when it does not
    // come up.
    xvfb();

    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }

private:
    temp_folder folder_ { "qm-xvfb" };
    child_process server_;
    std::string display_;
};

// Runs a program with DISPLAY set to the display; its exit status, or -1 when it did not end
// within ten seconds (it is then stopped).
int run_on_display(const std::string& display, const std::vector<std::string>& argv);

}  // namespace testsupport

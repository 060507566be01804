// A stand-in for the GUI program. "hold PIPE MS [READY]": holds the swapper's pipe at PIPE as the updater
// does, for MS milliseconds (creating the file READY once it listens), then exits. Without arguments (as the swapper relaunches it): writes its user id
// and its DISPLAY to the file named by QM_FAKE_GUI_MARKER.

#include "platform/message_pipe.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc >= 4 && std::string(argv[1]) == "hold") {
        std::error_code ec;
        auto server = platform::message_pipe_server::listen(argv[2], ec);
        if (!server.valid()) return 2;
        if (argc >= 5) std::ofstream(argv[4]).flush(); // tells the test the pipe is there
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[3])));
        // Ends without closing, as a killed GUI would: the socket file stays behind.
        ::_exit(0);
    }
    const char* marker = std::getenv("QM_FAKE_GUI_MARKER");
    if (!marker) return 1;
    const char* display = std::getenv("DISPLAY");
    std::ofstream(marker) << ::getuid() << " " << (display ? display : "-") << "\n";
    return 0;
}

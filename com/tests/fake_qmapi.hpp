#pragma once
// A client library of the tests' own, linked in place of libqmapi: it records what the object
// passes to each export and answers with the results a test sets. Like the real library it keeps a
// single start, and every export but the start-up ones answers -7 while it is not started.

#include "api/qmapi.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fake_qmapi {

struct mount_seen {
    std::uint32_t cbSize = 0;
    std::string letter, url, user, pass, proxy_user, proxy_pass, proxy_host;
    std::uint32_t proxy_port = 0;
    const QMWCHAR* param_pointer = nullptr;
    std::u16string param;
    int auto_remove = 0, schedule_only = 0, ics = 0;
    bool has_callback = false, has_context = false;
};

struct state {
    bool started = false;
    int startup_result = 0;
    int startups = 0;   // calls of QuillmapStartup
    int shutdowns = 0;  // calls of QuillmapShutdown that ended a start
    std::vector<std::string> calls; // export names in call order

    int result = 0; // what the drive exports answer (while started)
    std::optional<mount_seen> mount;
    std::string letter;                  // the last letter or mount point given
    std::int64_t flag = 0;               // the last flag argument (enable, protect, autostart)
    std::uint64_t total = 0, free = 0;

    std::u16string drives;               // GetDrivesList's text
    std::vector<unsigned> drives_cch;    // the buffer sizes it was called with
    bool always_too_small = false;       // the list exports answer -9 whatever the buffer
    std::u16string property;             // GetDriveProperties' site text
    int property_automount = 0;
    std::u16string automounted_letters;
    std::vector<std::u16string> automounted_params;
    std::vector<std::pair<unsigned, unsigned>> automounted_cch;
    int autostart = 0;                   // the start type GetServiceAutostart reports (1 automatic)
    int autostart_result = 0;            // what the autostart exports answer
    bool hinstance_set = false;
};

state& api();
void reset();

} // namespace fake_qmapi

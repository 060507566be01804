#pragma once
// One GET of the updater into a local file. The body is taken only from a 2xx response with a
// non-zero Content-Length, never beyond that length, and the download counts only when all of it
// arrived. Only http and https are spoken; redirects and proxies are not followed, so the files
// come from the address the settings give.

#include "platform/event.hpp"

#include <chrono>
#include <filesystem>
#include <string>

namespace updater {

class update_user;

struct download_limits {
    std::chrono::seconds connect { 30 };
    // A server that sends nothing for this long fails the download.
    std::chrono::seconds stall { 120 };
};

// Setting `cancel` ends the request's waits. With `user`, progress low..high (percent) follows the
// bytes written. The local file is created (or emptied); failing that throws CUpdaterException.
bool Download(const std::string& url, const std::filesystem::path& local, update_user* user, int low, int high,
              platform::event& cancel, const download_limits& limits);

// The name's bytes percent-encoded for a URL path.
std::string EscapeUrlPath(std::string_view name);

} // namespace updater

/*
 * Downloads one URL into a local file with libcurl and reports whether the whole body arrived.
 * Download sets up one easy handle. Its write callback, read_body, decides on the first block
 * whether the response is acceptable, then writes each block to the file and refuses anything past
 * the announced length. check_progress ends the transfer on cancel or on a stall. Both callbacks
 * share one download_context that lives on Download's stack for the length of the blocking perform
 * call.
 */
#include "gui/updater/http_download.hpp"

#include "gui/updater/update_user.hpp"
#include "gui/updater/updater_exception.hpp"
#include "platform/unique_fd.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace updater {
namespace {

// A deleter, so that unique_ptr calls curl_easy_cleanup on every return path.
struct easy_cleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// DownloadContext: where one response's body goes.
struct download_context {
    CURL* curl = nullptr;
    int fd = -1;
    update_user* user = nullptr;
    int low = 0;
    int high = 0;
    platform::event* cancel = nullptr;
    // The longest allowed gap between received bytes; last_data and last_count record when the
    // received count last changed.
    std::chrono::steady_clock::duration stall {};
    std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
    curl_off_t last_count = 0;
    // decided is set on the first body block so that status and length are read once; accepted
    // holds that verdict.
    bool decided = false;
    bool accepted = false;
    std::uint64_t total = 0;
    std::uint64_t written = 0;
};

// AcceptResponse: a 2xx status with a non-zero Content-Length, which becomes the total.
bool accept_response(download_context& c)
{
    long status = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(c.curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(c.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (status / 100 != 2 || length <= 0) return false;
    c.total = static_cast<std::uint64_t>(length);
    return true;
}

// ReadBody: a block beyond the announced length or a failed write ends the request.
std::size_t read_body(char* data, std::size_t size, std::size_t count, void* context)
{
    auto& c = *static_cast<download_context*>(context);
    const std::size_t length = size * count;
    if (!c.decided) {
        c.decided = true;
        c.accepted = accept_response(c);
    }
    // written + length > total catches a body longer than its Content-Length; returning less than
    // length makes libcurl fail the transfer.
    if (!c.accepted || c.written + length > c.total) return 0;
    for (std::size_t done = 0; done < length;) {
        ssize_t n = ::write(c.fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        done += static_cast<std::size_t>(n);
    }
    c.written += length;
    if (c.user)
        c.user->ReportProgress(c.low
                               + static_cast<int>(static_cast<std::uint64_t>(c.high - c.low) * c.written / c.total));
    return length;
}

// Called at least once a second: ends the request when cancelled or when nothing arrived for the
// stall time.
int check_progress(void* context, curl_off_t, curl_off_t received, curl_off_t, curl_off_t)
{
    auto& c = *static_cast<download_context*>(context);
    // A nonzero return makes libcurl abort the transfer.
    if (c.cancel->is_set()) return 1;
    const auto now = std::chrono::steady_clock::now();
    if (received != c.last_count) {
        c.last_count = received;
        c.last_data = now;
    }
    // With a 30-second stall time and no new bytes since last_data, the request ends once more
    // than 30 seconds have passed.
    return now - c.last_data > c.stall ? 1 : 0;
}

void init_curl()
{
    static std::once_flag once;
    // libcurl's global set-up must run once before any handle is made; call_once ensures a single
    // call even when several threads download.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

// Percent-encodes each byte outside A-Z, a-z, 0-9 and -._~ with uppercase hex, one byte at a time:
// a space becomes %20, and a multi-byte UTF-8 character becomes one triple per byte.
std::string EscapeUrlPath(std::string_view name)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : name) {
        if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.'
            || ch == '_' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += digits[ch >> 4];
            out += digits[ch & 15];
        }
    }
    return out;
}

bool Download(const std::string& url, const std::filesystem::path& local, update_user* user, int low, int high,
              platform::event& cancel, const download_limits& limits)
{
    init_curl();
    std::unique_ptr<CURL, easy_cleanup> curl(curl_easy_init());
    if (!curl) return false;

    // O_TRUNC empties a file already at that path, and O_NOFOLLOW refuses a symlink there.
    platform::unique_fd fd(::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw CUpdaterException("Cannot open \"" + local.string() + "\" for writing: " + std::strerror(errno));

    download_context c;
    c.curl = curl.get();
    c.fd = fd.get();
    c.user = user;
    c.low = low;
    c.high = high;
    c.cancel = &cancel;
    c.stall = limits.stall;

    CURL* h = curl.get();
    // The && chain stops at the first option that fails; redirects and proxies are off, and only
    // http and https are allowed.
    bool options_set = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count())) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, read_body) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_WRITEDATA, &c) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_progress) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_XFERINFODATA, &c) == CURLE_OK;
    if (!options_set) return false;
    // A transfer aborted by either callback also ends here as a failure.
    if (curl_easy_perform(h) != CURLE_OK) return false;
    // A response without a body never reached read_body: it was not accepted.
    if (!c.decided) c.accepted = accept_response(c);
    // Success needs an accepted response and exactly the announced number of bytes; a body cut
    // short leaves written below total.
    return c.accepted && c.written == c.total;
}

} // namespace updater

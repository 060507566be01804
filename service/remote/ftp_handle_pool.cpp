/*
 * Hands out libcurl easy handles for one FTP site, each built from the parameters last given to
 * set_site, and takes them back into an idle list kept in return order. get prefers an idle handle
 * of the same key, then, once count_ has reached the maximum, the idle handle returned longest
 * ago, and only then makes a new one. put and expire clean up idle handles to bring count_ back
 * within the maximum or to drop handles idle too long. get, put, expire, set_site, count and idle
 * all hold lock_.
 */
#include "service/remote/ftp_handle_pool.hpp"

#include <chrono>

#include "platform/registry.hpp"
#include "service/ground/settings.hpp"

namespace {

constexpr const char* maximum_value = "MaxFtpSessions";

std::int64_t steady_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ftp_handle_pool::ftp_handle_pool()
    : ftp_handle_pool(platform::registry_key::create(platform::registry_hive::local_machine, service_settings_key),
                      &steady_seconds) {}

// Without a key the default maximum stays; a key that lacks the value gets the default written
// into it.
ftp_handle_pool::ftp_handle_pool(const std::optional<platform::registry_key>& key, std::function<std::int64_t()> clock)
    : clock_(std::move(clock)) {
    if (!key) return;
    if (auto v = key->query_dword(maximum_value))
        maximum_ = *v;
    else
        key->set_dword(maximum_value, maximum_);
}

ftp_handle_pool::~ftp_handle_pool() {
    for (const idle_entry& e : idle_) curl_easy_cleanup(e.handle);
}

void ftp_handle_pool::set_site(const ftp_params& params) {
    std::lock_guard guard(lock_);
    params_ = params;
    // Only the host goes into the URL, so new handles start at the site's root; handles made
    // before this call keep the options they were given.
    url_ = "ftp://" + params_.server_host;
}

CURL* ftp_handle_pool::make_handle() {
    CURL* h = curl_easy_init();
    if (!h) return nullptr;
    // NOSIGNAL stops the library from using signals for its timeouts, only FTP may be spoken, and
    // connects and server replies are each waited for 10 seconds.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    if (!params_.user.empty()) {
        // Separate fields: a ':' in the user name stays part of it.
        curl_easy_setopt(h, CURLOPT_USERNAME, params_.user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, params_.password.c_str());
    }
    if (!params_.proxy_host.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXY, params_.proxy_host.c_str());
        // The proxy is used as a tunnel, so the FTP commands pass through it unchanged.
        curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
        if (!params_.proxy_user.empty()) {
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, params_.proxy_user.c_str());
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, params_.proxy_password.c_str());
        }
    }
    return h;
}

CURL* ftp_handle_pool::get(const std::string& key) {
    std::lock_guard guard(lock_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it)
        if (it->key == key) {
            CURL* h = it->handle;
            idle_.erase(it);
            return h;
        }
    // A full pool hands over the idle handle returned longest ago, even under another key, so
    // count_ stays the same; with no idle handle, a new one is made beyond the maximum.
    if (count_ >= maximum_ && !idle_.empty()) {
        CURL* h = idle_.front().handle;
        idle_.pop_front();
        return h;
    }
    CURL* h = make_handle();
    // count_ grows only for a handle actually made.
    if (h) ++count_;
    return h;
}

void ftp_handle_pool::put(CURL* handle, const std::string& key) {
    std::lock_guard guard(lock_);
    idle_.push_back({key, handle, clock_()});
    // For example, with maximum 3 and count_ 4 after a get beyond the maximum, this put cleans up
    // the idle handle returned longest ago, which may be the one just returned, leaving 3.
    while (count_ > maximum_ && !idle_.empty()) {
        curl_easy_cleanup(idle_.front().handle);
        idle_.pop_front();
        --count_;
    }
}

void ftp_handle_pool::expire(std::int64_t seconds) {
    std::lock_guard guard(lock_);
    const std::int64_t now = clock_();
    for (auto it = idle_.begin(); it != idle_.end();) {
        // The age must be strictly greater than seconds, so a handle returned exactly seconds ago
        // stays.
        if (now - it->returned > seconds) {
            curl_easy_cleanup(it->handle);
            it = idle_.erase(it);
            --count_;
        } else {
            ++it;
        }
    }
}

std::uint32_t ftp_handle_pool::count() {
    std::lock_guard guard(lock_);
    return count_;
}

std::size_t ftp_handle_pool::idle() {
    std::lock_guard guard(lock_);
    return idle_.size();
}

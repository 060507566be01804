// A pool of libcurl easy handles for one FTP site, keyed by a text, with a size from the registry
// ("MaxFtpSessions") and age-based expiry. Nothing in the service builds one: the drives' FTP
// roads take their sessions from the session manager.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "service/remote/login_params.hpp"

namespace platform {
class registry_key;
}

class ftp_handle_pool {
public:
    static constexpr std::uint32_t default_maximum = 3;

    // The maximum from "MaxFtpSessions" of the service's key (written back when missing).
    ftp_handle_pool();
    // The same with the given key (none: the default) and clock (seconds).
    ftp_handle_pool(const std::optional<platform::registry_key>& key, std::function<std::int64_t()> clock);
    ~ftp_handle_pool();
    ftp_handle_pool(const ftp_handle_pool&) = delete;
    ftp_handle_pool& operator=(const ftp_handle_pool&) = delete;

    void set_site(const ftp_params& params);
    // An idle handle of the key; else, with the pool full, the one given back longest ago; else a
    // new handle. Null only when the library cannot make one.
    CURL* get(const std::string& key = std::string());
    // Gives a handle back; then handles given back longest ago are cleaned up while the pool holds
    // more than its maximum.
    void put(CURL* handle, const std::string& key = std::string());
    // Cleans up the idle handles given back more than seconds ago.
    void expire(std::int64_t seconds);

    std::uint32_t maximum() const { return maximum_; }
    std::uint32_t count();
    std::size_t idle();
    const std::string& site_url() const { return url_; }

private:
    struct idle_entry {
        std::string key;
        CURL* handle;
        std::int64_t returned;
    };
    CURL* make_handle();

    std::mutex lock_;
    std::list<idle_entry> idle_;  // in the order they came back
    std::uint32_t maximum_ = default_maximum;
    std::uint32_t count_ = 0;     // made and not cleaned up: in use plus idle
    ftp_params params_;
    std::string url_;
    std::function<std::int64_t()> clock_;
};

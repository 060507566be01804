// A real WebDAV server (Apache mod_dav, nginx dav + dav_ext, lighttpd mod_webdav) started on
// 127.0.0.1 and a free port, with its own configuration, document root, lock folder and access log
// in a temporary folder. The server stops and the folder goes when the object is destroyed, also
// when a test fails. Run as root, the server's workers drop to www-data; the document root and the
// files the helpers write belong to that user so that the server can change them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "tests/support/child_process.hpp"

namespace testsupport {

class dav_server {
public:
    enum class kind { apache, nginx, lighttpd };

    struct options {
        bool basic_auth = true;  // Basic authentication with user() and password()
        std::string user = "qmuser";
        std::string password = "qm:secret pass";
    };

    explicit dav_server(kind k);
    dav_server(kind k, options opts);
    ~dav_server();
    dav_server(const dav_server&) = delete;
    dav_server& operator=(const dav_server&) = delete;

    // Whether the server program and its WebDAV modules are installed here.
    static bool installed(kind k);
    static const char* name(kind k);

    kind server_kind() const { return kind_; }
    std::string host() const { return "127.0.0.1"; }
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" followed by path (already escaped).
    std::string url(std::string_view path = "/") const;
    const std::string& user() const { return opts_.user; }
    const std::string& password() const { return opts_.password; }

    // The served folder on disk.
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path disk_path(std::string_view rel) const;

    // Helpers that write into the document root as the server's user.
    void write_file(std::string_view rel, std::string_view content) const;
    void make_folder(std::string_view rel) const;
    std::string read_file(std::string_view rel) const;
    // Gives everything under the document root to the server's user (after a test wrote files).
    void hand_over() const;

    // Access-log lines, one per request: "STATUS METHOD URI HTTP/x.y". Every request answered
    // before the call is in it.
    std::vector<std::string> access_log() const;
    // Requests whose method equals method and whose raw URI contains uri_part.
    std::size_t count_requests(std::string_view method, std::string_view uri_part = "") const;
    std::string error_log() const;

private:
    void write_config();
    bool start_once();
    // Returns once every request answered so far has reached the access log.
    void wait_for_log() const;

    kind kind_;
    options opts_;
    std::filesystem::path base_;
    std::filesystem::path root_;
    std::filesystem::path config_;
    std::uint16_t port_ = 0;
    child_process process_;
    uid_t run_uid_ = 0;
    gid_t run_gid_ = 0;
    bool drop_user_ = false;
    mutable unsigned log_marks_ = 0;
};

// Test output names the server, not the enumerator's bytes.
inline void PrintTo(dav_server::kind k, std::ostream* os) { *os << dav_server::name(k); }

}  // namespace testsupport

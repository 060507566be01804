/*
 * Starts a throwaway WebDAV server (Apache, nginx or lighttpd) on a loopback port, with its root,
 * logs and config in a fresh temporary folder. Tests can place files on its disk and count the
 * requests it logged. The constructor makes the folders, switches to an unprivileged user when run
 * as root, and writes an htpasswd file when basic auth is asked. It then picks a port, writes the
 * config and starts the server, trying up to eight times. access_log first waits until every
 * answered request is in the log, then drops the fixture's own marker requests. The destructor
 * stops the server's whole process group and deletes the folder.
 */
#include "tests/support/dav_server.hpp"

#include "tests/support/free_port.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// Fixed install paths; installed() checks them before any server is tried.
constexpr const char* apache_bin = "/usr/sbin/apache2";
constexpr const char* apache_modules = "/usr/lib/apache2/modules";
constexpr const char* nginx_bin = "/usr/sbin/nginx";
constexpr const char* nginx_dav_ext = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so";
constexpr const char* lighttpd_bin = "/usr/sbin/lighttpd";
constexpr const char* lighttpd_webdav = "/usr/lib/lighttpd/mod_webdav.so";
constexpr const char* htpasswd_bin = "/usr/bin/htpasswd";
// Requests the fixture itself sends to learn that the access log is complete; never counted.
constexpr std::string_view log_mark = "/.qm-log-mark";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void spill(const fs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Wraps s in single quotes for the shell and turns each ' into '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s' and reaches htpasswd as one word.
std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

// lchown changes a symbolic link itself, not its target.
void chown_one(const fs::path& p, uid_t uid, gid_t gid) {
    if (::lchown(p.c_str(), uid, gid) != 0)
        throw std::system_error(errno, std::generic_category(), "chown " + p.string());
}

}  // namespace

const char* dav_server::name(kind k) {
    switch (k) {
    case kind::apache: return "apache";
    case kind::nginx: return "nginx";
    case kind::lighttpd: return "lighttpd";
    }
    return "?";
}

bool dav_server::installed(kind k) {
    auto exists = [](const char* p) { return ::access(p, F_OK) == 0; };
    switch (k) {
    case kind::apache:
        return exists(apache_bin) && exists((std::string(apache_modules) + "/mod_dav_fs.so").c_str()) &&
               exists(htpasswd_bin);
    case kind::nginx: return exists(nginx_bin) && exists(nginx_dav_ext) && exists(htpasswd_bin);
    case kind::lighttpd: return exists(lighttpd_bin) && exists(lighttpd_webdav) && exists(htpasswd_bin);
    }
    return false;
}

dav_server::dav_server(kind k) : dav_server(k, options{}) {}

dav_server::dav_server(kind k, options opts) : kind_(k), opts_(std::move(opts)) {
    if (!installed(k)) throw std::runtime_error(std::string(name(k)) + " WebDAV server is not installed");
    // mkdtemp replaces the XXXXXX in place with a unique name and creates that folder.
    std::string tmpl = (fs::temp_directory_path() / "qm-dav-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    base_ = tmpl;
    root_ = base_ / "root";
    for (const char* d : {"root", "lock", "logs", "run", "tmp"}) fs::create_directory(base_ / d);

    run_uid_ = ::geteuid();
    run_gid_ = ::getegid();
    if (run_uid_ == 0) {
        // Servers refuse to (or should not) serve as root: their workers run as www-data.
        const passwd* pw = ::getpwnam("www-data");
        if (!pw) pw = ::getpwnam("nobody");
        if (!pw) throw std::runtime_error("no unprivileged user for the WebDAV server");
        run_uid_ = pw->pw_uid;
        run_gid_ = pw->pw_gid;
        drop_user_ = true;
        // The base gets full owner rights plus search for group and others, so the server's user
        // can reach its subfolders without listing the base.
        fs::permissions(base_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        // Only these folders pass to the server's user; run and the base itself stay with the
        // caller.
        for (const char* d : {"root", "lock", "tmp", "logs"}) chown_one(base_ / d, run_uid_, run_gid_);
    }

    if (opts_.basic_auth) {
        // -c creates the file, -b takes the password from the command line and -m hashes it with
        // MD5. Every argument that can hold spaces is quoted.
        const std::string cmd = std::string(htpasswd_bin) + " -c -b -m " + shell_quote((base_ / "htpasswd").string()) +
                                " " + shell_quote(opts_.user) + " " + shell_quote(opts_.password) +
                                " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("htpasswd failed");
        // Readable by all, so a server running as the unprivileged user can read it.
        fs::permissions(base_ / "htpasswd", fs::perms::owner_read | fs::perms::owner_write |
                                                fs::perms::group_read | fs::perms::others_read);
    }

    // A port found free can be taken by another process before the server binds it, so each
    // attempt picks a new port and rewrites the config before starting.
    for (int attempt = 0; attempt < 8; ++attempt) {
        port_ = free_loopback_port();
        write_config();
        if (start_once()) return;
    }
    // The logs are read before remove_all deletes them, so the exception carries the reason the
    // server gave.
    std::string log = error_log();
    std::error_code ec;
    fs::remove_all(base_, ec);
    throw std::runtime_error(std::string(name(k)) + " did not start: " + log);
}

dav_server::~dav_server() {
    process_.stop();
    std::error_code ec;
    fs::remove_all(base_, ec);
}

void dav_server::write_config() {
    const std::string b = base_.string();
    const std::string r = root_.string();
    const std::string port = std::to_string(port_);
    std::ostringstream c;
    switch (kind_) {
    case kind::apache: {
        config_ = base_ / "httpd.conf";
        const std::string m = apache_modules;
        c << "ServerRoot \"" << b << "\"\n"
          << "DefaultRuntimeDir \"" << b << "/run\"\n"
          << "PidFile \"" << b << "/run/httpd.pid\"\n"
          << "Listen 127.0.0.1:" << port << "\n"
          << "ServerName 127.0.0.1\n";
        // Each module is loaded from its file under the modules folder, named mod_NAME.so.
        for (const char* mod : {"mpm_event", "authz_core", "authn_core", "authn_file", "auth_basic", "authz_user",
                                "dav", "dav_fs", "status", "setenvif"})
            c << "LoadModule " << mod << "_module " << m << "/mod_" << mod << ".so\n";
        // User # and Group # name the account by number.
        if (drop_user_) c << "User #" << run_uid_ << "\nGroup #" << run_gid_ << "\n";
        // Access lines are "STATUS REQUEST-LINE", the shape logged_uri and count_requests parse.
        // Requests to the log mark are answered by the status handler and kept out of the access
        // log by the env condition.
        c << "StartServers 1\nServerLimit 2\nThreadsPerChild 32\nMaxRequestWorkers 64\n"
          << "MinSpareThreads 1\nMaxSpareThreads 64\n"
          << "KeepAlive On\nMaxKeepAliveRequests 0\nKeepAliveTimeout 15\nTimeout 60\n"
          << "LimitRequestBody 0\n"
          << "ErrorLog \"" << b << "/logs/error.log\"\nLogLevel warn\n"
          << "LogFormat \"%>s %r\" qm\n"
          << "SetEnvIf Request_URI \"^" << log_mark << "\" qm_log_mark\n"
          << "CustomLog \"" << b << "/logs/access.log\" qm env=!qm_log_mark\n"
          // Its worker threads log a request after answering it: the fixture waits for them to
          // go idle (see wait_for_log).
          << "<Location \"" << log_mark << "\">\n  Dav Off\n  SetHandler server-status\n"
          << "  Require all granted\n</Location>\n"
          << "DavLockDB \"" << b << "/lock/DavLock\"\n"
          << "DocumentRoot \"" << r << "\"\n"
          << "<Directory \"" << r << "\">\n  Dav On\n  Options None\n  AllowOverride None\n";
        if (opts_.basic_auth)
            c << "  AuthType Basic\n  AuthName \"qm\"\n  AuthUserFile \"" << b << "/htpasswd\"\n"
              << "  Require valid-user\n";
        else
            c << "  Require all granted\n";
        c << "</Directory>\n";
        break;
    }
    case kind::nginx: {
        config_ = base_ / "nginx.conf";
        c << "daemon off;\nmaster_process on;\nworker_processes 1;\n"
          << "pid " << b << "/run/nginx.pid;\n"
          << "error_log " << b << "/logs/error.log warn;\n"
          << "load_module " << nginx_dav_ext << ";\n";
        if (drop_user_) c << "user www-data;\n";
        c << "events { worker_connections 256; }\nhttp {\n"
          << "  log_format qm '$status $request';\n"
          << "  access_log " << b << "/logs/access.log qm;\n";
        // Every temporary path points under base/tmp, so the server writes nothing outside base.
        for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            c << "  " << t << "_temp_path " << b << "/tmp/" << t << ";\n";
        // client_max_body_size 0 lifts the upload size limit, and create_full_put_path makes
        // missing parent folders on PUT.
        c << "  client_max_body_size 0;\n  keepalive_timeout 15;\n  keepalive_requests 100000;\n"
          << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << r << ";\n"
          << "    location / {\n"
          << "      dav_methods PUT DELETE MKCOL COPY MOVE;\n"
          << "      dav_ext_methods PROPFIND OPTIONS;\n"
          << "      create_full_put_path on;\n"
          << "      dav_access user:rw group:rw all:r;\n";
        if (opts_.basic_auth)
            c << "      auth_basic \"qm\";\n      auth_basic_user_file " << b << "/htpasswd;\n";
        c << "    }\n  }\n}\n";
        break;
    }
    case kind::lighttpd: {
        config_ = base_ / "lighttpd.conf";
        c << "server.document-root = \"" << r << "\"\n"
          << "server.bind = \"127.0.0.1\"\nserver.port = " << port << "\n"
          << "server.errorlog = \"" << b << "/logs/error.log\"\n"
          << "server.upload-dirs = ( \"" << b << "/tmp\" )\n"
          << "server.modules = ( \"mod_webdav\", \"mod_accesslog\", \"mod_auth\", \"mod_authn_file\" )\n"
          << "server.max-keep-alive-idle = 15\nserver.max-keep-alive-requests = 100000\n"
          // A piped log is written per request; a file log is flushed only every few seconds.
          << "accesslog.filename = \"|exec /bin/cat >> " << b << "/logs/access.log\"\n"
          << "accesslog.format = \"%>s %r\"\n"
          << "webdav.activate = \"enable\"\nwebdav.is-readonly = \"disable\"\n";
        if (drop_user_) c << "server.username = \"www-data\"\nserver.groupname = \"www-data\"\n";
        if (opts_.basic_auth)
            c << "auth.backend = \"htpasswd\"\n"
              << "auth.backend.htpasswd.userfile = \"" << b << "/htpasswd\"\n"
              << "auth.require = ( \"\" => ( \"method\" => \"basic\", \"realm\" => \"qm\", "
                 "\"require\" => \"valid-user\" ) )\n";
        break;
    }
    }
    spill(config_, c.str());
}

bool dav_server::start_once() {
    std::vector<std::string> argv;
    switch (kind_) {
    // Every server is started in the foreground so child_process keeps hold of it; nginx gets this
    // from daemon off in its config, and -p and -e keep its prefix and startup errors in base.
    case kind::apache: argv = {apache_bin, "-DFOREGROUND", "-f", config_.string()}; break;
    case kind::nginx:
        argv = {nginx_bin, "-p", base_.string(), "-e", (base_ / "logs/error.log").string(), "-c", config_.string()};
        break;
    case kind::lighttpd: argv = {lighttpd_bin, "-D", "-f", config_.string()}; break;
    }
    // The move assignment stops any process the member still held before taking the new one.
    process_ = child_process(argv, (base_ / "logs/console.log").string());
    // Succeeds only when the port answers and a process of this server's own group holds the
    // listening socket. A dead server or 15 s without that fails the attempt, which stops the
    // group.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
        if (!process_.running()) break;
        if (wait_for_listener(host(), port_, std::chrono::milliseconds(100))) {
            // Another test's server may have taken the port before ours bound it.
            if (process_.running() && group_listens_on(process_.pid(), port_)) return true;
            break;
        }
    }
    process_.stop();
    return false;
}

std::string dav_server::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

fs::path dav_server::disk_path(std::string_view rel) const {
    // Leading slashes are stripped because an absolute path on the right of / would replace root_.
    // For example, "/a/b.txt" becomes root/a/b.txt.
    std::string_view r = rel;
    while (!r.empty() && r.front() == '/') r.remove_prefix(1);
    return root_ / fs::path(std::string(r));
}

void dav_server::write_file(std::string_view rel, std::string_view content) const {
    const fs::path p = disk_path(rel);
    fs::create_directories(p.parent_path());
    spill(p, content);
    if (drop_user_) {
        // Walks from the new path up to root and gives each level to the server's user; root_
        // itself is left alone. For "d/f.txt" that is root/d/f.txt, then root/d.
        for (fs::path q = p; q != root_ && q.has_parent_path(); q = q.parent_path()) chown_one(q, run_uid_, run_gid_);
    }
}

void dav_server::make_folder(std::string_view rel) const {
    const fs::path p = disk_path(rel);
    fs::create_directories(p);
    if (drop_user_) {
        for (fs::path q = p; q != root_ && q.has_parent_path(); q = q.parent_path()) chown_one(q, run_uid_, run_gid_);
    }
}

std::string dav_server::read_file(std::string_view rel) const { return slurp(disk_path(rel)); }

void dav_server::hand_over() const {
    if (!drop_user_) return;
    chown_one(root_, run_uid_, run_gid_);
    // Gives root and everything below it to the server's user, for content placed there without
    // write_file or make_folder.
    for (const auto& e : fs::recursive_directory_iterator(root_)) chown_one(e.path(), run_uid_, run_gid_);
}

namespace {

// The URI of an access-log line "STATUS METHOD URI PROTO".
std::string_view logged_uri(std::string_view line) {
    // Skips the status and the method. "200 GET /a HTTP/1.1" gives "/a"; a line with fewer than
    // two spaces gives an empty view.
    for (int field = 0; field < 2; ++field) {
        const auto space = line.find(' ');
        if (space == std::string_view::npos) return {};
        line.remove_prefix(space + 1);
    }
    return line.substr(0, line.find(' '));
}

std::vector<std::string> log_lines(const fs::path& log) {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) lines.push_back(l);
    return lines;
}

}  // namespace

void dav_server::wait_for_log() const {
    // Servers write a request's line only after answering it, so a client can see the answer
    // before the line. A timed wait is no proof under load; a request of the fixture's own is.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // At least 1 ms, so a deadline that has already passed still yields a positive time-out for
    // the request.
    const auto left = [&] {
        return std::max(std::chrono::milliseconds(1),
                        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    };
    if (kind_ == kind::apache) {
        // Any of its threads may still be logging an answered request; the status page counts the
        // busy ones, its own included. Every thread idle: every answered request logged.
        const std::string target = std::string(log_mark) + "?auto";
        while (std::chrono::steady_clock::now() < until) {
            // "?auto" asks for the plain-text status page. BusyWorkers 1 means only this status
            // request is busy. Both CRLF and LF line ends are accepted.
            const std::string status = loopback_http_get(port_, target, left());
            if (status.find("\nBusyWorkers: 1\r\n") != std::string::npos ||
                status.find("\nBusyWorkers: 1\n") != std::string::npos)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        throw std::runtime_error("apache: workers did not go idle to finish the access log");
    }
    // nginx (one worker) and lighttpd serve one event loop and log each request before taking the
    // next, lighttpd through a pipe that keeps their order: once the line of a request sent now is
    // in the file, so is every line before it.
    const std::string target = std::string(log_mark) + "?" + std::to_string(++log_marks_);
    loopback_http_get(port_, target, left());
    const fs::path log = base_ / "logs/access.log";
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& l : log_lines(log))
            if (logged_uri(l) == target) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error(std::string(name(kind_)) + ": the access log misses " + target);
}

std::vector<std::string> dav_server::access_log() const {
    wait_for_log();
    std::vector<std::string> lines;
    for (auto& l : log_lines(base_ / "logs/access.log"))
        if (!logged_uri(l).starts_with(log_mark)) lines.push_back(std::move(l));
    return lines;
}

// Matches the method exactly and the URI by substring, so "a.txt" counts requests to both
// "/d/a.txt" and "/a.txt.tmp".
std::size_t dav_server::count_requests(std::string_view method, std::string_view uri_part) const {
    std::size_t n = 0;
    for (const auto& l : access_log()) {
        // "STATUS METHOD URI PROTO"
        std::istringstream s(l);
        std::string status, m, uri;
        s >> status >> m >> uri;
        if (m == method && uri.find(uri_part) != std::string::npos) ++n;
    }
    return n;
}

std::string dav_server::error_log() const {
    // Joins the server's error log with its captured stdout and stderr, which holds errors printed
    // before the log was opened.
    return slurp(base_ / "logs/error.log") + slurp(base_ / "logs/console.log");
}

}  // namespace testsupport

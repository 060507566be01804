#pragma once
// A real FTP server (vsftpd, proftpd or pure-ftpd) serving a test folder on 127.0.0.1 at a free
// port, run in the foreground under the test's control and stopped when the object goes, even when
// the test fails. Both passive and active (PORT) transfers are allowed; the client chooses.
//
// Logins: anonymous (read-only), and the local test account `qmtest` (created once per machine,
// with a random password kept in a root-only file). Both land in `root`.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

enum class ftp_server_kind { vsftpd, proftpd, pure_ftpd };

const char* ftp_server_name(ftp_server_kind kind);

struct ftp_account {
    std::string name;
    std::string password;
    uid_t uid;
    gid_t gid;
};

// The local account FTP logins of the tests use; creates it when missing (idempotent, safe
// between parallel test programs).
const ftp_account& ftp_test_account();

struct ftp_server_options {
    ftp_server_kind kind = ftp_server_kind::vsftpd;
    std::filesystem::path root;   // served folder; made 0755 and owned by the test account
    bool anonymous = true;
    bool user_login = true;
    std::uint32_t max_rate = 0;   // bytes per second of each transfer (vsftpd only); 0: no limit
    bool overwrite = true;        // a file may be stored or renamed over (proftpd only)
};

class ftp_server {
public:
    explicit ftp_server(const ftp_server_options& options);
    ~ftp_server();
    ftp_server(const ftp_server&) = delete;
    ftp_server& operator=(const ftp_server&) = delete;

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& root() const { return options_.root; }
    const ftp_account& account() const { return ftp_test_account(); }
    // "ftp://127.0.0.1:PORT" followed by path (which starts with '/').
    std::string url(std::string_view path = "/") const;
    // The server's own log, for failure messages.
    std::string log() const;

    void stop();

private:
    void write_config();
    bool start_once();
    void spawn(const std::vector<std::string>& argv);

    ftp_server_options options_;
    std::filesystem::path work_;   // configuration, logs, pid files
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace testsupport

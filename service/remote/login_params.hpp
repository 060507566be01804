// Login records of a drive, filled by the drive manager and copied into the connection.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct webdav_params {
    std::string server_host;
    std::string proxy_host;
    std::string path;
    std::string proxy_user;      // carried, not used by the WebDAV side
    std::string proxy_password;  // carried, not used by the WebDAV side
    std::string url;             // as given
    std::string user;
    std::string password;
    std::string plain_password;  // filled by the connection
    std::string storage_server;  // hosted service only
    std::u16string site_text;
    std::int32_t port = 0;
    std::int32_t proxy_port = 0;
    std::int32_t code_page = 0;
    std::uint32_t rate = 0;      // bytes per second, 0 = unlimited
    std::uint8_t hosted = 0;
    std::uint8_t driver_flag = 0;
    std::u16string volume_label;  // as the mount gave it, for the AutoMount record
};

struct ftp_credential_entry {
    std::uint8_t type_mask = 0;
    std::string user;
    std::string password;
};

// One restriction entry in the form of the FTP limits block: a leading byte and fifteen values.
struct ftp_restriction_entry {
    std::uint8_t lead = 0;
    std::array<std::int32_t, 15> values{};
};

struct ftp_params {
    std::string server_host;
    std::string user;
    std::string password;
    std::string proxy_user;
    std::string proxy_password;
    std::string proxy_host;
    std::string path;
    std::string url;  // as given
    std::vector<ftp_credential_entry> credentials;
    std::vector<ftp_restriction_entry> restrictions;
    std::u16string site_text;
    std::int32_t port = 0;
    std::int32_t proxy_port = 0;
    std::int32_t code_page = 0;
    std::uint8_t passive = 0;
    std::uint8_t driver_flag = 0;
    std::u16string volume_label;  // as the mount gave it, for the AutoMount record
};

#pragma once
// How the drive manager makes the connection of a login. Tests put their own builders in a drive
// manager.

#include <functional>
#include <memory>

class iconnection;
class iconnection_callback;
struct webdav_params;
struct ftp_params;

struct connection_builders {
    using webdav_builder = std::function<std::shared_ptr<iconnection>(iconnection_callback&, const webdav_params&)>;
    using ftp_builder = std::function<std::shared_ptr<iconnection>(iconnection_callback&, const ftp_params&)>;
    webdav_builder webdav;
    ftp_builder ftp;
};

// The builders of the service: its WebDAV and FTP connections.
connection_builders& default_connection_builders();

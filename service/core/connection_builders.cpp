/*
 * Builds the WebDAV and FTP connection makers once, on first call. Every caller gets the same
 * static instance by reference, so a change made through it is seen by all later callers.
 */
#include "service/core/connection_builders.hpp"

#include "service/core/drv_mgr.hpp"
#include "service/connections/ftp_connection.hpp"
#include "service/connections/webdav_connection.hpp"

connection_builders& default_connection_builders()
{
    static connection_builders builders {
        [](iconnection_callback& manager, const webdav_params& params) -> std::shared_ptr<iconnection> {
            // The drive manager passes 3 as the kind; the connection does not read it.
            return std::make_shared<webdav_connection>(manager, 3, params);
        },
        [](iconnection_callback& manager, const ftp_params& params) -> std::shared_ptr<iconnection> {
            auto connection = std::make_shared<ftp_connection>(dynamic_cast<drv_mgr*>(&manager), params);
            // A null entry reports false; otherwise its handle goes to the manager, which is
            // captured by reference and so must outlive the connection.
            connection->set_change_notifier([&manager](std::uint32_t drive_index, filesys::entry* e) {
                return e && manager.notify(drive_index, e->handle);
            });
            return connection;
        },
    };
    return builders;
}

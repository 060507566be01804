/*
 * Holds what the library keeps between calls. QuillmapCtrlData is handed to the connection as both
 * its callback object and its login user data, so the connection sees its stored credentials and
 * progress callback. CDriveApi owns that object and reaches the service only through its
 * connection.
 */
#pragma once
// The library's one object behind the exports: the service connection while started, and the
// statistics subscriptions for the library's lifetime. Callers hold the library lock.

#include "api/qmapi.h"
#include "api/service_connection.hpp"
#include "api/statistics_client.hpp"

#include <memory>

namespace qmapi {

class QuillmapCtrlData : public idrive_manager_t_callback {
public:
    bool on_progress(int percent) override;
    // Static so it can be passed as a plain function pointer, with the data object as user_data.
    static bool GetLoginInfo(void* user_data, int, int, char* user, char* password);

    std::unique_ptr<CServiceConnection> connection;
    // Null means on_progress reports true.
    int (*progress_callback)(int percent, void* user) = nullptr;
    void* progress_user = nullptr;
    // Fixed sizes: GetLoginInfo copies each array whole and ends it at its last byte.
    char user[64] = {};
    char password[128] = {};
    subscription_list subscriptions;
};

class CDriveApi {
public:
    bool started() const { return started_; }

    int Startup();
    int Shutdown();
    int MountDrive(const MountDriveParams* params);
    int UnmountDrive(const char* mount_point);
    int RemoveAllDrives();
    int SetSizes(const char* letter, std::uint64_t total, std::uint64_t free);
    int ShowNetworkActivityWindow();
    int SetServiceAutostart(int autostart);
    int GetServiceAutostart(int* autostart);
    int SetDriveAutoMount(const char* letter, int enable);
    int SetDriveWriteProtected(const char* mount_point, int protect);
    int SetDriveLabel(const char* mount_point, const QMWCHAR* label);
    int SetStatisticsToGather(const char* letters, int flags);
    int SetStatisticsUpdateInterval(const char* letters, int interval, int flag, int extra);
    int ObtainStatistics(const char* letters, void** out);
    int FreeStatistics(void* block);
    int GetDrivesList(unsigned cch, QMWCHAR* buffer);
    int GetDriveProperties(const char* letter, unsigned cch, QMWCHAR* param, int* automount);
    int GetAutomountedDrivesList(unsigned cch_letters, QMWCHAR* letters, unsigned cch_params, QMWCHAR* params);

private:
    // Dereferences the stored connection without a check, so call it only between a successful
    // Startup and Shutdown.
    CServiceConnection& connection() { return *data_.connection; }

    QuillmapCtrlData data_;
    bool started_ = false;
};

} // namespace qmapi

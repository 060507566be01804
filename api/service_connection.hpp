#pragma once
// The client end of the service's command pipe and the library's handle on the service "qmsvc" in
// the service manager: starts a stopped service, opens the pipe, checks the version window, sends
// requests and reads their replies. Replies are matched to requests only by order, so a reply of
// the wrong size or code is read to its end and refused, and the next request gets its own reply;
// a mount whose reply stream broke leaves the connection broken (every later request fails).

#include "platform/message_pipe.hpp"
#include "platform/service_manager.hpp"
#include "protocol/cmd_client_records.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qmapi {

// Told of the progress of a mount by letter.
class idrive_manager_t_callback {
public:
    virtual bool on_progress(int percent) = 0;

protected:
    ~idrive_manager_t_callback() = default;
};

// Fills the user-name (64 units) and password (128 units) buffers of a login.
using login_info_callback = bool (*)(void* user_data, int, int, char* user, char* password);

inline constexpr const char* service_name = "qmsvc";
inline constexpr const char* command_pipe_name = "corvessa_service_commands";
inline constexpr const char* wrong_version_text =
    "Wrong service version. Ensure reboot is performed after installation. If the problem remains please "
    "reinstall the application";

class CServiceConnection {
public:
    CServiceConnection(login_info_callback login_info, void* user_data, idrive_manager_t_callback* progress,
                       bool connect);
    CServiceConnection(const CServiceConnection&) = delete;
    CServiceConnection& operator=(const CServiceConnection&) = delete;

    // On failure *error_code is -8, -14, -15, -16 or -17 (-1 when nothing more precise is known).
    bool Connect(std::string* error_text, int ignored, int* error_code);
    bool StartService(int* error_code);
    bool connected() const { return service_.has_value(); }

    // One whole request; a failure shows in the reply that does not come.
    void Send(std::span<const std::uint8_t> request);
    // A reply of at most `size` bytes; a longer one is read to its end and refused.
    std::optional<std::vector<std::uint8_t>> ReadFixedReply(std::size_t size);
    // One reply of any length into `reply` (512 bytes to start, doubled while more follows); its length.
    std::size_t ReadPipeReply(std::vector<std::uint8_t>& reply);
    // The next 20-byte mount reply; nullopt (and the connection broken) when none came whole.
    std::optional<mount_reply> ReadMountReply();
    // Mount replies until the final one: 0, the service's result, or -1 when the stream broke.
    int ReadMountResult(const std::function<void(std::uint32_t)>& on_progress);

    // Requests with a 12-byte {code, result} reply: true when it came and said 1.
    bool SendForResult(std::span<const std::uint8_t> request, std::uint32_t code);
    // Requests with a 16-byte {code, ok, result} reply: 0, the reply's result, or -1.
    int SendForResultCode(std::span<const std::uint8_t> request, std::uint32_t code);
    // Requests with a reply of any length.
    std::vector<std::uint8_t> SendForVariableReply(std::span<const std::uint8_t> request);

    // Commands with a method of their own.
    bool MountDrive(char letter, bool mount, bool bind);
    // The same by a wide mount point: its first character names the drive. An empty text, or one
    // whose first character is no ASCII character, sends nothing and fails.
    bool MountDrive(std::u16string_view letter, bool mount, bool bind);
    bool RemoveAllDrives();
    bool SetAutoMount(char16_t letter, bool enable);
    bool SetSizes(char16_t letter, std::uint64_t total, std::uint64_t free);
    // The replies, whole; nullopt when one did not come in its layout or said failure.
    std::optional<std::u16string> GetDrivesList();
    std::optional<gdpr_reply> GetDriveProperty(char16_t letter);
    std::optional<gadl_reply> GetAutomountedDrivesList();
    void ShowNetworkActivityWindow();
    // Requests no export sends: a proxy for later logins, a login tested without mounting (pending
    // for a following mount by letter) and an output path the service ignores.
    bool SetProxy(std::u16string_view host, std::uint32_t port);
    bool ManageLogin(std::u16string_view url, std::u16string_view site_text, bool hosted);
    void SetOutput(std::u16string_view path);

    // What the login-info callback is given.
    void SetUserData(void* user_data) { user_data_ = user_data; }
    // Shows the system's text of the calling thread's last error (errno) in a box titled "Error".
    static void ShowLastError();

    // Service start type: 0, -14 when the caller may not change it, -16 on other failures.
    int SetAutostart(bool autostart);
    // 1 automatic start, 0 otherwise; -16 when the configuration cannot be read.
    int GetAutostart();
    bool RemoveService();

    // The file of that (Windows) name in the folder of the library's module, when it opens for reading.
    std::optional<std::filesystem::path> FindServiceProgram(std::string_view name) const;

    bool start_if_stopped = true;
    bool install = false;   // a missing or unusable service is installed
    bool re_point = false;  // a stopped service runs the program beside the module
    std::chrono::milliseconds start_retry_delay { 10000 };

private:
    bool InstallService(int* error_code);
    void Disconnect();
    void Drain();

    login_info_callback login_info_;
    void* user_data_;
    std::u16string proxy_host_;
    std::uint32_t proxy_port_ = 0;
    std::optional<platform::service_handle> service_;  // set while connected
    platform::message_pipe pipe_;
    bool broken_ = false;
    idrive_manager_t_callback* progress_;
};

} // namespace qmapi

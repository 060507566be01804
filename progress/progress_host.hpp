#pragma once
// The progress window's host: a client of the service's command pipe that attaches as its progress
// window ('pwat'), loads the plug-in, hands it the service's records on the GUI thread and sends
// the plug-in's cancels and report switches back. One host per process: the plug-in's callbacks
// carry no context.

#include "platform/message_pipe.hpp"
#include "progress/qmgui_api.hpp"
#include "protocol/progress_records.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QSocketNotifier;

class ProgressHost {
public:
    ~ProgressHost();
    ProgressHost(const ProgressHost&) = delete;
    ProgressHost& operator=(const ProgressHost&) = delete;

    // Connects to the service and attaches as the user's window; null (and why) when the service
    // cannot be reached, has this user's window already, or has no progress bridge.
    static std::unique_ptr<ProgressHost> Attach(std::string& why);

    // Loads the plug-in and trades the tables with it; false (and why) on failure.
    bool LoadPlugin(const std::filesystem::path& library, std::string& why);
    const GuiOperations& Operations() const { return operations_; }
    const GuiHotKeys& HotKeys() const { return keys_; }

    // Reads and hands on one record when one arrives within timeout_ms; none when nothing came or
    // the service went.
    std::optional<progress_records::service_record> ServeOne(int timeout_ms);
    // Serves every record as it arrives from the Qt event loop; on_gone runs when the service
    // closes the pipe or sends what is not a record.
    void ServeFromEventLoop(std::function<void()> on_gone);
    bool Gone() const { return gone_; }

    // Asks the service to show the window ('snaw' on a second client of the pipe).
    static bool RequestShow();

    // The plug-in's handle of an operation and back.
    static void* HandleOf(std::uint32_t serial);
    static std::uint32_t SerialOf(void* handle);

private:
    explicit ProgressHost(platform::message_pipe pipe);
    void Handle(const progress_records::service_record& record);
    void Send(const progress_records::bytes& record);

    static bool CancelOperation(void* operation);
    static void EnableProgressReports(bool on);
    static bool AttachToInputDesktop();
    static void WriteLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

    platform::message_pipe pipe_;
    void* library_ = nullptr;
    GuiOperations operations_ {};
    GuiHotKeys keys_ {};
    bool gone_ = false;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> on_gone_;
};

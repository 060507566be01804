/*
 * Acts as the service's progress-window client: it connects to the command pipe, asks to be
 * attached with 'pwat', loads the plug-in and passes each record the service sends into the
 * plug-in's operation table. The plug-in's callbacks carry no context, so they reach the host
 * through `current_host`, which the constructor sets and the destructor clears. Records flow in
 * through ServeOne, either polled or driven by a QSocketNotifier on the pipe's descriptor. Cancels
 * and report switches flow back through Send. Any read or write failure sets `gone_`, after which
 * nothing more is read or sent.
 */
#include "progress/progress_host.hpp"

#include "platform/paths.hpp"
#include "protocol/cmd_client_records.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <QWindow>

#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <vector>

namespace {

namespace pr = progress_records;

// The one live host, set only by the constructor. Attach refuses a second one while this is set.
ProgressHost* current_host = nullptr;

constexpr char pipe_name[] = "corvessa_service_commands";
constexpr int reply_timeout_ms = 10000;
// Handles keep bit 32 set so that no serial gives a null handle.
constexpr std::uintptr_t handle_mark = std::uintptr_t(1) << 32;

// Fills `why` only on failure; the caller tests `valid()` on the returned pipe.
platform::message_pipe Connect(std::string& why)
{
    std::error_code ec;
    auto path = platform::paths::pipe_path(pipe_name);
    auto pipe = platform::message_pipe::connect(*path, ec);
    if (!pipe.valid()) why = "the service's command pipe: " + ec.message();
    return pipe;
}

// The one-byte result of a 12-byte reply to `code`, when it comes in time.
std::optional<std::uint8_t> ReplyTo(platform::message_pipe& pipe, std::uint32_t code)
{
    // Layout: bytes 0-3 hold the little-endian length, which must be 12, and bytes 4-7 hold the
    // echoed command code. A timeout, a short read, a wrong length or another code all give
    // nullopt, so callers treat them alike.
    if (!pipe.wait_readable(reply_timeout_ms)) return std::nullopt;
    std::uint8_t reply[12] {};
    auto r = pipe.read(reply);
    if (r.status != platform::pipe_status::ok || r.bytes != sizeof reply) return std::nullopt;
    const std::uint32_t length = reply[0] | reply[1] << 8 | reply[2] << 16 | std::uint32_t(reply[3]) << 24;
    const std::uint32_t got = reply[4] | reply[5] << 8 | reply[6] << 16 | std::uint32_t(reply[7]) << 24;
    if (length != sizeof reply || got != code) return std::nullopt;
    return reply[8];
}

} // namespace

ProgressHost::ProgressHost(platform::message_pipe pipe)
    : pipe_(std::move(pipe))
{
    current_host = this;
}

ProgressHost::~ProgressHost()
{
    // The notifier goes first so that its lambda, which captures `this`, cannot fire into a host
    // being torn down.
    notifier_.reset();
    // The plug-in stays loaded: Qt keeps pointers into it (its types and resources) to the end.
    if (current_host == this) current_host = nullptr;
}

std::unique_ptr<ProgressHost> ProgressHost::Attach(std::string& why)
{
    // Only one host may exist because the static callbacks have no way to tell hosts apart.
    if (current_host) {
        why = "a progress window is attached already";
        return nullptr;
    }
    auto pipe = Connect(why);
    if (!pipe.valid()) return nullptr;
    if (pipe.write(pr::write_attach()).status != platform::pipe_status::ok) {
        why = "the service closed the pipe";
        return nullptr;
    }
    auto result = ReplyTo(pipe, cmd::pwat);
    if (!result) {
        why = "no answer to the attach request";
        return nullptr;
    }
    // Only result 1 means attached; any other byte is a refusal.
    if (*result != 1) {
        why = "the service shows no progress window now (switched off, or this user's window is attached)";
        return nullptr;
    }
    // From here on ServeOne and Send rely on would_block rather than blocking the GUI thread.
    pipe.set_nonblocking(true);
    return std::unique_ptr<ProgressHost>(new ProgressHost(std::move(pipe)));
}

bool ProgressHost::LoadPlugin(const std::filesystem::path& library, std::string& why)
{
    // RTLD_NOW resolves every symbol at load, so a plug-in with missing symbols fails here rather
    // than partway through a call later.
    library_ = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) {
        why = ::dlerror();
        return false;
    }
    auto init = reinterpret_cast<InitGUIFunction>(::dlsym(library_, "InitGUI"));
    if (!init) {
        why = library.string() + " exports no InitGUI";
        return false;
    }
    // All four entries are static members that forward to `current_host`, so they stay valid for
    // as long as the plug-in holds them.
    const GuiCallbacks callbacks { CancelOperation, EnableProgressReports, AttachToInputDesktop, WriteLog };
    if (!init(&callbacks, &operations_, &keys_)) {
        why = "InitGUI failed";
        return false;
    }
    return true;
}

// Example: serial 5 becomes 0x100000005. Even serial 0 gives a non-null pointer.
void* ProgressHost::HandleOf(std::uint32_t serial) { return reinterpret_cast<void*>(handle_mark | serial); }

std::uint32_t ProgressHost::SerialOf(void* handle)
{
    // Keeps the low 32 bits, which drops the mark: 0x100000005 gives back 5.
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
}

std::optional<pr::service_record> ProgressHost::ServeOne(int timeout_ms)
{
    if (gone_ || !pipe_.wait_readable(timeout_ms)) return std::nullopt;
    auto size = pipe_.peek_size();
    // Nothing to read yet is not a failure, so `gone_` stays false.
    if (size.status == platform::pipe_status::would_block) return std::nullopt;
    std::optional<pr::service_record> record;
    if (size.status == platform::pipe_status::ok && size.bytes <= platform::max_pipe_message) {
        std::vector<std::uint8_t> message(size.bytes);
        auto r = pipe_.read(message);
        if (r.status == platform::pipe_status::ok) record = pr::read_service_record(message);
    }
    // A failed peek, an oversized message, a failed read and a message that does not parse all end
    // the connection the same way. Because `gone_` is tested on entry, `on_gone_` runs at most
    // once.
    if (!record) {
        gone_ = true;
        if (on_gone_) on_gone_();
        return std::nullopt;
    }
    Handle(*record);
    return record;
}

void ProgressHost::ServeFromEventLoop(std::function<void()> on_gone)
{
    on_gone_ = std::move(on_gone);
    notifier_ = std::make_unique<QSocketNotifier>(pipe_.fd(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
        // Drains every record already queued, with no waiting, before returning to the event loop.
        while (ServeOne(0)) {
        }
        // Disabled so that a closed descriptor, which stays readable, does not keep firing the
        // notifier.
        if (gone_) notifier_->setEnabled(false);
    });
}

void ProgressHost::Handle(const pr::service_record& record)
{
    // Until LoadPlugin has filled the table, records are read and dropped.
    if (!operations_.CreateProgressWindow) return;
    const GuiOperations& op = operations_;
    if (auto* w = std::get_if<pr::window_event>(&record)) {
        if (w->code == cmd::pwcr) op.CreateProgressWindow();
        if (w->code == cmd::pwds) op.DestroyProgressWindow(nullptr);
        if (w->code == cmd::pwsh) op.ShowProgressWindow();
        // As closing them by hand: the progress window hides and turns its reports off.
        if (w->code == cmd::pwcl)
            for (QWindow* window : QGuiApplication::topLevelWindows())
                if (window->isVisible()) window->close();
    } else if (auto* b = std::get_if<pr::begin_event>(&record)) {
        // 64-bit figures cross as two halves. For example, a total of 5,000,000,000 goes as low
        // 705,032,704 and high 1.
        op.BeginOperation(HandleOf(b->serial), b->item_kind, b->name.c_str(), std::uint32_t(b->total),
                          std::uint32_t(b->total >> 32));
    } else if (auto* u = std::get_if<pr::update_event>(&record)) {
        // The state-aware entry is optional in the table; without it, only the done count reaches
        // the plug-in and the total and state are lost.
        if (op.UpdateOperationState)
            op.UpdateOperationState(HandleOf(u->serial), std::uint32_t(u->done), std::uint32_t(u->done >> 32),
                                    std::uint32_t(u->total), std::uint32_t(u->total >> 32), u->state);
        else
            op.UpdateOperation(HandleOf(u->serial), std::uint32_t(u->done), std::uint32_t(u->done >> 32));
    } else if (auto* e = std::get_if<pr::end_event>(&record)) {
        op.EndOperation(HandleOf(e->serial));
    } else if (auto* f = std::get_if<pr::network_fail_event>(&record)) {
        op.OnNetworkFail(HandleOf(f->serial), f->text.c_str());
    } else if (auto* c = std::get_if<pr::network_cancelled_event>(&record)) {
        op.OnNetworkCancelled(HandleOf(c->serial));
    } else if (auto* a = std::get_if<pr::cancel_answer_event>(&record)) {
        if (op.OnCancelAnswer) op.OnCancelAnswer(HandleOf(a->serial), a->outcome);
    }
}

void ProgressHost::Send(const pr::bytes& record)
{
    // Send never calls `on_gone_`; the event loop learns of the loss on its next read, or callers
    // see it through Gone().
    if (gone_) return;
    for (;;) {
        auto r = pipe_.write(record);
        if (r.status == platform::pipe_status::ok) return;
        // A full pipe is retried after waiting up to 10 s to become writable. Any other error, or
        // that timeout, ends the connection.
        if (r.status != platform::pipe_status::would_block || !pipe_.wait_writable(reply_timeout_ms)) break;
    }
    gone_ = true;
}

bool ProgressHost::RequestShow()
{
    std::string why;
    // A separate short-lived connection, so the attached pipe's stream of records is not
    // disturbed.
    auto pipe = Connect(why);
    if (!pipe.valid()) return false;
    if (pipe.write(write_header_only(cmd::snaw)).status != platform::pipe_status::ok) return false;
    return ReplyTo(pipe, cmd::snaw) == 1;
}

bool ProgressHost::CancelOperation(void* operation)
{
    // The handle carries the serial, which goes back to the service. The result is always false,
    // whether or not a host is attached.
    if (current_host) current_host->Send(pr::write_cancel(SerialOf(operation)));
    return false;
}

void ProgressHost::EnableProgressReports(bool on)
{
    if (current_host) current_host->Send(pr::write_reports(on));
}

bool ProgressHost::AttachToInputDesktop()
{
    // Allows a window only while the host is attached, still connected, and Qt reports a primary
    // screen.
    return current_host && !current_host->gone_ && QGuiApplication::primaryScreen() != nullptr;
}

void ProgressHost::WriteLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

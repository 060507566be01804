#include "platform/apc.hpp"

#include "platform/unique_fd.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

namespace detail {

namespace {

constexpr std::uint64_t apc_event_id = 0;

[[noreturn]] void throw_errno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

class apc_mailbox {
public:
    apc_mailbox()
        : owner_(std::this_thread::get_id())
        , event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
        , epoll_(::epoll_create1(EPOLL_CLOEXEC))
    {
        if (!event_ || !epoll_)
            throw_errno("apc mailbox");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = apc_event_id;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, event_.get(), &ev) != 0)
            throw_errno("apc mailbox epoll");
    }

    bool queue(std::function<void()> fn)
    {
        {
            std::lock_guard lk(mu_);
            if (closed_)
                return false;
            queue_.push_back(std::move(fn));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(event_.get(), &one, sizeof one);
        return true;
    }

    // Called once by the owner thread as it ends: later queue() calls fail.
    void close()
    {
        std::deque<std::function<void()>> dropped;
        std::map<std::uint64_t, std::shared_ptr<alert_source>> sources;
        {
            std::lock_guard lk(mu_);
            closed_ = true;
            dropped.swap(queue_);
            sources.swap(sources_);
        }
    }

    bool run_pending()
    {
        bool ran = false;
        for (;;) {
            epoll_event ev{};
            const int n = ::epoll_wait(epoll_.get(), &ev, 1, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            if (ev.data.u64 == apc_event_id) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto r = ::read(event_.get(), &count, sizeof count);
                ran |= run_queued();
            } else {
                std::shared_ptr<alert_source> source;
                {
                    std::lock_guard lk(mu_);
                    auto it = sources_.find(ev.data.u64);
                    if (it != sources_.end())
                        source = it->second;
                }
                if (source)
                    ran |= source->on_alert();
            }
            // One event at a time: a handler may remove other sources, so a batch could go stale.
        }
        return ran;
    }

    std::uint64_t add_source(int fd, std::shared_ptr<alert_source> source)
    {
        std::lock_guard lk(mu_);
        const std::uint64_t id = ++last_id_;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
            throw_errno("apc mailbox add source");
        sources_.emplace(id, std::move(source));
        fds_.emplace(id, fd);
        return id;
    }

    void remove_source(std::uint64_t id)
    {
        std::shared_ptr<alert_source> gone;
        std::lock_guard lk(mu_);
        auto fd = fds_.find(id);
        if (fd == fds_.end())
            return;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd->second, nullptr);
        fds_.erase(fd);
        auto it = sources_.find(id);
        if (it != sources_.end()) {
            gone = std::move(it->second);
            sources_.erase(it);
        }
    }

    int alert_fd() const noexcept { return epoll_.get(); }
    // A thread id may be reused once its thread ended, so an ended mailbox has no owner.
    bool is_owner()
    {
        std::lock_guard lk(mu_);
        return !closed_ && owner_ == std::this_thread::get_id();
    }

private:
    bool run_queued()
    {
        bool ran = false;
        for (;;) {
            std::function<void()> fn;
            bool more;
            {
                std::lock_guard lk(mu_);
                if (queue_.empty())
                    return ran;
                fn = std::move(queue_.front());
                queue_.pop_front();
                more = !queue_.empty();
            }
            // The wake-up of the APCs still queued was taken with this one: an alertable wait
            // inside it must see them too.
            if (more) {
                const std::uint64_t one = 1;
                [[maybe_unused]] auto n = ::write(event_.get(), &one, sizeof one);
            }
            if (fn)
                fn();
            ran = true;
        }
    }

    const std::thread::id owner_;
    unique_fd event_;
    unique_fd epoll_;
    std::mutex mu_;
    std::deque<std::function<void()>> queue_;
    std::map<std::uint64_t, std::shared_ptr<alert_source>> sources_;
    std::map<std::uint64_t, int> fds_;
    std::uint64_t last_id_ = apc_event_id;
    bool closed_ = false;
};

namespace {

// Closes the thread's mailbox when the thread ends; the mailbox itself lives on while targets
// still point at it.
struct mailbox_holder {
    std::shared_ptr<apc_mailbox> box;
    ~mailbox_holder();
};

thread_local mailbox_holder this_thread_box;
// Trivially destructible, so still readable by thread-exit code that runs after the holder.
thread_local bool this_thread_ending = false;

mailbox_holder::~mailbox_holder()
{
    this_thread_ending = true;
    if (box)
        box->close();
}

} // namespace

std::shared_ptr<apc_mailbox> current_mailbox()
{
    if (this_thread_ending) {
        // Later thread-exit code (another thread-local's destructor) gets a mailbox that is
        // already closed: its waits work, nothing can be queued to it.
        auto closed = std::make_shared<apc_mailbox>();
        closed->close();
        return closed;
    }
    if (!this_thread_box.box)
        this_thread_box.box = std::make_shared<apc_mailbox>();
    return this_thread_box.box;
}

int mailbox_alert_fd(apc_mailbox& box)
{
    return box.alert_fd();
}

bool mailbox_run_pending(apc_mailbox& box)
{
    return box.run_pending();
}

std::uint64_t add_alert_source(apc_mailbox& box, int fd, std::shared_ptr<alert_source> source)
{
    return box.add_source(fd, std::move(source));
}

void remove_alert_source(apc_mailbox& box, std::uint64_t id)
{
    box.remove_source(id);
}

} // namespace detail

apc_target apc_target::current()
{
    return apc_target(detail::current_mailbox());
}

bool apc_target::queue(std::function<void()> fn) const
{
    return box_ && box_->queue(std::move(fn));
}

bool apc_target::is_current_thread() const
{
    return box_ && box_->is_owner();
}

} // namespace platform

/*
 * Serves one command-pipe client and sends its replies without blocking. A reply the pipe cannot
 * take yet is copied aside, and the epoll set switches from readable to writable; flush_reply
 * sends the copy and switches back. The main loop waits on the epoll descriptor, so changing what
 * is watched changes what wakes it.
 */
#include "service/core/pipe_client.hpp"

#include <poll.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <system_error>

pipe_client::pipe_client(platform::message_pipe p, std::uint32_t id)
    : pipe(std::move(p))
    , buffer(initial_buffer)
    , client_id(id)
    , peer(pipe.peer())
    , watch_(::epoll_create1(EPOLL_CLOEXEC))
{
    // The client is not built without its epoll set, since it could not be waited on.
    if (!watch_) throw std::system_error(errno, std::system_category(), "epoll_create1");
    epoll_event ev {};
    ev.events = EPOLLIN;
    if (::epoll_ctl(watch_.get(), EPOLL_CTL_ADD, pipe.fd(), &ev) != 0)
        throw std::system_error(errno, std::system_category(), "epoll_ctl");
}

void pipe_client::watch(bool for_write)
{
    epoll_event ev {};
    ev.events = for_write ? EPOLLOUT : EPOLLIN;
    ::epoll_ctl(watch_.get(), EPOLL_CTL_MOD, pipe.fd(), &ev);
}

dispatch_result pipe_client::send_reply(std::span<const std::uint8_t> reply)
{
    auto r = pipe.write(reply);
    if (r.status == platform::pipe_status::ok) return dispatch_result::done;
    if (r.status != platform::pipe_status::would_block) return dispatch_result::drop;
    // Copied, because the caller's span need not outlive this call once pending is returned.
    unsent_.assign(reply.begin(), reply.end());
    watch(true);
    return dispatch_result::pending;
}

dispatch_result pipe_client::flush_reply()
{
    if (unsent_.empty()) {
        watch(false);
        return dispatch_result::done;
    }
    auto r = pipe.write(unsent_);
    // Still no room: unsent_ is kept and the set stays on EPOLLOUT.
    if (r.status == platform::pipe_status::would_block) return dispatch_result::pending;
    unsent_.clear();
    watch(false);
    return r.status == platform::pipe_status::ok ? dispatch_result::done : dispatch_result::drop;
}

bool pipe_client::try_acquire()
{
    // A zero timeout only asks whether the epoll set has an event; it never waits.
    pollfd p { watch_.get(), POLLIN, 0 };
    return ::poll(&p, 1, 0) > 0;
}

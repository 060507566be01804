// A send time-out for the connections of an HTTP session. The HTTP library bounds its connects and
// reads but retries a blocked write for good, so a server that stops taking a request body (its TCP
// window full) would hold the sending thread without end. The library does not hand out its
// socket; it does say where it connects and when the connection stands, so the new connection is
// found among the process's sockets by its peer and given the time-out there.
#pragma once

#include <cstdint>

struct ne_session_s;

// From now on, every connection session makes to port (the server's, or the proxy's when one is
// used) gets a send time-out of seconds: a write that moves no byte for that long fails, and the
// request fails as on any network fault. Takes the session's status notifier; what it keeps goes
// with the session.
void bound_http_sends(ne_session_s* session, std::uint16_t port, int seconds);


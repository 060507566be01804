// How the server answered the calling thread's last failed attempt. The layers' operations answer
// only success or failure; a caller that must tell a change the server refused for good (asking
// again gets the same answer) from a failure that may pass (a lost connection, a busy server)
// clears the note before the operation and reads it after a failure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace remote_failure {

struct note {
    bool refused = false;  // the server answered and would answer the same again
    bool not_asked = false;   // the server is marked silent: the attempt did not reach it
    std::string text;      // its status line or reply, as far as known
};

// The longest server text kept: the rest is the server's to make as long as it likes.
constexpr std::size_t text_limit = 200;

// By the layers, after each failed attempt; the last one counts.
void record(bool refused, std::string_view text);
// An attempt not made, the server being marked silent: it says nothing of the change asked for.
void record_not_asked(std::string_view text);
void clear();
const note& last();

// An HTTP status the server gives again: 4xx, but for 408 (request time-out) and 429 (too many
// requests), which say to come back later.
bool http_status_refuses(int status);
// An FTP reply the server gives again: 5xx, a permanent negative completion.
bool ftp_reply_refuses(long code);

}  // namespace remote_failure

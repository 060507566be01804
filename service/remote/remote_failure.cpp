/*
 * Keeps one failure note per thread. record copies the server text, cut to text_limit bytes with
 * control characters blanked. record_not_asked marks the note afterwards. Separate tests tell
 * permanent HTTP and FTP answers apart.
 */
#include "service/remote/remote_failure.hpp"

namespace remote_failure {

namespace {

// Being thread_local, each thread reads only the notes its own attempts left.
thread_local note current;

}  // namespace

void record(bool refused, std::string_view text) {
    current.refused = refused;
    current.not_asked = false;
    current.text.assign(text.substr(0, text_limit));
    // Control characters of a server's text never reach a log line.
    for (char& c : current.text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
}

void record_not_asked(std::string_view text) {
    record(false, text);
    // Set after record, because record resets not_asked to false.
    current.not_asked = true;
}

void clear() { current = note{}; }

const note& last() { return current; }

bool http_status_refuses(int status) { return status >= 400 && status < 500 && status != 408 && status != 429; }

bool ftp_reply_refuses(long code) { return code >= 500 && code < 600; }

}  // namespace remote_failure

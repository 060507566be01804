// The download stream of an FTP session: one RETR read in pieces, paused between them.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "service/remote/ftp_curl_session.hpp"
#include "service/remote/thread_cancel.hpp"

namespace ftp {

int curl_session::stream_rank(const std::string& url, std::uint64_t offset) const {
    if (!stream_.open || stream_.url != url || offset < stream_.next) return 0;
    if (offset == stream_.next) return 2;
    return offset - stream_.next <= skip_window ? 1 : 0;
}

std::size_t curl_session::stream_writer(char* data, std::size_t size, std::size_t items, void* self) {
    stream_state& st = static_cast<curl_session*>(self)->stream_;
    const std::size_t n = size * items;
    if (st.discard) return n;
    // Nothing more asked for: the library keeps this piece and hands it over again on resuming.
    if (!st.deliver || st.wanted == 0 || st.refused) return CURL_WRITEFUNC_PAUSE;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, st.wanted));
    if (!(*st.deliver)(data, take)) {
        st.refused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    st.wanted -= take;
    st.delivered += take;
    st.next += take;
    // A piece is taken whole or not at all: what the read did not ask for waits for the next.
    if (take < n) st.held.assign(data + take, n - take);
    return n;
}

curl_session::stream_result curl_session::read_stream(const std::string& url, std::uint64_t offset,
                                                      std::uint64_t length, const data_sink& deliver,
                                                      const std::function<bool()>& idle) {
    stream_result r;
    if (stream_rank(url, offset) == 1) {
        // Read on to the start; a failure there leaves a stream that does not stand at it.
        const data_sink drop = [](const char*, std::size_t) { return true; };
        read_stream(url, stream_.next, offset - stream_.next, drop);
    }
    if (!stream_at(url, offset)) {
        reset_operation_options();
        if (get_thread_cancel_event().is_set()) {
            r.code = CURLE_ABORTED_BY_CALLBACK;
            return r;
        }
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        name_files_whole(url);
        // The server's idea of the size must not end the stream: it ends at the file's end or when
        // this session stops it.
        curl_easy_setopt(easy_, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
        if (offset > 0) {
            stream_.rest = curl_slist_append(nullptr, ("REST " + std::to_string(offset)).c_str());
            curl_easy_setopt(easy_, CURLOPT_PREQUOTE, stream_.rest);
        }
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &curl_session::stream_writer);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        stream_.data_fd = CURL_SOCKET_BAD;
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
            close_stream_handle();
            r.code = CURLE_FAILED_INIT;
            return r;
        }
        stream_.open = true;
        stream_.url = url;
        stream_.next = offset;
    }
    stream_.deliver = &deliver;
    stream_.wanted = length;
    stream_.delivered = 0;
    stream_.refused = false;
    if (!stream_.held.empty()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(stream_.held.size(), length));
        if (deliver(stream_.held.data(), n)) {
            stream_.held.erase(0, n);
            stream_.wanted -= n;
            stream_.delivered += n;
            stream_.next += n;
        } else {
            stream_.refused = true;
        }
    }
    CURLcode code = CURLE_OK;
    bool over = false;  // the transfer ended: the file's end (CURLE_OK), a failure or a cancel
    if (stream_.wanted > 0 && !stream_.refused) {
        // Resuming may hand over the piece kept at the pause at once.
        curl_easy_pause(easy_, CURLPAUSE_CONT);
        const auto before_wait = [&] {
            if (idle && !stream_.refused && !idle()) stream_.refused = true;
        };
        switch (drive([this] { return stream_.wanted == 0 || stream_.refused; }, &code, before_wait)) {
        case drive_end::done: over = true; break;
        case drive_end::stopped: break;
        case drive_end::cancelled:
            code = CURLE_ABORTED_BY_CALLBACK;
            over = true;
            break;
        case drive_end::failed:
            code = CURLE_FAILED_INIT;
            over = true;
            break;
        }
    }
    r.bytes = stream_.delivered;
    r.refused = stream_.refused;
    r.code = r.refused ? CURLE_WRITE_ERROR : code;
    stream_.deliver = nullptr;
    if (over)
        close_stream_handle();
    else if (r.refused)
        end_stream();
    return r;
}

void curl_session::end_stream() {
    if (!stream_.open) return;
    if (streams_reset_data_ && stream_.data_fd != CURL_SOCKET_BAD && control_fd_ != CURL_SOCKET_BAD &&
        reset_data_connection()) {
        // The library waits for the server's answer without watching the cancel event, and for
        // up to a minute: a server that does not answer soon (one kind sometimes stays silent
        // after a reset), or a cancel, costs the control connection instead.
        if (!control_readable(abort_answer_ms)) {
            ::shutdown(control_fd_, SHUT_RDWR);
            close_stream_handle();
            return;
        }
        stream_.discard = true;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
        CURLcode ignored = CURLE_OK;
        drive(nullptr, &ignored);
        // A second answer to the aborted transfer would be taken for the next command's: a
        // connection with more to read now is not used again.
        if (control_fd_ != CURL_SOCKET_BAD && control_readable(0)) ::shutdown(control_fd_, SHUT_RDWR);
    }
    // Without the data connection at hand, taking the transfer out closes the control connection.
    close_stream_handle();
}

bool curl_session::reset_data_connection() {
    // The data connection is closed with a reset, so a server blocked in sending learns at once
    // that the rest is not wanted and answers on the control connection, which stays usable. The
    // library finds in its place a socket at its end: it sees the transfer end as if complete and
    // reads that answer, with no error from the reset to make it drop the control connection.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return false;
    ::close(ends[1]);
    const linger reset{1, 0};
    ::setsockopt(stream_.data_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    // The end of the stream first (some servers watch for it rather than for a failed send),
    // then the reset as the socket closes.
    ::shutdown(stream_.data_fd, SHUT_RDWR);
    const bool swapped = ::dup3(ends[0], stream_.data_fd, O_CLOEXEC) == stream_.data_fd;
    ::close(ends[0]);
    return swapped;
}

bool curl_session::control_readable(int timeout_ms) {
    platform::event& cancel = get_thread_cancel_event();
    pollfd fds[2] = {{control_fd_, POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 && fds[1].revents == 0 && fds[0].revents != 0;
    }
}

void curl_session::close_stream_handle() {
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_setopt(easy_, CURLOPT_PREQUOTE, nullptr);
    curl_easy_setopt(easy_, CURLOPT_IGNORE_CONTENT_LENGTH, 0L);
    curl_slist_free_all(stream_.rest);
    stream_ = stream_state{};
}

}  // namespace ftp

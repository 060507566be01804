// The download stream of an FTP session: one RETR read in pieces, paused between them.
#include <sys/socket.h>

#include <algorithm>

#include "service/remote/ftp_curl_session.hpp"
#include "service/remote/thread_cancel.hpp"

namespace ftp {

bool curl_session::stream_at(const std::string& url, std::uint64_t offset) const {
    return stream_.open && stream_.url == url && stream_.next == offset;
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
                                                      std::uint64_t length, const data_sink& deliver) {
    stream_result r;
    if (!stream_at(url, offset)) {
        reset_operation_options();
        if (get_thread_cancel_event().is_set()) {
            r.code = CURLE_ABORTED_BY_CALLBACK;
            return r;
        }
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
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
        switch (drive([this] { return stream_.wanted == 0 || stream_.refused; }, &code)) {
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
    if (streams_reset_data_ && stream_.data_fd != CURL_SOCKET_BAD) {
        // A reset rather than a close: a server blocked in sending learns at once that the rest is
        // not wanted, and answers on the control connection, which stays usable. Without the data
        // connection at hand, taking the transfer out closes the control connection too.
        const linger reset{1, 0};
        ::setsockopt(stream_.data_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::shutdown(stream_.data_fd, SHUT_RDWR);
        stream_.discard = true;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
        CURLcode ignored = CURLE_OK;
        drive(nullptr, &ignored);
    }
    close_stream_handle();
}

void curl_session::close_stream_handle() {
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_setopt(easy_, CURLOPT_PREQUOTE, nullptr);
    curl_easy_setopt(easy_, CURLOPT_IGNORE_CONTENT_LENGTH, 0L);
    curl_slist_free_all(stream_.rest);
    stream_ = stream_state{};
}

}  // namespace ftp

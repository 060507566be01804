// A scripted FTP server on 127.0.0.1 for what real servers do not show: it logs anyone in, answers
// PWD with the reply it is given, accepts folder and file commands (and records every command),
// and for a ranged read in passive mode sends the first bytes of the file and then stops
// answering, keeping its connections open until it is destroyed. A listing, or the PWD reply, can
// be streamed from a source of chunks, as long as the source or the client goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.hpp"
#include "platform/unique_fd.hpp"

class fake_ftp_server {
public:
    explicit fake_ftp_server(std::size_t bytes_before_stall, std::string pwd_reply = "257 \"/\" is home");
    ~fake_ftp_server();
    fake_ftp_server(const fake_ftp_server&) = delete;
    fake_ftp_server& operator=(const fake_ftp_server&) = delete;

    // Puts the next chunk into its argument; false ends the stream.
    using chunk_source = std::function<bool(std::string&)>;
    // LIST sends the source's chunks on the data connection (by default LIST is refused).
    void set_listing(chunk_source source);
    // LIST in folder (as CWD commands reached it, "/" the login folder) sends a fresh source's
    // chunks; other folders list nothing. Set before use.
    using source_maker = std::function<chunk_source()>;
    void set_folder_listing(const std::string& folder, source_maker make);
    // LIST with an option ("LIST -a") gets this reply and no listing.
    void refuse_list_option(std::string reply) { list_option_reply_ = std::move(reply); }
    // LIST in folder, with an option or without, gets this reply and no listing. Set before use.
    void set_folder_list_reply(const std::string& folder, std::string reply) { folder_list_replies_[folder] = std::move(reply); }
    // CWD into folder gets the source's chunks in place of its reply.
    void set_cwd_stream(const std::string& folder, source_maker make);
    // PWD gets the source's chunks in place of its reply.
    void set_pwd_stream(chunk_source source);
    // EPSV is refused and PASV answered with this reply (a data address of the server's choosing).
    void set_passive_reply(std::string reply);
    // Bytes the sources got onto the wire.
    std::uint64_t streamed() const { return streamed_.load(); }

    std::uint16_t port() const { return port_; }
    // Set once a data connection has sent its bytes and stalled.
    platform::event& stalled() { return stalled_; }
    // Every command line received so far, in order.
    std::vector<std::string> commands();

private:
    void serve(int control);
    // Sends the chunks of source to fd while the client takes them; false when the client left.
    bool stream(int fd, const chunk_source& source);

    std::size_t bytes_before_stall_;
    std::string pwd_reply_;
    std::string passive_reply_;  // set before use
    std::vector<std::string> commands_;  // guarded by lock_
    chunk_source listing_;               // set before use
    chunk_source pwd_stream_;
    std::map<std::string, source_maker> folder_listings_;
    std::map<std::string, source_maker> cwd_streams_;
    std::string list_option_reply_;
    std::map<std::string, std::string> folder_list_replies_;
    std::atomic<std::uint64_t> streamed_{0};
    platform::unique_fd listener_;
    std::uint16_t port_ = 0;
    platform::event stop_{true, false};
    platform::event stalled_{true, false};
    std::mutex lock_;
    std::vector<platform::unique_fd> held_;  // stalled sockets, kept open
    std::vector<std::thread> threads_;
};

// A scripted HTTP server for the faults a real server does not show (stalls, broken bodies,
// redirect loops, ignored ranges, odd multistatus answers). Each connection runs the script on
// its own thread; the script writes raw bytes and says whether the connection stays open.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class fake_http_server {
public:
    struct request {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
        std::string header(const std::string& name) const {
            auto it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
    };
    // Writes the answer to fd; false closes the connection.
    using script = std::function<bool(const request& req, int fd, fake_http_server& self)>;

    // port 0: a free one.
    fake_http_server(const std::string& ip, std::uint16_t port, script s);
    ~fake_http_server();
    fake_http_server(const fake_http_server&) = delete;
    fake_http_server& operator=(const fake_http_server&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<request> requests();
    std::size_t count(const std::string& method);

    // From now on the script gets each request as soon as its head has come, body unread: with a
    // script that then waits, a server that stops taking a body.
    void stop_reading_bodies() { bodies_unread_ = true; }

    // Waits up to ms; returns early (false) when the server is shutting down.
    bool pause(int ms);

    static void send_all(int fd, const std::string& data);
    // A complete response with a body and Content-Length.
    static std::string response(int status, const std::string& reason, const std::string& body,
                                const std::string& extra_headers = "");

private:
    void accept_loop();
    void serve(int fd);

    std::string ip_;
    std::uint16_t port_ = 0;
    int listen_fd_ = -1;
    script script_;
    std::mutex lock_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::atomic<bool> bodies_unread_{false};
    std::vector<request> requests_;
    std::vector<int> client_fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// Small callbacks and login records shared by the FTP layer tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "listed_names.hpp"
#include "service/remote/login_params.hpp"
#include "service/remote/network_layer_callbacks.hpp"

// Counts the retry questions and always answers no.
struct counting_errors final : inetwork_layer_error_callback {
    std::atomic<int> errors{0}, cancels{0};
    bool on_error(std::string_view) override {
        ++errors;
        return false;
    }
    bool on_cancel() override {
        ++cancels;
        return false;
    }
};

struct collecting_sink final : inetwork_layer_read_callback {
    std::string bytes;
    int ends = 0;
    int calls = 0;  // calls with data
    bool on_data(const char* data, std::size_t length, bool end) override {
        if (end) {
            ++ends;
        } else {
            ++calls;
            bytes.append(data, length);
        }
        return true;
    }
};

// A sink that takes `step` bytes at a time: its room runs out and each wait grants `step` more.
struct metered_sink final : inetwork_layer_read_callback {
    explicit metered_sink(std::uint64_t step) : step(step), left(step) {}
    std::string bytes;
    int ends = 0;
    int waits = 0;
    std::uint64_t step, left;
    bool on_data(const char* data, std::size_t length, bool end) override {
        if (end) {
            ++ends;
            return true;
        }
        if (length > left) return false;  // more than the room it gave
        bytes.append(data, length);
        left -= length;
        return true;
    }
    std::uint64_t room() override { return left; }
    bool wait_for_room() override {
        ++waits;
        left = step;
        return true;
    }
};

// A passive-mode login to the scripted server on port.
inline ftp_params fake_site(std::uint16_t port) {
    ftp_params p;
    p.server_host = "127.0.0.1";
    p.port = port;
    p.user = "u";
    p.password = "p";
    p.passive = 1;
    return p;
}

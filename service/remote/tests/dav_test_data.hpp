// Data sources and sinks for WebDAV layer tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "service/remote/network_layer_callbacks.hpp"

// The byte at position i of a generated file: no short period, so misplaced blocks show.
inline char pattern_byte(std::uint64_t i) { return char((i * 131 + (i >> 12) * 7 + (i >> 20)) & 0xff); }

inline std::string pattern(std::uint64_t size) {
    std::string s(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) s[i] = pattern_byte(i);
    return s;
}

// Upload source that serves the pattern and restarts on request.
struct pattern_source final : inetwork_layer_callback {
    std::uint64_t pos = 0;
    int restarts = 0;
    std::int64_t refuse_at = -1;  // refuse when asked at or past this offset
    bool read_next(char* buffer, std::size_t length, bool restart) override {
        if (restart) {
            pos = 0;
            ++restarts;
        }
        if (refuse_at >= 0 && pos >= std::uint64_t(refuse_at)) return false;
        for (std::size_t i = 0; i < length; ++i) buffer[i] = pattern_byte(pos + i);
        pos += length;
        return true;
    }
};

// Read sink that keeps the bytes and counts body ends.
struct collecting_sink final : inetwork_layer_read_callback {
    std::string data;
    int ends = 0;
    std::int64_t refuse_after = -1;
    bool on_data(const char* d, std::size_t n, bool end) override {
        if (end) {
            ++ends;
            return true;
        }
        if (refuse_after >= 0 && data.size() >= std::uint64_t(refuse_after)) return false;
        data.append(d, n);
        return true;
    }
};

// Block completer that records the protocol: "S" run starts, "0" run ends short or restarts.
struct recording_completer final : iread_completer {
    std::string data;
    std::string events;
    void on_block_data(const char* d, std::uint32_t n) override {
        if (!d && n == run_starts) events += 'S';
        else if (!d && n == 0) events += '0';
        else data.append(d, n);
    }
};

// Error callback with a fixed number of yes answers.
struct counting_error_callback final : inetwork_layer_error_callback {
    int yes_left = 0;
    int errors = 0;
    int cancels = 0;
    std::vector<std::string> texts;
    bool on_error(std::string_view text) override {
        ++errors;
        texts.emplace_back(text);
        return yes_left-- > 0;
    }
    bool on_cancel() override {
        ++cancels;
        return yes_left-- > 0;
    }
};

#pragma once
// Which service log entries are written: a client that repeats one command cannot fill the disk
// through the log, while every other client's lines still get there. Each identical entry of one
// source (a client's uid, or the service itself) passes a short burst and then one a second; a
// client's entries together pass a larger burst and then a few a second. What was held back is
// counted and named in one summary line once its entry passes again or the source falls quiet.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class log_limiter {
public:
    using clock = std::chrono::steady_clock;
    // The service's own lines: limited per identical entry only.
    static constexpr std::int64_t service_source = -1;

    struct limits {
        double line_burst = 10;     // identical entries of one source in a row
        double line_per_second = 1; // ... and then
        double source_burst = 100;  // all entries of one client in a row
        double source_per_second = 10;
        std::size_t max_tracked = 512; // entries remembered at once; the idlest goes first
    };

    struct decision {
        bool write = false;
        // Summaries to write before the entry (or alone when it is held back).
        std::vector<std::string> summaries;
    };

    log_limiter() = default;
    explicit log_limiter(limits l) : limits_(l) {}

    decision admit(std::int64_t source, const std::string& text, clock::time_point now);

private:
    struct bucket {
        double tokens = 0;
        clock::time_point filled {};
    };
    struct line_state {
        bucket tokens;
        std::uint64_t held = 0;
        clock::time_point last {};
    };
    using key = std::pair<std::int64_t, std::string>;

    static bool take(bucket& b, double burst, double per_second, clock::time_point now);
    static std::string summary(const key& k, std::uint64_t held);
    void forget_idlest(decision& d);
    void flush_quiet(decision& d, clock::time_point now, const key* except);

    limits limits_;
    std::map<key, line_state> lines_;
    std::map<std::int64_t, bucket> sources_;
};

// The source the calling thread's entries count against until the scope ends: the dispatcher sets
// it to the client's uid for the command it runs.
class log_source_scope {
public:
    explicit log_source_scope(std::uint32_t uid);
    ~log_source_scope();
    log_source_scope(const log_source_scope&) = delete;
    log_source_scope& operator=(const log_source_scope&) = delete;

    static std::int64_t current();

private:
    std::int64_t previous_;
};

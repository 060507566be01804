#include "service/ground/log_limiter.hpp"

#include <algorithm>

namespace {

thread_local std::int64_t current_source = log_limiter::service_source;

// How long a held-back entry must stay quiet before its summary is written on its own.
constexpr auto quiet_after = std::chrono::seconds(2);
// Most characters of an entry a summary repeats.
constexpr std::size_t summary_text = 80;

} // namespace

bool log_limiter::take(bucket& b, double burst, double per_second, clock::time_point now)
{
    if (b.filled == clock::time_point {}) {
        b.tokens = burst;
    } else if (now > b.filled) {
        const double seconds = std::chrono::duration<double>(now - b.filled).count();
        b.tokens = std::min(burst, b.tokens + seconds * per_second);
    }
    b.filled = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

std::string log_limiter::summary(const key& k, std::uint64_t held)
{
    std::string text = k.second.substr(0, summary_text);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::string who = k.first == service_source ? "the service" : "uid " + std::to_string(k.first);
    return std::to_string(held) + " similar lines suppressed (" + who + "): " + text + "\r\n";
}

void log_limiter::flush_quiet(decision& d, clock::time_point now, const key* except)
{
    for (auto it = lines_.begin(); it != lines_.end();) {
        line_state& s = it->second;
        const bool quiet = now - s.last >= quiet_after;
        if (s.held != 0 && quiet && (except == nullptr || it->first != *except)) {
            d.summaries.push_back(summary(it->first, s.held));
            s.held = 0;
        }
        // A quiet entry with nothing held back is forgotten: its burst is whole again anyway.
        if (s.held == 0 && quiet && now - s.last >= std::chrono::seconds(60))
            it = lines_.erase(it);
        else
            ++it;
    }
}

void log_limiter::forget_idlest(decision& d)
{
    auto idlest = std::min_element(lines_.begin(), lines_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    if (idlest == lines_.end()) return;
    if (idlest->second.held != 0) d.summaries.push_back(summary(idlest->first, idlest->second.held));
    lines_.erase(idlest);
}

log_limiter::decision log_limiter::admit(std::int64_t source, const std::string& text, clock::time_point now)
{
    decision d;
    key k { source, text };
    flush_quiet(d, now, &k);
    auto it = lines_.find(k);
    if (it == lines_.end()) {
        if (lines_.size() >= limits_.max_tracked) forget_idlest(d);
        it = lines_.emplace(std::move(k), line_state {}).first;
    }
    line_state& s = it->second;
    s.last = now;
    // Both limits must let the entry pass; the client's own is spent only by entries that pass
    // their line's.
    bool pass = take(s.tokens, limits_.line_burst, limits_.line_per_second, now);
    if (pass && source != service_source) {
        if (sources_.size() >= limits_.max_tracked && !sources_.contains(source)) sources_.clear();
        bucket& b = sources_[source];
        pass = take(b, limits_.source_burst, limits_.source_per_second, now);
        if (!pass) s.tokens.tokens += 1; // not written: the line keeps its token
    }
    if (!pass) {
        ++s.held;
        return d;
    }
    if (s.held != 0) {
        d.summaries.push_back(summary(it->first, s.held));
        s.held = 0;
    }
    d.write = true;
    return d;
}

log_source_scope::log_source_scope(std::uint32_t uid) : previous_(current_source) { current_source = uid; }

log_source_scope::~log_source_scope() { current_source = previous_; }

std::int64_t log_source_scope::current() { return current_source; }

/*
 * Builds and recognises the temporary names that uploads go to. A name is the target's folder
 * part, then upload_temp_prefix, then 16 lowercase hex digits. The digits come from a per-process
 * random base plus a counter, so no two calls in one process give the same name.
 * is_upload_temp_name accepts exactly the form that upload_temp_path writes.
 */
#include "service/remote/ftp_upload_name.hpp"

#include <atomic>
#include <cstdint>
#include <random>

namespace ftp {

namespace {

constexpr std::size_t digit_count = 16;

std::uint64_t next_number() {
    // Seeded once from the system, then counted: unique within the process, unlikely to meet
    // another process's.
    static const std::uint64_t base = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    static std::atomic<std::uint64_t> count{0};
    // The count is multiplied by an odd constant, so distinct counts map to distinct numbers
    // modulo 2^64 until the counter wraps.
    return base + 0x9E3779B97F4A7C15ull * ++count;
}

}  // namespace

std::string upload_temp_path(std::string_view path) {
    static const char hex[] = "0123456789abcdef";
    const std::size_t slash = path.rfind('/');
    // The folder keeps its trailing slash, and a path without any slash gives a bare name. For
    // example, "/a/b.txt" becomes "/a/" followed by the prefix and the digits.
    std::string out(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
    out += upload_temp_prefix;
    std::uint64_t n = next_number();
    // Digits are written lowest nibble first, so n ending in 0x2f starts the digits with "f2".
    for (std::size_t i = 0; i < digit_count; ++i, n >>= 4) out.push_back(hex[n & 15]);
    return out;
}

bool is_upload_temp_name(std::string_view name) {
    // The check requires an exact length, so one digit more or fewer fails; uppercase hex fails
    // too.
    if (name.size() != upload_temp_prefix.size() + digit_count || !name.starts_with(upload_temp_prefix)) return false;
    for (char c : name.substr(upload_temp_prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace ftp

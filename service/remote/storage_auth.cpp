/*
 * Builds what requests to the storage service carry as proof of the sender. md5_hex wraps neon's
 * MD5 context. make_stamp derives the token and payload only from its arguments, and fresh_stamp
 * supplies the clock and two per-thread random numbers. authorization_value builds the Basic
 * value. The password never appears in any output, only its digest, which keys both the token's
 * mark and the payload's digest.
 */
#include "service/remote/storage_auth.hpp"

#include <ne_md5.h>
#include <ne_alloc.h>
#include <ne_string.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

namespace storage {

namespace {

constexpr std::string_view token_phrase = "Quillmap storage token:";
constexpr std::string_view payload_phrase = "Quillmap storage payload:";

// Zero-padded to at least ten places, enough for any 32-bit value: 42 gives "0000000042".
std::string ten_digits(std::uint64_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%010llu", static_cast<unsigned long long>(v));
    return text;
}

// One engine per thread, seeded once on first use, so concurrent stamps share no engine state and
// need no lock.
std::uint32_t random_number() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return static_cast<std::uint32_t>(engine());
}

}  // namespace

std::string md5_hex(std::string_view text) {
    std::unique_ptr<ne_md5_ctx, decltype(&ne_md5_destroy_ctx)> ctx(ne_md5_create_ctx(), ne_md5_destroy_ctx);
    // Empty when neon cannot make a context. The 33-byte buffer holds the 32 digits and the NUL
    // that ne_md5_finish_ascii writes.
    if (!ctx) return {};
    ne_md5_process_bytes(text.data(), text.size(), ctx.get());
    char hex[33] = {};
    ne_md5_finish_ascii(ctx.get(), hex);
    return std::string(hex, 32);
}

request_stamp make_stamp(std::string_view user, std::string_view password, std::time_t now, std::uint32_t first,
                         std::uint32_t second) {
    std::tm local{};
    localtime_r(&now, &local);
    char date[48];
    // Eight digits: year, month and day of the local date. Taking the year mod 10000 keeps it from
    // widening the field.
    std::snprintf(date, sizeof date, "%04d%02d%02d", (local.tm_year + 1900) % 10000, local.tm_mon + 1,
                  local.tm_mday);
    const std::string key = md5_hex(password);
    const std::string numbers = ten_digits(first) + "-" + ten_digits(second);
    const std::string seconds = std::to_string(static_cast<std::uint64_t>(now) % 10000000000ull);

    request_stamp s;
    // The first ten hex digits of a digest over the phrase, date, numbers and key. The token
    // carries the date and the numbers in the clear, but not the key.
    const std::string mark = md5_hex(std::string(token_phrase) + date + numbers + key).substr(0, 10);
    s.token = std::string(date) + "-" + mark + "-" + numbers;
    s.payload = std::string(user) + '\x1b' + md5_hex(std::string(payload_phrase) + s.token + key + seconds) +
                '\x1b' + seconds;
    return s;
}

request_stamp fresh_stamp(std::string_view user, std::string_view password) {
    return make_stamp(user, password, std::time(nullptr), random_number(), random_number());
}

std::string authorization_value(std::string_view user, std::string_view password) {
    const std::string pair = std::string(user) + ":" + md5_hex(password);
    std::unique_ptr<char, decltype(&ne_free)> b64(
        ne_base64(reinterpret_cast<const unsigned char*>(pair.data()), pair.size()), ne_free);
    // Empty instead of a bare "Basic " when neon returns no encoding.
    return b64 ? "Basic " + std::string(b64.get()) : std::string();
}

}  // namespace storage

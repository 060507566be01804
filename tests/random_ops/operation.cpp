/*
 * Derives the bytes a write puts down and the one-line text shown for an operation. write_bytes
 * seeds a 64-bit Mersenne Twister with fill and spreads each draw over eight bytes, low byte
 * first, so the same fill and length give the same bytes on every side. describe starts from the
 * kind's label and path, then adds the fields that kind uses.
 */
#include "tests/random_ops/operation.hpp"

#include <cstddef>
#include <cstdio>
#include <random>

namespace random_ops {

std::string write_bytes(const operation& op)
{
    std::string bytes(op.length, '\0');
    std::mt19937_64 gen(op.fill);
    std::size_t i = 0;
    // Each full draw fills eight bytes: byte b of the group takes bits 8b to 8b+7.
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t v = gen();
        for (int b = 0; b < 8; ++b) bytes[i + b] = static_cast<char>(v >> (8 * b));
    }
    // The tail takes the low bytes of one more draw; for length 10, bytes 8 and 9 come from the
    // second draw's two lowest bytes.
    for (std::uint64_t v = gen(); i < bytes.size(); ++i, v >>= 8) bytes[i] = static_cast<char>(v);
    return bytes;
}

const char* name(op_kind k)
{
    // The table is indexed by the kind's value, so its order must follow op_kind's.
    static constexpr const char* names[op_kind_count] { "create", "write", "truncate", "rename", "unlink", "mkdir",
                                                        "rmdir",  "read",  "stat",     "list",   "open-unlink",
                                                        "rename-over-open", "set-times", "chmod" };
    return names[static_cast<std::size_t>(k)];
}

std::string describe(const operation& op)
{
    // An empty path is the run's root, shown as ".".
    std::string s = std::string(name(op.kind)) + " " + (op.path.empty() ? std::string(".") : op.path);
    auto n = [](std::uint64_t v) { return std::to_string(v); };
    switch (op.kind) {
    case op_kind::write:
    case op_kind::open_unlink:
    case op_kind::read: return s + " @" + n(op.offset) + "+" + n(op.length);
    case op_kind::truncate: return s + " to " + n(op.length);
    case op_kind::rename:
    case op_kind::rename_over_open: return s + " -> " + op.to;
    case op_kind::set_times: {
        std::string ns = n(op.nanos);
        // Nanoseconds are zero-padded to nine digits: 7 s and 5 ns print as "7.000000005".
        return s + " to " + n(static_cast<std::uint64_t>(op.seconds)) + "." + std::string(9 - ns.size(), '0') + ns;
    }
    case op_kind::chmod: {
        char octal[8];
        // The mode prints in octal, so 420 reads "644".
        std::snprintf(octal, sizeof octal, "%o", op.mode);
        return s + " to " + octal;
    }
    default: return s;
    }
}

}  // namespace random_ops

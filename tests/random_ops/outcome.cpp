/*
 * Reduces errno values to classes and writes the messages a failed comparison shows. classify and
 * outcome::failed turn an errno into a class and keep the number only for text. difference
 * compares two outcomes one field at a time in a fixed order and returns a message for the first
 * field that disagrees. A mismatched error class therefore hides any later mismatch in size, mode,
 * data or names. mtime is not compared here.
 */
#include "tests/random_ops/outcome.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace random_ops {

error_class classify(int err)
{
    switch (err) {
    case 0: return error_class::ok;
    case ENOENT: return error_class::not_found;
    case EEXIST: return error_class::exists;
    case ENOTEMPTY: return error_class::not_empty;
    case EISDIR: return error_class::is_dir;
    case ENOTDIR: return error_class::not_dir;
    case EINVAL: return error_class::invalid;
    // Every errno not listed lands in other, so two different unlisted errors count as agreeing.
    default: return error_class::other;
    }
}

const char* name(error_class c)
{
    switch (c) {
    case error_class::ok: return "ok";
    case error_class::not_found: return "not found";
    case error_class::exists: return "exists";
    case error_class::not_empty: return "not empty";
    case error_class::is_dir: return "is a folder";
    case error_class::not_dir: return "not a folder";
    case error_class::invalid: return "invalid";
    case error_class::other: return "other error";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

outcome outcome::failed(int err)
{
    outcome o;
    o.error = classify(err);
    // difference compares only the class; errno_value feeds the message text.
    o.errno_value = err;
    return o;
}

namespace {

std::string error_text(const outcome& o)
{
    std::string t = name(o.error);
    // An errno of 0 adds nothing, so a success reads just "ok".
    if (o.errno_value != 0) t += std::string(" (") + std::strerror(o.errno_value) + ")";
    return t;
}

std::string first_mismatch(const std::string& a, const std::string& b)
{
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return "data differ from byte " + std::to_string(i) + " (target " + std::to_string(a.size()) +
           " bytes, reference " + std::to_string(b.size()) + ")";
}

std::string joined(const std::vector<std::string>& names)
{
    std::string t = "[";
    // A space goes before each name except the first: {"a","b"} gives "[a b]".
    for (const auto& n : names) t += (t.size() > 1 ? " " : "") + n;
    return t + "]";
}

std::string octal(int mode)
{
    char text[16];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
    return text;
}

}  // namespace

std::string to_string(const stamp& t)
{
    char text[40];
    // Nanoseconds are zero-padded to nine digits, so 3 s and 5 ns print "3.000000005".
    std::snprintf(text, sizeof text, "%lld.%09lld", static_cast<long long>(t.seconds), static_cast<long long>(t.nanos));
    return text;
}

std::string difference(const outcome& target, const outcome& reference)
{
    // The error class decides first, because the other fields mean nothing when either side
    // refused.
    if (target.error != reference.error)
        return "target: " + error_text(target) + ", reference: " + error_text(reference);
    if (target.is_folder != reference.is_folder)
        return std::string("target is ") + (target.is_folder ? "a folder" : "a file") + ", reference is not";
    if (target.size != reference.size)
        return "size: target " + std::to_string(target.size) + ", reference " + std::to_string(reference.size);
    if (target.mode != reference.mode)
        return "mode: target " + octal(target.mode) + ", reference " + octal(reference.mode);
    if (target.data != reference.data) return first_mismatch(target.data, reference.data);
    // Names are compared as ordered vectors, so both lists must be sorted the same way.
    if (target.names != reference.names) return "names: target " + joined(target.names) + ", reference " + joined(reference.names);
    // An empty string means the two outcomes agree.
    return {};
}

}  // namespace random_ops

/*
 * Converts names between the local UTF-16 form and the site's bytes, looking up the code page from
 * code_page_ at each call, and joins the site's root to drive paths.
 */
#include "service/remote/ftp_path_resolver.hpp"

#include <stdexcept>

#include "service/remote/remote_path.hpp"

namespace ftp {

std::string join_root(std::string_view root, std::string_view drive_path) {
    return remove_trailing_slash(root) + add_leading_slash(remove_trailing_slash(drive_path));
}

bool path_resolver::to_remote_into(std::u16string_view local, std::string& out) {
    return local_to_remote_bytes(local, resolve_code_page(code_page_), out);
}

std::string path_resolver::to_remote(std::u16string_view local) {
    std::string out;
    if (!to_remote_into(local, out)) throw std::range_error("name cannot be written in the site's code page");
    return out;
}

bool path_resolver::to_local_into(std::string_view remote, std::u16string& out) {
    // Only the bytes before the first NUL are decoded, so "a\0b" reads as "a".
    return remote_bytes_to_local(remote.substr(0, remote.find('\0')), resolve_code_page(code_page_), out);
}

std::u16string path_resolver::to_local(std::string_view remote) {
    std::u16string out;
    // A failed decode gives the same empty result as an empty name, so callers that need to tell
    // the two apart use to_local_into.
    if (!to_local_into(remote, out)) return {};
    return out;
}

}  // namespace ftp

/*
 * Converts local UTF-16 names to percent-escaped remote paths in the site's code page and back,
 * and places drive paths under a root kept escaped with a leading and a trailing '/'. Conversions
 * read code_page_ at each call, so set_code_page takes effect on the next conversion. join_root
 * reads root_, which starts as "/" until set_root replaces it.
 */
#include "service/remote/dav_path_resolver.hpp"

#include <ne_alloc.h>
#include <ne_uri.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "platform/codepage.hpp"
#include "service/remote/remote_path.hpp"

namespace {

struct ne_string_deleter {
    void operator()(char* p) const { ne_free(p); }
};
using ne_string = std::unique_ptr<char, ne_string_deleter>;

// Copies the library-allocated escaped string into a std::string; the temporary owner then frees
// the original.
std::string escape_path(const std::string& raw) { return ne_string(ne_path_escape(raw.c_str())).get(); }

}  // namespace

// -1 selects the system ANSI code page and -2 the OEM one; any other value is cast unchanged.
unsigned resolve_code_page(std::int32_t code_page) {
    if (code_page == -1) return platform::cp_acp;
    if (code_page == -2) return platform::cp_oemcp;
    return static_cast<unsigned>(code_page);
}

void path_resolver::set_root(std::string_view login_path) {
    // A path given already escaped is unescaped first, so it is escaped exactly once.
    const std::string given(login_path);
    // When unescaping fails the given text is escaped as it stands.
    ne_string plain(ne_path_unescape(given.c_str()));
    root_ = add_trailing_slash(escape_path(plain ? std::string(plain.get()) : given));
    // For example "dav%20x" unescapes to "dav x", escapes back to "dav%20x/" and becomes
    // "/dav%20x/".
    root_ = add_leading_slash(root_);
}

bool path_resolver::to_remote_into(std::u16string_view local, std::string& out) {
    std::string bytes;
    if (!local_to_remote_bytes(local, resolve_code_page(code_page_), bytes)) return false;
    out = escape_path(bytes);
    return true;
}

std::string path_resolver::to_remote(std::u16string_view local) {
    std::string out;
    if (!to_remote_into(local, out)) throw std::range_error("name cannot be written in the site's code page");
    return out;
}

bool path_resolver::to_local_into(std::string_view remote, std::u16string& out) {
    const std::string escaped(remote);
    // An escaped NUL would cut the name short after unescaping.
    for (std::size_t at = escaped.find('%'); at != std::string::npos; at = escaped.find('%', at + 1))
        if (escaped.compare(at, 3, "%00") == 0) return false;
    ne_string plain(ne_path_unescape(escaped.c_str()));
    if (!plain) return false;
    return remote_bytes_to_local(plain.get(), resolve_code_page(code_page_), out);
}

std::u16string path_resolver::to_local(std::string_view remote) {
    std::u16string out;
    // A failed conversion gives an empty result rather than an exception, unlike to_remote.
    if (!to_local_into(remote, out)) return {};
    return out;
}

// For example, with root_ "/r/", "/a/b/" gives "/r/a/b"; "//a" keeps one slash and gives "/r//a".
std::string path_resolver::join_root(std::string_view drive_path) {
    if (!drive_path.empty() && drive_path.front() == '/') drive_path.remove_prefix(1);
    if (!drive_path.empty() && drive_path.back() == '/') drive_path.remove_suffix(1);
    return root_ + std::string(drive_path);
}

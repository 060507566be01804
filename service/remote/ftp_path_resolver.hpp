// The FTP path resolver: remote paths are plain bytes in the site's code page, '/'-separated,
// below the site's folder (the root the drive shows).
#pragma once

#include "service/remote/ipath_resolver.hpp"

namespace ftp {

// The server path of a drive path: the root without its trailing '/', then the drive path
// without its trailing '/' and with a leading '/' ("/" for an empty one).
std::string join_root(std::string_view root, std::string_view drive_path);

class path_resolver final : public ipath_resolver {
public:
    void set_root(std::string_view root) { root_ = root; }
    void set_code_page(std::int32_t code_page) { code_page_ = code_page; }
    const std::string& root() const { return root_; }
    std::int32_t code_page() const { return code_page_; }

    // Throws std::range_error when the name cannot be written in the site's code page.
    std::string to_remote(std::u16string_view local) override;
    // Empty when the bytes are not valid in the site's code page.
    std::u16string to_local(std::string_view remote) override;
    // False for a character the code page cannot hold (it would turn into another name) or a NUL.
    bool to_remote_into(std::u16string_view local, std::string& out) override;
    bool to_local_into(std::string_view remote, std::u16string& out) override;
    std::string join_root(std::string_view drive_path) override { return ftp::join_root(root_, drive_path); }

private:
    std::string root_;
    std::int32_t code_page_ = -1;
};

}  // namespace ftp

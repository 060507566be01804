// The WebDAV path resolver: remote paths are percent-escaped bytes in the site's code page,
// below the site's root folder.
#pragma once

#include "service/remote/ipath_resolver.hpp"

class path_resolver final : public ipath_resolver {
public:
    // login_path: the site's folder, escaped or not; kept escaped, with a trailing '/'.
    void set_root(std::string_view login_path);
    void set_code_page(std::int32_t code_page) { code_page_ = code_page; }
    const std::string& root() const { return root_; }

    // Throws std::range_error when the name cannot be written in the site's code page (an empty
    // path would name the root).
    std::string to_remote(std::u16string_view local) override;
    // Empty when the bytes are not valid in the site's code page.
    std::u16string to_local(std::string_view remote) override;
    bool to_local_into(std::string_view remote, std::u16string& out) override;
    bool to_remote_into(std::u16string_view local, std::string& out) override;
    // The root followed by the drive path without one leading and one trailing '/'; "/" and ""
    // give the root itself.
    std::string join_root(std::string_view drive_path) override;

private:
    std::string root_ = "/";
    std::int32_t code_page_ = -1;
};

// Conversion between the driver's local wide paths and the server's remote paths, and the full
// server path of a drive path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class ipath_resolver {
public:
    virtual ~ipath_resolver() = default;
    virtual std::string to_remote(std::u16string_view local) = 0;
    virtual std::u16string to_local(std::string_view remote) = 0;
    // False when the text cannot be converted (out is then not to be used).
    virtual bool to_local_into(std::string_view remote, std::u16string& out) = 0;
    virtual bool to_remote_into(std::u16string_view local, std::string& out) = 0;
    virtual std::string join_root(std::string_view drive_path) = 0;
};

// The code page rule shared by the resolvers: -1 the ANSI code page, -2 the OEM code page, any
// other value a Windows code page number (0 is the ANSI code page too).
unsigned resolve_code_page(std::int32_t code_page);

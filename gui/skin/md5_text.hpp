#pragma once
// The MD5 digest of a byte string as 32 lowercase hexadecimal digits. Nothing in the program
// uses it yet; it is kept with the skin's helpers.

#include <QString>

#include <string_view>

class Cmd5Capi {
public:
    Cmd5Capi() = default;
    // Hashes the string's bytes; on a failed step the digest holds that step's error text.
    explicit Cmd5Capi(std::string_view text);

    const QString& GetDigest() const { return digest_; }

private:
    QString digest_;
};

/*
 * Computes an MD5 digest through OpenSSL's EVP calls, storing lowercase hex or the failing step's
 * message.
 */
#include "gui/skin/md5_text.hpp"

#include <openssl/evp.h>

#include <memory>

Cmd5Capi::Cmd5Capi(std::string_view text)
{
    // The unique_ptr frees the context on every return path.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context) {
        digest_ = QStringLiteral("Error acquiring context");
        return;
    }
    if (EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
        digest_ = QStringLiteral("Error creating hash");
        return;
    }
    if (EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1) {
        digest_ = QStringLiteral("Error hashing data");
        return;
    }
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Any digest size other than 16 bytes is treated as a failure, since exactly 16 are encoded
    // below.
    if (EVP_DigestFinal_ex(context.get(), hash, &size) != 1 || size != 16) {
        digest_ = QStringLiteral("Error getting hash param");
        return;
    }
    digest_ = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(hash), 16).toHex());
}

/*
 * Sets up the environment for update tests: a private temporary root named through an environment
 * variable, and a fresh Ed25519 key for signing lists. It also provides helpers that hash,
 * bzip2-pack, generate, write and read files. write_signed_list ties these together: it writes the
 * list text, then a signature of exactly those bytes beside it. set_configured_key stores the
 * matching public key so that checks under test accept that signature.
 */
#include "update/tests/update_fixture.hpp"

#include "platform/registry.hpp"
#include "update/update_list.hpp"

#include <bzlib.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace update::test {

namespace {

std::string to_hex(const unsigned char* bytes, std::size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < n; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

} // namespace

temp_root::temp_root()
{
    std::string pattern = (fs::temp_directory_path() / "qmswaptest.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the path of the created
    // folder.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
    fs::create_directories(path_ / "var/log");
    ::setenv("QUILLMAP_ROOT", path_.c_str(), 1);
}

// The variable is unset before the tree is removed. Removal errors go into ec, so the destructor
// does not throw.
temp_root::~temp_root()
{
    ::unsetenv("QUILLMAP_ROOT");
    std::error_code ec;
    fs::remove_all(path_, ec);
}

struct signing_key::impl {
    EVP_PKEY* key = nullptr;
};

signing_key::signing_key() : impl_(std::make_unique<impl>())
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &impl_->key) != 1)
        throw std::runtime_error("Ed25519 key generation");
    EVP_PKEY_CTX_free(ctx);
}

signing_key::~signing_key() { EVP_PKEY_free(impl_->key); }

std::string signing_key::public_hex() const
{
    std::uint8_t raw[32];
    std::size_t len = sizeof raw;
    // An Ed25519 public key is 32 bytes, so the hex is 64 characters, the length parse_public_key
    // accepts.
    EVP_PKEY_get_raw_public_key(impl_->key, raw, &len);
    return to_hex(raw, len);
}

std::vector<std::uint8_t> signing_key::sign(std::string_view message) const
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // An Ed25519 signature is 64 bytes, the only length ed25519_verify accepts.
    std::vector<std::uint8_t> signature(64);
    std::size_t len = signature.size();
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->key) != 1
        || EVP_DigestSign(ctx, signature.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size())
            != 1)
        throw std::runtime_error("Ed25519 signing");
    EVP_MD_CTX_free(ctx);
    return signature;
}

std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    return to_hex(digest, len);
}

std::string bz2_compress(std::string_view bytes)
{
    // The buffer leaves room for output larger than the input by 1% plus 600 bytes, and len
    // shrinks to the packed size. The arguments are block size 9, no verbose output and the
    // default work factor.
    std::string out(bytes.size() + bytes.size() / 100 + 600, '\0');
    unsigned int len = static_cast<unsigned int>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(bytes.data()),
                                 static_cast<unsigned int>(bytes.size()), 9, 0, 0)
        != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(len);
    return out;
}

std::string sample_bytes(std::size_t n, unsigned seed)
{
    std::string out;
    out.reserve(n);
    // Each seed starts the generator at a different state. The lines repeat their words, so the
    // text packs well.
    std::uint32_t x = seed * 2654435761u + 1;
    while (out.size() < n) {
        x = x * 1664525u + 1013904223u;
        out += "line " + std::to_string(x % 1000) + " of seed " + std::to_string(seed) + "\n";
    }
    out.resize(n);
    return out;
}

void write_file(const fs::path& path, std::string_view bytes, mode_t mode)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ::chmod(path.c_str(), mode);
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_signed_list(const fs::path& update_folder, const std::map<std::string, std::string>& installed,
                       const signing_key& key, std::string_view extra)
{
    std::ostringstream ini;
    // Lines end in CRLF. [FILES] numbers the names from 1, followed by one section per name with a
    // fixed VERSION, the SHA256 of its bytes and its SIZE.
    ini << "[FILES]\r\n";
    unsigned i = 1;
    for (const auto& [name, bytes] : installed) ini << i++ << "=" << name << "\r\n";
    for (const auto& [name, bytes] : installed)
        ini << "[" << name << "]\r\nVERSION=1, 0, 0, 2\r\nSHA256=" << sha256_hex(bytes) << "\r\nSIZE=" << bytes.size()
            << "\r\n";
    ini << extra;
    const std::string text = ini.str();
    write_file(update_folder / std::string(update_list_name), text);
    // The signature covers the exact text written, including extra, so any later change to the
    // file makes verification fail.
    auto signature = key.sign(text);
    write_file(update_folder / std::string(update_signature_name),
               std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
}

void set_configured_key(std::string_view hex)
{
    auto key = platform::registry_key::create(platform::registry_hive::local_machine, settings_key);
    ASSERT_TRUE(key);
    // The hex is widened char by char to UTF-16, which keeps its value because hex digits are
    // ASCII.
    ASSERT_TRUE(key->set_string(public_key_value, std::u16string(hex.begin(), hex.end())));
}

bool wait_for_file(const fs::path& path)
{
    // 500 polls 10 ms apart give the five-second limit.
    for (int i = 0; i < 500; ++i) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace update::test

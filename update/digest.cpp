/*
 * Wraps OpenSSL's EVP interface for streaming SHA-256 hashing and one-shot Ed25519 verification,
 * and turns fixed-length hex text into byte arrays. A sha256 object owns one digest context, which
 * its constructor initialises. Callers feed bytes through update and read the result with finish.
 * Parsing and verification are free functions that keep no state.
 */
#include "update/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace update {
namespace {

// These deleters let unique_ptr release OpenSSL objects on every return path, including the early
// returns in ed25519_verify.
struct md_ctx_free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct pkey_free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

template<std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_hex(std::string_view hex)
{
    // Each byte takes exactly two digits, so for N = 32 only a 64-character string is accepted.
    if (hex.size() != 2 * N) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::array<std::uint8_t, N> out {};
    for (std::size_t i = 0; i < N; ++i) {
        int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The high digit comes first: "a5" gives 0xA5.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

} // namespace

struct sha256::state {
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx { EVP_MD_CTX_new() };
};

sha256::sha256() : state_(std::make_unique<state>())
{
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
}

sha256::~sha256() = default;

void sha256::update(std::span<const std::uint8_t> bytes)
{
    // An empty span adds nothing to the hash, so OpenSSL is not called for it.
    if (!bytes.empty()) EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size());
}

sha256_digest sha256::finish()
{
    sha256_digest out {};
    unsigned int n = 0;
    EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &n);
    return out;
}

std::optional<sha256_digest> parse_sha256(std::string_view hex) { return parse_hex<32>(hex); }

std::optional<std::array<std::uint8_t, 32>> parse_public_key(std::string_view hex) { return parse_hex<32>(hex); }

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature)
{
    // Ed25519 signatures are always 64 bytes, so any other length is rejected before any OpenSSL
    // object is made.
    if (signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, pkey_free> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return false;
    // Ed25519 takes no separate digest, so the digest type is null and the whole message goes to
    // the one-shot EVP_DigestVerify.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

} // namespace update

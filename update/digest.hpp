#pragma once
// SHA-256 of the bytes an update installs, and the Ed25519 check of the signed update list.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace update {

using sha256_digest = std::array<std::uint8_t, 32>;

class sha256 {
public:
    sha256();
    ~sha256();
    sha256(const sha256&) = delete;
    sha256& operator=(const sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    sha256_digest finish();

private:
    struct state;
    std::unique_ptr<state> state_;
};

// 64 hexadecimal digits (either case) to a digest; nullopt for anything else.
std::optional<sha256_digest> parse_sha256(std::string_view hex);
std::optional<std::array<std::uint8_t, 32>> parse_public_key(std::string_view hex);

// True when `signature` (64 bytes) is the Ed25519 signature of `message` under `public_key`.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

} // namespace update

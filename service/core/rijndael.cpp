/*
 * Wraps OpenSSL's AES ciphers as a block cipher object in ECB, CBC or one-bit CFB mode. init
 * validates mode, direction and key size and builds an EVP context with OpenSSL's padding off, and
 * a failed init leaves the object refusing all work. blockEncrypt and blockDecrypt take whole
 * blocks only and return the bits done; padEncrypt and padDecrypt add and strip padding themselves
 * and return bytes. Each call restarts from the stored vector, so successive calls do not chain
 * into one another.
 */
#include "service/core/rijndael.hpp"

#include <algorithm>
#include <climits>
#include <openssl/evp.h>
#include <vector>

namespace {

const EVP_CIPHER* cipher_of(int mode, int key_kind)
{
    // Rows are chosen by mode and columns by key kind 0, 1 or 2, for 128-, 192- and 256-bit keys.
    static const EVP_CIPHER* (*const table[3][3])() = {
        {EVP_aes_128_ecb, EVP_aes_192_ecb, EVP_aes_256_ecb},
        {EVP_aes_128_cbc, EVP_aes_192_cbc, EVP_aes_256_cbc},
        {EVP_aes_128_cfb1, EVP_aes_192_cfb1, EVP_aes_256_cfb1},
    };
    return table[mode][key_kind]();
}

// The whole blocks among the first `bits` of the input, or 0 when the buffers cannot hold them.
std::size_t whole_block_bytes(std::span<const uint8_t> input, int bits, std::span<uint8_t> output)
{
    if (input.data() == nullptr || bits <= 0)
        return 0;
    // Bits round down to bytes, then to whole blocks: with 16-byte blocks, 300 bits gives 37 bytes
    // and then 32.
    std::size_t bytes = static_cast<std::size_t>(bits) / 8 / Rijndael::block_bytes * Rijndael::block_bytes;
    if (bytes > input.size() || bytes > output.size())
        return 0;
    return bytes;
}

} // namespace

void Rijndael::context_deleter::operator()(evp_cipher_ctx_st* ctx) const
{
    EVP_CIPHER_CTX_free(ctx);
}

Rijndael::Rijndael() = default;
Rijndael::~Rijndael() = default;

int Rijndael::init(int mode, int direction, std::span<const uint8_t> key, int key_kind, const vector_bytes* vector)
{
    // Marked unusable first, so any early return below leaves check refusing the object.
    state_ = 1;
    if (mode != ecb && mode != cbc && mode != cfb1)
        return bad_mode;
    if (direction != encrypt && direction != decrypt)
        return bad_direction;
    if (key_kind < 0 || key_kind > 2)
        return bad_key_length;
    // Key kind 0, 1 or 2 needs at least 16, 24 or 32 bytes and gets 10, 12 or 14 rounds; a longer
    // key has only its first bytes used.
    const std::size_t key_bytes = 16 + 8 * static_cast<std::size_t>(key_kind);
    if (key.data() == nullptr || key.size() < key_bytes)
        return bad_key;
    mode_ = mode;
    direction_ = direction;
    rounds_ = 10 + 2 * key_kind;
    if (vector != nullptr)
        vector_ = *vector;
    else
        vector_.fill(0);
    keys_.reset(EVP_CIPHER_CTX_new());
    // One-bit feedback enciphers the vector both ways; ECB and CBC decryption needs the inverse schedule.
    if (!keys_
        || EVP_CipherInit_ex(keys_.get(), cipher_of(mode, key_kind), nullptr, key.data(), vector_.data(),
                             direction == encrypt ? 1 : 0)
               != 1) {
        keys_.reset();
        return bad_key;
    }
    // With padding off, one update returns exactly its input length, which run checks.
    EVP_CIPHER_CTX_set_padding(keys_.get(), 0);
    state_ = 0;
    return 0;
}

int Rijndael::check(int wanted_direction) const
{
    if (state_ != 0)
        return not_initialised;
    if (direction_ != wanted_direction)
        return wrong_direction;
    return 0;
}

bool Rijndael::run(std::span<const uint8_t> input, std::span<uint8_t> output, bool encrypting)
{
    // Each call is one chain from the object's vector; the feedback mode also learns which way it runs.
    if (EVP_CipherInit_ex(keys_.get(), nullptr, nullptr, nullptr, vector_.data(), encrypting ? 1 : 0) != 1)
        return false;
    int n = 0;
    return input.size() <= INT_MAX
        && EVP_CipherUpdate(keys_.get(), output.data(), &n, input.data(), static_cast<int>(input.size())) == 1
        && static_cast<std::size_t>(n) == input.size();
}

int Rijndael::blockEncrypt(std::span<const uint8_t> input, int bits, std::span<uint8_t> output)
{
    if (int bad = check(encrypt))
        return bad;
    std::size_t bytes = whole_block_bytes(input, bits, output);
    if (bytes == 0 || !run(input.first(bytes), output, true))
        return 0;
    return static_cast<int>(bytes * 8);
}

int Rijndael::blockDecrypt(std::span<const uint8_t> input, int bits, std::span<uint8_t> output)
{
    if (state_ != 0)
        return not_initialised;
    // A CFB1 object may decrypt whichever direction init was given; run sets the direction on each
    // call.
    if (mode_ != cfb1 && direction_ != decrypt)
        return wrong_direction;
    std::size_t bytes = whole_block_bytes(input, bits, output);
    if (bytes == 0 || !run(input.first(bytes), output, false))
        return 0;
    return static_cast<int>(bytes * 8);
}

int Rijndael::padEncrypt(std::span<const uint8_t> input, std::span<uint8_t> output)
{
    if (int bad = check(encrypt))
        return bad;
    if (mode_ == cfb1)
        return bad_mode;
    if (input.data() == nullptr || input.empty())
        return 0;
    // A whole block of padding is added when the input already fills whole blocks: with 16-byte
    // blocks, 20 bytes get 12 bytes of value 12, and 32 bytes get 16.
    const std::size_t pad = block_bytes - input.size() % block_bytes;
    std::vector<uint8_t> padded(input.begin(), input.end());
    padded.resize(input.size() + pad, static_cast<uint8_t>(pad));
    if (padded.size() > output.size() || padded.size() > INT_MAX || !run(padded, output, true))
        return 0;
    return static_cast<int>(padded.size());
}

int Rijndael::padDecrypt(std::span<const uint8_t> input, std::span<uint8_t> output)
{
    if (int bad = check(decrypt))
        return bad;
    if (mode_ == cfb1)
        return bad_mode;
    if (input.data() == nullptr || input.empty())
        return 0;
    if (input.size() % block_bytes != 0 || input.size() > INT_MAX)
        return corrupted_data;
    std::vector<uint8_t> plain(input.size());
    if (!run(input, plain, false))
        return 0;
    const uint8_t pad = plain.back();
    // The last byte must lie between 1 and a block and match every byte it covers, or the data
    // count as corrupted.
    if (pad == 0 || pad > block_bytes
        || !std::all_of(plain.end() - pad, plain.end(), [pad](uint8_t b) { return b == pad; }))
        return corrupted_data;
    const std::size_t length = plain.size() - pad;
    // An output too small for the plain text returns 0, not an error code.
    if (length > output.size())
        return 0;
    std::copy_n(plain.begin(), length, output.begin());
    return static_cast<int>(length);
}

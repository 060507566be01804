#pragma once
// The block cipher of the AutoMount records: AES (FIPS-197) in ECB, CBC or one-bit cipher feedback,
// with an object per key and direction. The rounds run in OpenSSL; the object keeps the expanded key
// in an OpenSSL cipher context set up once by `init`.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

struct evp_cipher_ctx_st;

class Rijndael {
public:
    enum mode_kind : int32_t { ecb = 0, cbc = 1, cfb1 = 2 };
    enum direction_kind : int32_t { encrypt = 0, decrypt = 1 };

    static constexpr int bad_mode = -1;
    static constexpr int bad_direction = -2;
    static constexpr int bad_key_length = -3;
    static constexpr int bad_key = -4;
    static constexpr int not_initialised = -5;
    static constexpr int wrong_direction = -6;
    static constexpr int corrupted_data = -7;

    static constexpr std::size_t block_bytes = 16;

    Rijndael();
    ~Rijndael();
    Rijndael(const Rijndael&) = delete;
    Rijndael& operator=(const Rijndael&) = delete;

    using vector_bytes = std::array<uint8_t, 16>;

    // key_kind 0, 1, 2 take the first 16, 24 or 32 bytes of `key`; a key shorter than that is no
    // key (-4). No vector means sixteen zero bytes. 0 on success, else -1 to -4.
    int init(int mode, int direction, std::span<const uint8_t> key, int key_kind, const vector_bytes* vector = nullptr);

    // Whole blocks of the first `bits` of the input; a remainder is ignored. Answers the bits
    // processed, 0 for no input or a non-positive length or an output too short for the blocks,
    // or -5/-6. Every call starts its chain from the object's vector.
    int blockEncrypt(std::span<const uint8_t> input, int bits, std::span<uint8_t> output);
    // The reverse; one-bit feedback deciphers with the encrypting key schedule, so it runs on an
    // object of either direction.
    int blockDecrypt(std::span<const uint8_t> input, int bits, std::span<uint8_t> output);

    // ECB or CBC with a pad of n bytes of value n up to the next whole block (a full block when the
    // input ends on one). Answers the bytes written, 0 for no input or a short output, or -1/-5/-6.
    int padEncrypt(std::span<const uint8_t> input, std::span<uint8_t> output);
    // Answers the bytes of plain text, -7 for a length that is not whole blocks or a bad pad,
    // or -1/-5/-6.
    int padDecrypt(std::span<const uint8_t> input, std::span<uint8_t> output);

    int rounds() const { return rounds_; }

private:
    struct context_deleter {
        void operator()(evp_cipher_ctx_st* ctx) const;
    };

    int check(int wanted_direction) const;
    bool run(std::span<const uint8_t> input, std::span<uint8_t> output, bool encrypting);

    int32_t state_ = 1;
    int32_t mode_ = ecb;
    int32_t direction_ = encrypt;
    std::array<uint8_t, block_bytes> vector_ {};
    int32_t rounds_ = 0;
    // The expanded round keys: the inverse schedule for an ECB or CBC decrypting object.
    std::unique_ptr<evp_cipher_ctx_st, context_deleter> keys_;
};

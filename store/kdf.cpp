// The low-level SHA-256 calls are deprecated in OpenSSL 3, but no EVP call
// exposes the bare compression, and the per-call overhead of EVP digests is
// more than the compression itself.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "store/kdf.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tivax::store {
namespace {

constexpr std::size_t block_size = SHA256_CBLOCK;
constexpr std::size_t digest_size = SHA256_DIGEST_LENGTH;

// Wipes a local buffer on every way out of the function.
class Wipe {
public:
    Wipe(void* data, std::size_t size) : data_(data), size_(size) {}
    Wipe(const Wipe&) = delete;
    Wipe& operator=(const Wipe&) = delete;
    ~Wipe() { OPENSSL_cleanse(data_, size_); }

private:
    void* data_;
    std::size_t size_;
};

void store_digest(const SHA256_CTX& state, unsigned char* out) {
    for (std::size_t i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<unsigned char>(state.h[i] >> 24);
        out[4 * i + 1] = static_cast<unsigned char>(state.h[i] >> 16);
        out[4 * i + 2] = static_cast<unsigned char>(state.h[i] >> 8);
        out[4 * i + 3] = static_cast<unsigned char>(state.h[i]);
    }
}

// One compression of `message` starting from `from`'s chaining value.
void compress(SHA256_CTX& work, const SHA256_CTX& from, unsigned char* message) {
    std::memcpy(work.h, from.h, sizeof work.h);
    SHA256_Transform(&work, message);
    store_digest(work, message);
}

}  // namespace

void pbkdf2_hmac_sha256(std::span<const unsigned char> password, std::span<const unsigned char> salt,
                        std::uint32_t iterations, std::span<unsigned char> out) {
    if (iterations == 0) throw std::invalid_argument("PBKDF2 needs at least one iteration");

    unsigned char pad[block_size] = {};
    SHA256_CTX inner, outer, work;
    // Every later HMAC input is one 32-byte digest after the 64-byte pad, so a
    // single padded message block serves all iterations: digest, 0x80, zeros,
    // and the bit length 96 * 8 = 0x300.
    unsigned char message[block_size] = {};
    unsigned char sum[digest_size];
    Wipe wipe_pad(pad, sizeof pad), wipe_inner(&inner, sizeof inner), wipe_outer(&outer, sizeof outer),
        wipe_work(&work, sizeof work), wipe_message(message, sizeof message), wipe_sum(sum, sizeof sum);

    if (password.size() > block_size) {
        SHA256(password.data(), password.size(), pad);
    } else if (!password.empty()) {
        std::memcpy(pad, password.data(), password.size());
    }
    for (auto& byte : pad) byte ^= 0x36;
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad, block_size);
    for (auto& byte : pad) byte ^= 0x36 ^ 0x5c;
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad, block_size);

    message[digest_size] = 0x80;
    message[block_size - 2] = 0x03;

    std::size_t done = 0;
    for (std::uint32_t index = 1; done < out.size(); ++index) {
        const unsigned char counter[4] = {static_cast<unsigned char>(index >> 24), static_cast<unsigned char>(index >> 16),
                                          static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index)};
        work = inner;
        SHA256_Update(&work, salt.data(), salt.size());
        SHA256_Update(&work, counter, sizeof counter);
        SHA256_Final(message, &work);
        compress(work, outer, message);
        std::memcpy(sum, message, digest_size);

        for (std::uint32_t round = 1; round < iterations; ++round) {
            compress(work, inner, message);
            compress(work, outer, message);
            for (std::size_t i = 0; i < digest_size; ++i) sum[i] ^= message[i];
        }

        std::size_t take = std::min(digest_size, out.size() - done);
        std::memcpy(out.data() + done, sum, take);
        done += take;
    }
}

}  // namespace tivax::store

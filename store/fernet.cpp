/*
 * Seals bytes into Fernet tokens and opens them again with OpenSSL. seal picks a random IV and the
 * current time and passes them to seal_at, which encrypts into a token sized in advance, signs
 * everything before the MAC, and base64url-encodes the result. Opening runs decode, which checks
 * the text and shape without a key, then open_decoded, which verifies the HMAC before decrypting
 * and returns the plaintext as SecretBytes. Every failure throws StoreError.
 */
#include "store/fernet.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>

#include "store/codec.hpp"
#include "store/error.hpp"

namespace tivax::store::fernet {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The unique_ptr frees the context on every exit, including the throws from the encrypt and
// decrypt chains.
CipherContext new_cipher_context() {
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) throw StoreError("The token could not be processed: out of memory for the cipher.");
    return context;
}

// The 32-byte key is split in two: bytes 0 to 15 sign and bytes 16 to 31 encrypt.
const unsigned char* signing_key(const Key& key) { return key.data(); }
const unsigned char* encryption_key(const Key& key) { return key.data() + signing_key_bytes; }

// `mac` must have room for hmac_bytes. A length other than 32 is treated as a failure, so a short
// MAC is never left in a token.
void sign(const Key& key, std::span<const unsigned char> signed_part, unsigned char* mac) {
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), signing_key(key), static_cast<int>(signing_key_bytes), signed_part.data(),
             signed_part.size(), mac, &length) == nullptr ||
        length != hmac_bytes)
        throw StoreError("The token could not be signed: HMAC-SHA256 failed.");
}

std::uint64_t seconds_now() {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // A clock set before the epoch is stored as 0, since the timestamp field is unsigned.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

std::string seal(const Key& key, std::span<const unsigned char> plaintext) {
    unsigned char iv[iv_bytes];
    // A failing random source throws instead of sealing with an uninitialised IV.
    if (RAND_bytes(iv, sizeof iv) != 1) throw StoreError("The secure random source failed to give an IV.");
    return seal_at(key, plaintext, seconds_now(), std::span<const unsigned char, iv_bytes>(iv));
}

std::string seal_at(const Key& key, std::span<const unsigned char> plaintext, std::uint64_t now,
                    std::span<const unsigned char, iv_bytes> iv) {
    // This keeps plaintext plus padding within int, the length type of the EVP calls.
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - 2 * block_bytes)
        throw StoreError("The value is too large to be stored.");
    // PKCS#7 always adds padding. 20 bytes become 32, 16 bytes become 32, and 0 bytes become 16. A
    // 20-byte value therefore gives a 25 + 32 + 32 = 89-byte token.
    std::size_t padded = (plaintext.size() / block_bytes + 1) * block_bytes;
    std::vector<unsigned char> token(header_bytes + padded + hmac_bytes);
    token[0] = version;
    // The timestamp is big-endian in bytes 1 to 8. For example, now = 0x0102 puts 0x01 in token[7]
    // and 0x02 in token[8].
    for (std::size_t i = 0; i < 8; ++i) token[1 + i] = static_cast<unsigned char>(now >> (56 - 8 * i));
    // The IV sits at offset 9, where open_decoded reads it back.
    std::copy(iv.begin(), iv.end(), token.begin() + 9);

    auto context = new_cipher_context();
    unsigned char* cipher = token.data() + header_bytes;
    int written = 0, final_written = 0;
    // The final size check makes sure the cipher filled exactly the slot reserved for it, so the
    // HMAC is computed over fully written bytes.
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, encryption_key(key), iv.data()) != 1 ||
        EVP_EncryptUpdate(context.get(), cipher, &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), cipher + written, &final_written) != 1 ||
        static_cast<std::size_t>(written + final_written) != padded)
        throw StoreError("The value could not be encrypted: AES-128-CBC failed.");

    std::size_t signed_size = header_bytes + padded;
    sign(key, std::span<const unsigned char>(token.data(), signed_size), token.data() + signed_size);
    return base64url_encode(token);
}

std::vector<unsigned char> decode(std::string_view token) {
    auto bytes = base64url_decode(token);
    if (!bytes) throw StoreError("The stored token was rejected: it is not valid base64url.");
    // An empty decode is refused here, before anything indexes or subtracts.
    if (bytes->empty() || (*bytes)[0] != version)
        throw StoreError("The stored token was rejected: wrong version (expected 0x80).");
    // This check comes before the subtraction on the next line, which would otherwise wrap.
    if (bytes->size() < header_bytes + hmac_bytes) throw StoreError("The stored token was rejected: it is too short.");
    if ((bytes->size() - header_bytes - hmac_bytes) % block_bytes != 0)
        throw StoreError("The stored token was rejected: its ciphertext is not a whole number of blocks.");
    // A 57-byte token (25 + 32, no ciphertext) passes the checks above but fails here, since at
    // least one block is required (73 bytes).
    if (bytes->size() < min_token_bytes) throw StoreError("The stored token was rejected: it is too short.");
    return std::move(*bytes);
}

SecretBytes open_decoded(const Key& key, std::span<const unsigned char> token) {
    // The shape is checked again because callers may pass bytes that did not come through decode.
    if (token.size() < min_token_bytes || token[0] != version ||
        (token.size() - header_bytes - hmac_bytes) % block_bytes != 0)
        throw StoreError("The stored token was rejected: it is malformed.");
    // The ciphertext length is later cast to int for EVP_DecryptUpdate.
    if (token.size() > static_cast<std::size_t>(INT_MAX)) throw StoreError("The stored token was rejected: it is too large.");

    std::size_t signed_size = token.size() - hmac_bytes;
    unsigned char expected[hmac_bytes];
    sign(key, token.first(signed_size), expected);
    // CRYPTO_memcmp takes the same time wherever the bytes differ. The expected MAC is wiped
    // whether or not it matched.
    bool match = CRYPTO_memcmp(expected, token.data() + signed_size, hmac_bytes) == 0;
    OPENSSL_cleanse(expected, sizeof expected);
    if (!match)
        throw StoreError(
            "The stored token was rejected: signature mismatch (the file is damaged or was written under "
            "another passphrase).");

    auto cipher = token.subspan(header_bytes, signed_size - header_bytes);
    // EVP_DecryptUpdate may write up to one block more than its input, so the buffer gets that
    // extra room.
    SecretBytes plaintext(cipher.size() + block_bytes);
    auto context = new_cipher_context();
    int written = 0, final_written = 0;
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, encryption_key(key), token.data() + 9) != 1 ||
        EVP_DecryptUpdate(context.get(), plaintext.data(), &written, cipher.data(), static_cast<int>(cipher.size())) != 1)
        throw StoreError("The stored token could not be decrypted: AES-128-CBC failed.");
    // This step can only fail after the HMAC has matched, so a padding error here means the bytes
    // were sealed wrongly, not that they were tampered with.
    if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + written, &final_written) != 1)
        throw StoreError("The stored token was rejected: bad padding.");
    // Shrinking wipes the padding bytes left in the tail of the buffer.
    plaintext.shrink(static_cast<std::size_t>(written + final_written));
    return plaintext;
}

// decode's vector is a temporary that lives until open_decoded returns.
SecretBytes open(const Key& key, std::string_view token) { return open_decoded(key, decode(token)); }

}  // namespace tivax::store::fernet

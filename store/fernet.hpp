#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/params.hpp"
#include "store/secret.hpp"

namespace tivax::store::fernet {

// Fernet tokens, version 0x80: version, big-endian seconds, IV, AES-128-CBC
// ciphertext with PKCS#7 padding, HMAC-SHA256 over all of that; as text,
// base64url with "=" padding.
using Key = SecretArray<key_bytes>;  // signing key, then encryption key

inline constexpr unsigned char version = 0x80;
inline constexpr std::size_t header_bytes = 1 + 8 + iv_bytes;
inline constexpr std::size_t block_bytes = 16;
inline constexpr std::size_t min_token_bytes = header_bytes + block_bytes + hmac_bytes;

// Seals `plaintext` with the current time and a fresh IV.
[[nodiscard]] std::string seal(const Key& key, std::span<const unsigned char> plaintext);

// The same with a given time and IV, so that tests can reproduce a token.
[[nodiscard]] std::string seal_at(const Key& key, std::span<const unsigned char> plaintext, std::uint64_t now,
                                  std::span<const unsigned char, iv_bytes> iv);

// The token's bytes once its text, version and size are checked; needs no key.
[[nodiscard]] std::vector<unsigned char> decode(std::string_view token);

// Checks the HMAC (in constant time, before decrypting), decrypts and strips
// the padding. The timestamp plays no part. Throws StoreError.
[[nodiscard]] SecretBytes open_decoded(const Key& key, std::span<const unsigned char> token);
[[nodiscard]] SecretBytes open(const Key& key, std::string_view token);

}  // namespace tivax::store::fernet

/*
 * Sizes and the iteration count shared by the key derivation, Fernet tokens and the passphrase.
 * key_bytes is the two 16-byte halves together.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace tivax::store {

inline constexpr std::size_t passphrase_bytes = 21;
inline constexpr std::size_t key_bytes = 32;  // signing half, then encryption half
inline constexpr std::size_t signing_key_bytes = 16;
inline constexpr std::size_t encryption_key_bytes = 16;
inline constexpr std::size_t salt_bytes = 16;
inline constexpr std::size_t iv_bytes = 16;
inline constexpr std::size_t hmac_bytes = 32;
inline constexpr std::uint32_t kdf_iterations = 100000;

}  // namespace tivax::store

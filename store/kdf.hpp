#pragma once

#include <cstdint>
#include <span>

namespace tivax::store {

// PBKDF2 (RFC 8018) with HMAC-SHA256, filling `out`. Gives exactly what
// PKCS5_PBKDF2_HMAC gives, at close to the cost of the bare compressions.
// Throws std::invalid_argument when `iterations` is 0.
void pbkdf2_hmac_sha256(std::span<const unsigned char> password, std::span<const unsigned char> salt,
                        std::uint32_t iterations, std::span<unsigned char> out);

}  // namespace tivax::store

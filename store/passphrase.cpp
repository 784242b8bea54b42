/*
 * Turns the build-supplied hexadecimal passphrase into secret bytes. Its length is checked at
 * compile time and its digits at run time.
 */
#include "store/passphrase.hpp"

#include <string_view>

#include "store/codec.hpp"
#include "store/error.hpp"
#include "store/params.hpp"

#ifndef TIVAX_CONFIG_PASSPHRASE_HEX
#error "TIVAX_CONFIG_PASSPHRASE_HEX must be defined by the build (CMake cache variable TIVAX_CONFIG_PASSPHRASE)"
#endif

namespace tivax::store {
namespace {
constexpr std::string_view passphrase_hex = TIVAX_CONFIG_PASSPHRASE_HEX;
static_assert(passphrase_hex.size() == 2 * passphrase_bytes, "the passphrase must be 42 hexadecimal digits");
}  // namespace

SecretBytes config_passphrase() {
    SecretBytes bytes(passphrase_bytes);
    // If decoding fails, `bytes` is destroyed, and so wiped, as the exception leaves the function.
    if (!base16_decode(passphrase_hex, bytes.span()))
        throw StoreError("The build's settings passphrase is not upper-case Base16.");
    return bytes;
}

}  // namespace tivax::store

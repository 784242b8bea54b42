#pragma once

// The layers under write_json_config and conf_read, with every input given,
// for tests and the fuzzer.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "store/fernet.hpp"
#include "store/params.hpp"
#include "store/secret.hpp"

namespace tivax::store::detail {

#ifdef _WIN32
inline constexpr std::string_view line_end = "\r\n";
#else
inline constexpr std::string_view line_end = "\n";
#endif

// Gives the passphrase only for the moment a key is derived from it.
using PassphraseSource = std::function<SecretBytes()>;

[[nodiscard]] fernet::Key derive_key(std::span<const unsigned char> passphrase, std::span<const unsigned char> salt);
[[nodiscard]] fernet::Key derive_key(const PassphraseSource& passphrase, std::span<const unsigned char> salt);

// The value as 4-space-indented, ASCII-only JSON with LF line ends. Throws
// StoreError for a value JSON cannot hold (invalid UTF-8, NaN or infinity).
[[nodiscard]] SecretText serialize(const nlohmann::ordered_json& value);

// Strict UTF-8 then JSON; throws StoreError naming which check failed.
[[nodiscard]] nlohmann::ordered_json parse_plaintext(std::span<const unsigned char> plaintext);

// The document around a token: salt and the token's text, each base64url.
[[nodiscard]] std::string layout(std::span<const unsigned char> salt, std::string_view token);

// Seals with the current time and a fresh IV.
[[nodiscard]] std::string seal_document(const nlohmann::ordered_json& value, const PassphraseSource& passphrase,
                                        std::span<const unsigned char> salt);
// The same with a given time and IV, so that tests can date a token.
[[nodiscard]] std::string seal_document_at(const nlohmann::ordered_json& value, const PassphraseSource& passphrase,
                                           std::span<const unsigned char> salt, std::uint64_t now,
                                           std::span<const unsigned char, iv_bytes> iv);

[[nodiscard]] nlohmann::ordered_json open_document(std::string_view text, const PassphraseSource& passphrase);

}  // namespace tivax::store::detail

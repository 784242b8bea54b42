#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tivax::store {

// Base64url (RFC 4648 section 5) with "=" padding.
[[nodiscard]] std::string base64url_encode(std::span<const unsigned char> bytes);

// Strict: only the URL-safe alphabet, a length that is a multiple of 4,
// exactly the padding the length calls for, and zero unused bits. Anything
// else (whitespace included) gives nothing.
[[nodiscard]] std::optional<std::vector<unsigned char>> base64url_decode(std::string_view text);

// Strict upper-case Base16 into `out`, which must be exactly half as long
// as `text`. False on any other length or character, and `out` may then be
// partly written.
[[nodiscard]] bool base16_decode(std::string_view text, std::span<unsigned char> out);

}  // namespace tivax::store

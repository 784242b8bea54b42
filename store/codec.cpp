#include "store/codec.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace tivax::store {
namespace {

constexpr int invalid = -1;

constexpr std::array<int, 256> base64url_values() {
    std::array<int, 256> table{};
    table.fill(invalid);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return table;
}
constexpr auto base64url_table = base64url_values();

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return invalid;
}

}  // namespace

std::string base64url_encode(std::span<const unsigned char> bytes) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 2))
        throw std::length_error("base64url_encode: input too large");
    // One more byte for the NUL that EVP_EncodeBlock writes after the text.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
    text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return text;
}

std::optional<std::vector<unsigned char>> base64url_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t group = 0; group < text.size(); group += 4) {
        bool last = group + 4 == text.size();
        std::size_t digits = last ? 4 - padding : 4;
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            int digit = 0;
            if (i < digits) {
                digit = base64url_table[static_cast<unsigned char>(text[group + i])];
                if (digit == invalid) return std::nullopt;
            }
            value = value << 6 | static_cast<std::uint32_t>(digit);
        }
        // Non-zero bits under the padding would make two texts decode alike.
        if (digits == 2 && (value & 0xFFFFu) != 0) return std::nullopt;
        if (digits == 3 && (value & 0xFFu) != 0) return std::nullopt;
        bytes.push_back(static_cast<unsigned char>(value >> 16));
        if (digits >= 3) bytes.push_back(static_cast<unsigned char>(value >> 8));
        if (digits == 4) bytes.push_back(static_cast<unsigned char>(value));
    }
    return bytes;
}

bool base16_decode(std::string_view text, std::span<unsigned char> out) {
    if (text.size() != 2 * out.size()) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        int high = hex_value(text[2 * i]);
        int low = hex_value(text[2 * i + 1]);
        if (high == invalid || low == invalid) return false;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

}  // namespace tivax::store

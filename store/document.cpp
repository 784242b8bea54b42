#include "store/document.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "store/codec.hpp"
#include "store/error.hpp"
#include "store/kdf.hpp"
#include "store/limits.hpp"

namespace tivax::store::detail {
namespace {

using nlohmann::ordered_json;

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::span<const unsigned char> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        unsigned char lead = bytes[i];
        std::size_t follow = 0;
        unsigned char low = 0x80, high = 0xBF;  // the second byte's range
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            follow = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            follow = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            follow = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (bytes.size() - i <= follow) return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
        for (std::size_t k = 2; k <= follow; ++k)
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
        i += follow + 1;
    }
    return true;
}

// JSON has no spelling for these; the serializer would quietly write null.
bool holds_non_finite(const ordered_json& value) {
    std::vector<const ordered_json*> pending{&value};
    while (!pending.empty()) {
        const ordered_json* item = pending.back();
        pending.pop_back();
        if (item->is_number_float() && !std::isfinite(item->get<double>())) return true;
        if (item->is_structured())
            for (const auto& child : *item) pending.push_back(&child);
    }
    return false;
}

const std::string& text_member(const ordered_json& document, const char* name) {
    auto found = document.find(name);
    if (found == document.end())
        throw StoreError(std::string("The settings file has no \"") + name + "\" member.");
    if (!found->is_string())
        throw StoreError(std::string("The settings file's \"") + name + "\" member is not a text.");
    return found->get_ref<const std::string&>();
}

std::vector<unsigned char> base64url_member(const ordered_json& document, const char* name) {
    auto bytes = base64url_decode(text_member(document, name));
    if (!bytes) throw StoreError(std::string("The settings file's \"") + name + "\" member is not valid base64url.");
    return std::move(*bytes);
}

template <typename Seal>
std::string seal_with(const ordered_json& value, const PassphraseSource& passphrase,
                      std::span<const unsigned char> salt, Seal&& seal) {
    SecretText plaintext = serialize(value);
    std::string token;
    {
        fernet::Key key = derive_key(passphrase, salt);
        token = seal(key, plaintext.bytes());
    }
    return layout(salt, token);
}

}  // namespace

fernet::Key derive_key(std::span<const unsigned char> passphrase, std::span<const unsigned char> salt) {
    fernet::Key key;
    pbkdf2_hmac_sha256(passphrase, salt, kdf_iterations, key.span());
    return key;
}

fernet::Key derive_key(const PassphraseSource& passphrase, std::span<const unsigned char> salt) {
    SecretBytes bytes = passphrase();
    return derive_key(bytes.span(), salt);
}

SecretText serialize(const ordered_json& value) {
    if (holds_non_finite(value)) throw StoreError("The value cannot be stored: it holds a number JSON cannot write (NaN or infinity).");
    try {
        return SecretText(value.dump(4, ' ', true));
    } catch (const ordered_json::exception&) {
        // The library's message quotes the offending bytes, so it stays here.
        throw StoreError("The value cannot be stored: it holds text that is not valid UTF-8.");
    }
}

ordered_json parse_plaintext(std::span<const unsigned char> plaintext) {
    if (!is_utf8(plaintext)) throw StoreError("The stored value is not UTF-8 text.");
    return parse_limited(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()),
                         max_value_depth, "The stored value");
}

std::string layout(std::span<const unsigned char> salt, std::string_view token) {
    std::string text = "{";
    text += line_end;
    text += "    \"salt\": \"" + base64url_encode(salt) + "\",";
    text += line_end;
    text += "    \"cypher\": \"" +
            base64url_encode(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(token.data()), token.size())) +
            "\"";
    text += line_end;
    text += "}";
    return text;
}

std::string seal_document(const ordered_json& value, const PassphraseSource& passphrase,
                          std::span<const unsigned char> salt) {
    return seal_with(value, passphrase, salt,
                     [](const fernet::Key& key, std::span<const unsigned char> plaintext) { return fernet::seal(key, plaintext); });
}

std::string seal_document_at(const ordered_json& value, const PassphraseSource& passphrase,
                             std::span<const unsigned char> salt, std::uint64_t now,
                             std::span<const unsigned char, iv_bytes> iv) {
    return seal_with(value, passphrase, salt, [&](const fernet::Key& key, std::span<const unsigned char> plaintext) {
        return fernet::seal_at(key, plaintext, now, iv);
    });
}

ordered_json open_document(std::string_view text, const PassphraseSource& passphrase) {
    auto document = parse_limited(text, max_value_depth, "The settings file");
    if (!document.is_object()) throw StoreError("The settings file is not a JSON object.");
    auto salt = base64url_member(document, "salt");
    auto token_text = base64url_member(document, "cypher");
    // Everything that needs no key is checked before the costly derivation.
    auto token = fernet::decode(std::string_view(reinterpret_cast<const char*>(token_text.data()), token_text.size()));
    fernet::Key key = derive_key(passphrase, salt);
    SecretBytes plaintext = fernet::open_decoded(key, token);
    return parse_plaintext(plaintext.span());
}

}  // namespace tivax::store::detail

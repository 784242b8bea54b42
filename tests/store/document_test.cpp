/*
 * Tests the layer under the config file. serialize turns a JSON value into indented ASCII
 * plaintext, parse_plaintext checks UTF-8 and then JSON, and layout writes the salt-and-cypher
 * text. seal_document_at and open_document seal and open a document at a given time and IV, so
 * results repeat from run to run. Sealed builds one document on first use and derives altered
 * copies of its token or plaintext from it. Every refusal is checked both for its reason and for
 * never quoting the passphrase or the secret value.
 */
#include "store/document.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "store/codec.hpp"
#include "store/error.hpp"
#include "test_support.hpp"

namespace tivax::store::detail {
namespace {

using nlohmann::ordered_json;
using testing::bytes_of;
using testing::contains;
using testing::store_error_of;

// Both texts are searched for in every error message and must never appear there.
constexpr std::string_view test_passphrase = "one test passphrase!!";
constexpr std::string_view secret_value = "s3cr3t-token-value";

// Returns a source that copies the text into new SecretBytes on each call. The lambda holds only a
// string_view, so the text must outlive it, as these constexpr literals do.
PassphraseSource passphrase(std::string_view text) {
    return [text] {
        SecretBytes bytes(text.size());
        std::copy(text.begin(), text.end(), bytes.data());
        return bytes;
    };
}

// Bytes 0xF0, 0xF1 and so on, fixed so that sealing gives the same token every time.
std::array<unsigned char, iv_bytes> fixed_iv() {
    std::array<unsigned char, iv_bytes> iv{};
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<unsigned char>(0xF0 + i);
    return iv;
}

// Keys stay in insertion order (zeta before alpha). A character past U+FFFF becomes a surrogate
// pair of escapes, and empty containers stay on one line.
TEST(Plaintext, IsIndentedAsciiJsonInInsertionOrder) {
    ordered_json value = ordered_json::object();
    value["zeta"] = 1;
    value["alpha"] = {{"list", {true, nullptr, 2.5, "\xC3\xA9\xF0\x9F\x98\x80"}},
                      {"none", ordered_json::object()},
                      {"nothing", ordered_json::array()}};
    EXPECT_EQ(serialize(value).str(),
              "{\n"
              "    \"zeta\": 1,\n"
              "    \"alpha\": {\n"
              "        \"list\": [\n"
              "            true,\n"
              "            null,\n"
              "            2.5,\n"
              "            \"\\u00e9\\ud83d\\ude00\"\n"
              "        ],\n"
              "        \"none\": {},\n"
              "        \"nothing\": []\n"
              "    }\n"
              "}");
}

TEST(Plaintext, ValuesWithoutInnerStructureAreOneLine) {
    const std::pair<ordered_json, std::string> cases[] = {
        {nullptr, "null"},
        {false, "false"},
        {-7, "-7"},
        {0.1, "0.1"},
        {"\xC3\xA9", "\"\\u00e9\""},
        {ordered_json::object(), "{}"},
        {ordered_json::array(), "[]"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(serialize(value).str(), text);
}

// Invalid UTF-8, both a stray \xFF and a cut-off \xC3, as well as NaN and infinity, cannot be
// JSON. The error must not echo the value, which carries the secret text.
TEST(Plaintext, ValuesJsonCannotHoldAreRefusedWithoutQuotingThem) {
    const ordered_json cases[] = {
        std::string(secret_value) + "\xFF",
        {{"k", {1, std::string(secret_value) + "\xC3"}}},
        std::numeric_limits<double>::quiet_NaN(),
        {{"k", {std::numeric_limits<double>::infinity()}}},
    };
    for (const auto& value : cases) {
        std::string message = store_error_of([&] { (void)serialize(value); });
        EXPECT_TRUE(contains(message, "cannot be stored"));
        EXPECT_FALSE(contains(message, secret_value));
    }
}

// UTF-8 is checked before JSON, so bad bytes inside a string are reported as "not UTF-8" even
// though the JSON around them is complete.
TEST(Plaintext, ParsingChecksUtf8ThenJson) {
    struct Case {
        std::string_view bytes;
        const char* failure;  // nullptr: parses
    };
    const Case cases[] = {
        {"\"\xC3\xA9\"", nullptr},              // raw UTF-8 is fine as well as escapes
        {"\"\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"", nullptr},  // U+FFFF and U+10FFFF
        {"\"\xFF\"", "not UTF-8"},
        {"\"\x80\"", "not UTF-8"},              // a lone continuation byte
        {"\"\xC0\xAF\"", "not UTF-8"},          // overlong '/'
        {"\"\xE0\x80\xAF\"", "not UTF-8"},      // overlong '/'
        {"\"\xED\xA0\x80\"", "not UTF-8"},      // a surrogate
        {"\"\xF4\x90\x80\x80\"", "not UTF-8"},  // past U+10FFFF
        {"\"\xE2\x82", "not UTF-8"},            // cut short
        {"", "not JSON"},
        {"{", "not JSON"},
        {"1 2", "not JSON"},
        {"nul", "not JSON"},
        {secret_value, "not JSON"},
    };
    for (const auto& c : cases) {
        if (c.failure == nullptr) {
            EXPECT_NO_THROW((void)parse_plaintext(bytes_of(c.bytes))) << c.bytes;
            continue;
        }
        std::string message = store_error_of([&] { (void)parse_plaintext(bytes_of(c.bytes)); });
        EXPECT_TRUE(contains(message, c.failure)) << c.bytes;
        EXPECT_FALSE(contains(message, secret_value));
    }
}

TEST(Document, LayoutIsTwoMembersSaltFirstWithoutFinalLineEnd) {
    // FB FF 00 encodes to "-_8A". The token text "gAAA" is base64url-encoded again by layout into
    // "Z0FBQQ==".
    const unsigned char salt[] = {0xFB, 0xFF, 0x00};
    std::string expected = "{";
    expected.append(line_end).append("    \"salt\": \"-_8A\",").append(line_end);
    expected.append("    \"cypher\": \"Z0FBQQ==\"").append(line_end).append("}");
    EXPECT_EQ(layout(salt, "gAAA"), expected);
}

// One sealed document, its parts, and its key, shared by the reading tests.
struct Sealed {
    static constexpr std::uint64_t written = 978307200;  // 2001-01-01, years ago
    // salt_bytes bytes of 0x5A.
    std::vector<unsigned char> salt = std::vector<unsigned char>(salt_bytes, 0x5A);
    // The key is derived here as well, so with_plaintext can seal variants under the same key.
    fernet::Key key = derive_key(bytes_of(test_passphrase), salt);
    std::string text = seal_document_at(std::string(secret_value), passphrase(test_passphrase), salt, written, fixed_iv());
    std::string salt_text = base64url_encode(salt);
    // The cypher member as stored; token is that member decoded once.
    std::string cypher = ordered_json::parse(text)["cypher"];
    std::string token = testing::text_of(*base64url_decode(cypher));

    // A function-local static is built on first use only, so the key derivation runs once for all
    // tests.
    static const Sealed& get() {
        static const Sealed sealed;
        return sealed;
    }
    // Wraps raw token bytes in a document under the same salt: encoded once here and once more by
    // layout.
    std::string with_token(std::span<const unsigned char> raw) const { return layout(salt, base64url_encode(raw)); }
    // Seals any plaintext under the same key, time and IV, including bytes that serialize would
    // refuse.
    std::string with_plaintext(std::string_view plaintext) const {
        return layout(salt, fernet::seal_at(key, bytes_of(plaintext), written, fixed_iv()));
    }
};

TEST(Document, OpensAnOldTokenToTheSealedValue) {
    const auto& sealed = Sealed::get();
    EXPECT_EQ(open_document(sealed.text, passphrase(test_passphrase)), ordered_json(std::string(secret_value)));
}

TEST(Document, OpensAnySaltLengthAndAnyTimestamp) {
    struct Case {
        std::size_t salt_length;
        std::uint64_t now;
    };
    // Salt lengths 0, 1 and 40 with times 0, the maximum and 1 all open, so neither the salt's
    // length nor the token's age is checked on opening.
    for (const auto& c : {Case{0, 0}, Case{1, std::numeric_limits<std::uint64_t>::max()}, Case{40, 1}}) {
        std::vector<unsigned char> salt(c.salt_length, 0x33);
        ordered_json value = {{"salt", c.salt_length}};
        std::string text = seal_document_at(value, passphrase(test_passphrase), salt, c.now, fixed_iv());
        EXPECT_EQ(open_document(text, passphrase(test_passphrase)), value) << c.salt_length;
    }
}

TEST(Document, AnotherPassphraseIsASignatureMismatch) {
    std::string message = store_error_of(
        [&] { (void)open_document(Sealed::get().text, passphrase("another passphrase!!!")); });
    EXPECT_TRUE(contains(message, "signature mismatch"));
    // The message gives the mismatch and also names another passphrase as a cause.
    EXPECT_TRUE(contains(message, "another passphrase"));
}

TEST(Document, EachFaultIsRefusedForItsReasonWithoutSecrets) {
    const auto& s = Sealed::get();
    auto raw = fernet::decode(s.token);
    auto wrong_version = raw;
    // 0x81 replaces the version byte at the front of the token.
    wrong_version[0] = 0x81;
    auto wrong_mac = raw;
    // Flipping the low bit of the last byte breaks the signature but leaves the length intact.
    wrong_mac.back() ^= 0x01;
    auto doc = [](const std::string& members) { return "{" + members + "}"; };
    auto salt = "\"salt\": \"" + s.salt_text + "\"";
    auto cypher = "\"cypher\": \"" + s.cypher + "\"";

    // The cases move from the outside in: JSON, object, members, member types, base64url, the
    // token, the signature and the plaintext. A salt of 0x5B bytes derives another key, so an
    // intact token fails its signature.
    const std::pair<std::string, std::string> cases[] = {
        {"", "not JSON"},
        {"{", "not JSON"},
        {s.text + "x", "not JSON"},
        {"[]", "not a JSON object"},
        {"\"text\"", "not a JSON object"},
        {doc(cypher), "no \"salt\" member"},
        {doc(salt), "no \"cypher\" member"},
        {doc("\"salt\": 5, " + cypher), "\"salt\" member is not a text"},
        {doc(salt + ", \"cypher\": null"), "\"cypher\" member is not a text"},
        {doc("\"salt\": \"" + s.salt_text.substr(0, 22) + "\", " + cypher), "\"salt\" member is not valid base64url"},
        {doc("\"salt\": \"" + s.salt_text + "\\n\", " + cypher), "\"salt\" member is not valid base64url"},
        {doc(salt + ", \"cypher\": \"" + s.cypher + "=\""), "\"cypher\" member is not valid base64url"},
        {doc(salt + ", \"cypher\": \"+" + s.cypher.substr(1) + "\""), "\"cypher\" member is not valid base64url"},
        {doc(salt + ", \"cypher\": \"" + s.token + "\""), "token was rejected: it is not valid base64url"},  // encoded once
        {s.with_token(wrong_version), "wrong version"},
        {s.with_token(std::span(raw).first(fernet::min_token_bytes - 16)), "too short"},
        {s.with_token(wrong_mac), "signature mismatch"},
        {doc("\"salt\": \"" + base64url_encode(std::vector<unsigned char>(salt_bytes, 0x5B)) + "\", " + cypher),
         "signature mismatch"},
        {s.with_plaintext("\"\xFF\""), "not UTF-8"},
        {s.with_plaintext(secret_value), "stored value is not JSON"},
    };
    // Each message must contain its reason and neither the passphrase nor the secret value.
    for (const auto& [text, reason] : cases) {
        // Captured by name: clang before 16 cannot capture a structured binding.
        std::string message =
            store_error_of([&document = text] { (void)open_document(document, passphrase(test_passphrase)); });
        EXPECT_TRUE(contains(message, reason)) << text;
        EXPECT_FALSE(contains(message, test_passphrase));
        EXPECT_FALSE(contains(message, secret_value));
    }
}

}  // namespace
}  // namespace tivax::store::detail

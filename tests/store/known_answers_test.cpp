// Known answers for the settings file: complete config.json
// files made once by an independent implementation (known_answers/, see its
// README), with a fixed passphrase, salt, IV and time. Nothing here derives an
// expectation from the store's own constants, so a change of the format on
// both the write and the read side fails here.
//
// Portable on purpose: no POSIX calls and no files read at run time; the
// fixtures are compiled in (embed.cmake), so the same test runs on Linux,
// macOS and Windows.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "known_answer_files.hpp"
#include "store/codec.hpp"
#include "store/document.hpp"
#include "store/fernet.hpp"
#include "test_support.hpp"

namespace tivax::store::detail {
namespace {

using nlohmann::ordered_json;

// The cases the fixtures must hold, named here so that losing one fails.
constexpr const char* case_names[] = {"null", "text", "nested", "old"};

// Written out, not taken from store/params.hpp.
constexpr int expected_iterations = 100000;
constexpr int expected_key_bytes = 32;

// What this system's writer must reproduce: CR LF on Windows, LF elsewhere.
#ifdef _WIN32
constexpr const char* this_systems_variant = "crlf";
#else
constexpr const char* this_systems_variant = "lf";
#endif

std::string embedded(std::string_view name) {
    for (const auto& file : known_answers::files)
        if (file.name == name) return {reinterpret_cast<const char*>(file.data), file.size};
    throw std::runtime_error("no embedded fixture named " + std::string(name));
}

// Decoded here, independently of the store's own codecs.
std::vector<unsigned char> from_hex(std::string_view text) {
    auto digit = [&](char c) -> unsigned {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        throw std::runtime_error("not hexadecimal: " + std::string(text));
    };
    if (text.size() % 2 != 0) throw std::runtime_error("odd hexadecimal length: " + std::string(text));
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(digit(text[i]) * 16 + digit(text[i + 1])));
    return bytes;
}

const ordered_json& manifest() {
    static const ordered_json parsed = ordered_json::parse(embedded("manifest.json"));
    return parsed;
}

std::vector<unsigned char> passphrase_bytes_of_fixtures() {
    auto bytes = from_hex(manifest().at("passphrase_hex").get<std::string>());
    std::string text = manifest().at("passphrase").get<std::string>();
    if (bytes != std::vector<unsigned char>(text.begin(), text.end()))
        throw std::runtime_error("the manifest's passphrase and its hexadecimal form differ");
    return bytes;
}

PassphraseSource fixture_passphrase() {
    return [] {
        auto bytes = passphrase_bytes_of_fixtures();
        SecretBytes secret(bytes.size());
        std::copy(bytes.begin(), bytes.end(), secret.data());
        return secret;
    };
}

struct Case {
    std::string name;
    std::vector<unsigned char> salt;
    std::array<unsigned char, 16> iv{};
    std::uint64_t time = 0;
    std::string key_hex;
    ordered_json value;
    std::string lf;
    std::string crlf;

    const std::string& variant(std::string_view which) const { return which == "crlf" ? crlf : lf; }
};

Case load_case(std::string_view name) {
    for (const auto& entry : manifest().at("cases")) {
        if (entry.at("name").get<std::string>() != name) continue;
        Case found;
        found.name = std::string(name);
        found.salt = from_hex(entry.at("salt").get<std::string>());
        auto iv = from_hex(entry.at("iv").get<std::string>());
        if (iv.size() != found.iv.size()) throw std::runtime_error("the manifest's IV is not 16 bytes");
        std::copy(iv.begin(), iv.end(), found.iv.begin());
        found.time = entry.at("time").get<std::uint64_t>();
        found.key_hex = entry.at("key").get<std::string>();
        found.value = ordered_json::parse(embedded(entry.at("value").get<std::string>()));
        found.lf = embedded(entry.at("lf").get<std::string>());
        found.crlf = embedded(entry.at("crlf").get<std::string>());
        return found;
    }
    throw std::runtime_error("the manifest has no case " + std::string(name));
}

std::string pkcs5_pbkdf2_hmac(std::span<const unsigned char> password, std::span<const unsigned char> salt) {
    std::array<unsigned char, expected_key_bytes> out{};
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), expected_iterations, EVP_sha256(), expected_key_bytes,
                          out.data()) != 1)
        throw std::runtime_error("PKCS5_PBKDF2_HMAC failed");
    return testing::hex_of(out);
}

// A readable account of where two documents part, for a byte-exact check.
std::string first_difference(const std::string& ours, const std::string& fixture) {
    auto [a, b] = std::mismatch(ours.begin(), ours.end(), fixture.begin(), fixture.end());
    std::size_t at = static_cast<std::size_t>(a - ours.begin());
    auto around = [&](const std::string& text) {
        std::size_t from = at < 20 ? 0 : at - 20;
        return ordered_json(text.substr(from, 40)).dump();
    };
    return "first difference at byte " + std::to_string(at) + " (ours " + std::to_string(ours.size()) + " bytes, fixture " +
           std::to_string(fixture.size()) + "): ours " + around(ours) + ", fixture " + around(fixture);
}

TEST(KnownAnswerFixtures, HoldExactlyTheNamedCasesUnderA21BytePassphrase) {
    std::vector<std::string> names;
    for (const auto& entry : manifest().at("cases")) names.push_back(entry.at("name").get<std::string>());
    EXPECT_EQ(names, std::vector<std::string>(std::begin(case_names), std::end(case_names)));
    EXPECT_EQ(passphrase_bytes_of_fixtures().size(), 21u);
    EXPECT_EQ(manifest().at("iterations").get<int>(), expected_iterations);
}

class KnownAnswer : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { known = load_case(GetParam()); }
    Case known;
};

// Guards against a checkout that converted line ends (git's autocrlf): the
// two variants differ in their line ends only, and neither ends in one.
TEST_P(KnownAnswer, VariantsDifferOnlyInTheirLineEnds) {
    EXPECT_EQ(known.lf.find('\r'), std::string::npos);
    std::string crlf_as_lf = known.crlf;
    for (std::size_t at = 0; (at = crlf_as_lf.find("\r\n", at)) != std::string::npos;) crlf_as_lf.erase(at, 1);
    EXPECT_EQ(crlf_as_lf, known.lf);
    EXPECT_EQ(std::count(known.crlf.begin(), known.crlf.end(), '\r'), 3);
    EXPECT_EQ(known.lf.back(), '}');
    EXPECT_EQ(known.crlf.back(), '}');
}

TEST_P(KnownAnswer, ReaderOpensTheLfFileToItsValue) {
    EXPECT_EQ(open_document(known.lf, fixture_passphrase()), known.value);
}

TEST_P(KnownAnswer, ReaderOpensTheCrLfFileToItsValue) {
    EXPECT_EQ(open_document(known.crlf, fixture_passphrase()), known.value);
}

TEST_P(KnownAnswer, WriterReproducesThisSystemsFileByteForByte) {
    const std::string& fixture = known.variant(this_systems_variant);
    std::string ours = seal_document_at(known.value, fixture_passphrase(), known.salt, known.time, known.iv);
    EXPECT_EQ(ours, fixture) << this_systems_variant << " variant: " << first_difference(ours, fixture);
}

// Narrows a writer failure down to the plaintext: the fixture's token, opened
// with the fixture's own key (no derivation of ours), holds exactly what our
// serializer makes of the value.
TEST_P(KnownAnswer, SerializerGivesTheFixturesPlaintext) {
    auto cypher = ordered_json::parse(known.lf).at("cypher").get<std::string>();
    auto token = base64url_decode(cypher);
    ASSERT_TRUE(token.has_value());
    auto key_bytes = from_hex(known.key_hex);
    ASSERT_EQ(key_bytes.size(), fernet::Key::size());
    fernet::Key key;
    std::copy(key_bytes.begin(), key_bytes.end(), key.data());
    SecretBytes plaintext = fernet::open(key, std::string_view(reinterpret_cast<const char*>(token->data()), token->size()));
    EXPECT_EQ(serialize(known.value).str(), std::string(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
}

// Three derivations that must agree: ours (store/kdf.cpp, with the store's
// iteration count), the fixture's (python3-cryptography), and OpenSSL's
// PKCS5_PBKDF2_HMAC at the 100000 iterations written in this file.
TEST_P(KnownAnswer, KeyDerivationAgreesWithTheFixtureAndOpenSslAt100000Iterations) {
    auto passphrase = passphrase_bytes_of_fixtures();
    std::string openssl = pkcs5_pbkdf2_hmac(passphrase, known.salt);
    EXPECT_EQ(openssl, known.key_hex);
    fernet::Key ours = derive_key(passphrase, known.salt);
    EXPECT_EQ(testing::hex_of(ours.span()), openssl);
}

INSTANTIATE_TEST_SUITE_P(SettingsFile, KnownAnswer, ::testing::ValuesIn(case_names),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace tivax::store::detail

#include "store/fernet.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <map>
#include <set>

#include "store/codec.hpp"
#include "fernet_vectors.hpp"
#include "store/error.hpp"
#include "test_support.hpp"

namespace tivax::store::fernet {
namespace {

using nlohmann::json;
using testing::bytes_of;
using testing::contains;
using testing::store_error_of;
using testing::text_of;

json load_vectors(const std::string& name) {
    if (name == "generate.json") return json::parse(testing::fernet_vectors::generate);
    if (name == "verify.json") return json::parse(testing::fernet_vectors::verify);
    if (name == "invalid.json") return json::parse(testing::fernet_vectors::invalid);
    throw std::runtime_error("no such test vectors: " + name);
}

Key key_from(const std::string& secret) {
    auto bytes = base64url_decode(secret);
    if (!bytes || bytes->size() != key_bytes) throw std::runtime_error("bad secret in the vectors");
    Key key;
    std::copy(bytes->begin(), bytes->end(), key.data());
    return key;
}

// "1985-10-26T01:20:00-07:00" as Unix seconds: the vectors' one layout,
// YYYY-MM-DDTHH:MM:SS+HH:MM.
std::uint64_t unix_seconds(const std::string& rfc3339) {
    const auto refuse = [&] { return std::runtime_error("unexpected time format: " + rfc3339); };
    if (rfc3339.size() != 25 || rfc3339.compare(4, 1, "-") != 0 || rfc3339.compare(7, 1, "-") != 0 ||
        rfc3339.compare(10, 1, "T") != 0 || (rfc3339[19] != '+' && rfc3339[19] != '-')) {
        throw refuse();
    }
    const auto field = [&](std::size_t at, std::size_t length) {
        int value = 0;
        const char* first = rfc3339.data() + at;
        const auto [last, error] = std::from_chars(first, first + length, value);
        if (error != std::errc() || last != first + length) throw refuse();
        return value;
    };
    const int year = field(0, 4), month = field(5, 2), day = field(8, 2);
    const int hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
    using namespace std::chrono;
    auto date = sys_days{std::chrono::year{year} / month / day}.time_since_epoch();
    long long local = duration_cast<seconds>(date).count() + hour * 3600 + minute * 60 + second;
    long long offset = (field(20, 2) * 3600 + field(23, 2) * 60) * (rfc3339[19] == '-' ? -1 : 1);
    return static_cast<std::uint64_t>(local - offset);
}

std::string opened(const Key& key, std::string_view token) { return text_of(open(key, token).span()); }

std::array<unsigned char, iv_bytes> iv_of(std::initializer_list<unsigned char> bytes) {
    std::array<unsigned char, iv_bytes> iv{};
    std::copy(bytes.begin(), bytes.end(), iv.begin());
    return iv;
}

TEST(FernetVectors, GenerateGivesTheExactToken) {
    EXPECT_EQ(unix_seconds("1985-10-26T01:20:00-07:00"), 499162800u);
    auto cases = load_vectors("generate.json");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        Key key = key_from(c["secret"]);
        std::array<unsigned char, iv_bytes> iv{};
        ASSERT_EQ(c["iv"].size(), iv.size());
        for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = c["iv"][i].get<unsigned char>();
        std::string src = c["src"];
        std::string token = seal_at(key, bytes_of(src), unix_seconds(c["now"]), iv);
        EXPECT_EQ(token, c["token"].get<std::string>());
        EXPECT_EQ(opened(key, token), src);
    }
}

TEST(FernetVectors, VerifyCasesOpen) {
    auto cases = load_vectors("verify.json");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) EXPECT_EQ(opened(key_from(c["secret"]), c["token"].get<std::string>()), c["src"]);
}

// The reader applies no age limit, so the two cases that are invalid only
// under a TTL are valid tokens here; every other case must be refused, for
// the reason the vector names.
TEST(FernetVectors, InvalidCasesAreRefusedForTheirReason) {
    const std::map<std::string, std::string> reasons = {
        {"incorrect mac", "signature mismatch"},
        {"too short", "too short"},
        {"invalid base64", "not valid base64url"},
        {"payload size not multiple of block size", "not a whole number of blocks"},
        {"payload padding error", "bad padding"},
        {"incorrect IV (causes padding error)", "bad padding"},
    };
    const std::set<std::string> age_only = {"far-future TS (unacceptable clock skew)", "expired TTL"};
    auto cases = load_vectors("invalid.json");
    ASSERT_EQ(cases.size(), reasons.size() + age_only.size());
    for (const auto& c : cases) {
        std::string desc = c["desc"];
        Key key = key_from(c["secret"]);
        std::string token = c["token"];
        if (age_only.count(desc) != 0) {
            EXPECT_EQ(opened(key, token), "") << desc;
            continue;
        }
        ASSERT_EQ(reasons.count(desc), 1u) << "unknown vector: " << desc;
        EXPECT_TRUE(contains(store_error_of([&] { (void)open(key, token); }), reasons.at(desc))) << desc;
    }
}

Key test_key() {
    Key key;
    for (std::size_t i = 0; i < key_bytes; ++i) key.data()[i] = static_cast<unsigned char>(i * 11 + 3);
    return key;
}

// Block-boundary lengths: 16 bytes take a whole block of padding.
TEST(Fernet, SealsAndOpensAroundBlockBoundaries) {
    Key key = test_key();
    auto iv = iv_of({9, 8, 7});
    for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 1000u}) {
        std::string plaintext(length, 'x');
        std::string token = seal_at(key, bytes_of(plaintext), 0x0102030405060708u, iv);
        auto raw = decode(token);
        EXPECT_EQ(raw.size(), header_bytes + (length / 16 + 1) * 16 + hmac_bytes) << length;
        EXPECT_EQ(std::vector<unsigned char>(raw.begin(), raw.begin() + 9),
                  (std::vector<unsigned char>{0x80, 1, 2, 3, 4, 5, 6, 7, 8}));
        EXPECT_EQ(opened(key, token), plaintext);
    }
}

TEST(Fernet, FreshTokensDifferAndCarryTheTime) {
    Key key = test_key();
    auto before = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::string first = seal(key, bytes_of("same"));
    std::string second = seal(key, bytes_of("same"));
    EXPECT_NE(first, second);
    auto raw = decode(first), other = decode(second);
    std::uint64_t stamp = 0;
    for (std::size_t i = 1; i <= 8; ++i) stamp = stamp << 8 | raw[i];
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, before + 60);
    EXPECT_FALSE(std::equal(raw.begin() + 9, raw.begin() + 25, other.begin() + 9)) << "the IV repeated";
    EXPECT_EQ(opened(key, first), "same");
    EXPECT_EQ(opened(key, second), "same");
}

// The HMAC covers every byte, timestamp included.
TEST(Fernet, ChangingAnyByteIsRefused) {
    Key key = test_key();
    auto raw = decode(seal_at(key, bytes_of("a value worth keeping"), 1234567890u, iv_of({1})));
    for (std::size_t i = 0; i < raw.size(); ++i) {
        auto changed = raw;
        changed[i] ^= 0x01;
        EXPECT_THROW((void)open(key, base64url_encode(changed)), StoreError) << "byte " << i;
    }
}

// Checking the padding before the signature would make the reader a padding
// oracle: a token with both faults must fail on the signature.
TEST(Fernet, SignatureIsCheckedBeforeThePadding) {
    for (const auto& c : load_vectors("invalid.json")) {
        if (c["desc"] != "payload padding error") continue;
        auto raw = decode(c["token"].get<std::string>());
        raw.back() ^= 0x01;
        Key key = key_from(c["secret"]);
        EXPECT_TRUE(contains(store_error_of([&] { (void)open(key, base64url_encode(raw)); }), "signature mismatch"));
        return;
    }
    FAIL() << "the padding vector is missing";
}

TEST(Fernet, WrongSigningKeyIsASignatureMismatch) {
    Key key = test_key();
    std::string token = seal_at(key, bytes_of("x"), 1u, iv_of({}));
    Key other = test_key();
    other.data()[0] ^= 0x80;
    EXPECT_TRUE(contains(store_error_of([&] { (void)open(other, token); }), "signature mismatch"));
}

TEST(Fernet, WrongVersionIsRefusedAsSuch) {
    Key key = test_key();
    auto raw = decode(seal_at(key, bytes_of("x"), 1u, iv_of({})));
    raw[0] = 0x81;
    EXPECT_TRUE(contains(store_error_of([&] { (void)open(key, base64url_encode(raw)); }), "wrong version"));
    EXPECT_TRUE(contains(store_error_of([&] { (void)open(key, ""); }), "wrong version"));
}

}  // namespace
}  // namespace tivax::store::fernet

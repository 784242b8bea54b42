#include "store/kdf.hpp"
#include "store/params.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace tivax::store {
namespace {

using testing::bytes_of;
using testing::hex_of;

std::vector<unsigned char> ours(std::span<const unsigned char> password, std::span<const unsigned char> salt,
                                std::uint32_t iterations, std::size_t length) {
    std::vector<unsigned char> out(length);
    pbkdf2_hmac_sha256(password, salt, iterations, out);
    return out;
}

std::vector<unsigned char> openssl(std::span<const unsigned char> password, std::span<const unsigned char> salt,
                                   std::uint32_t iterations, std::size_t length) {
    std::vector<unsigned char> out(length);
    static const char empty = 0;
    const char* pass = password.empty() ? &empty : reinterpret_cast<const char*>(password.data());
    const unsigned char* salt_data = salt.empty() ? reinterpret_cast<const unsigned char*>(&empty) : salt.data();
    if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), salt_data, static_cast<int>(salt.size()),
                          static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length), out.data()) != 1)
        throw std::runtime_error("PKCS5_PBKDF2_HMAC failed");
    return out;
}

TEST(Pbkdf2HmacSha256, GivesTheRfc7914Vectors) {
    EXPECT_EQ(hex_of(ours(bytes_of("passwd"), bytes_of("salt"), 1, 64)),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    EXPECT_EQ(hex_of(ours(bytes_of("Password"), bytes_of("NaCl"), 80000, 64)),
              "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
              "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

// Lengths around the places where the code takes another path: a password
// longer than a block is hashed first, and salt + counter crossing 56 and 64
// bytes changes how the first HMAC is padded.
TEST(Pbkdf2HmacSha256, EqualsOpenSslOnRandomInputs) {
    std::mt19937 random(20240611);
    const std::size_t edge_lengths[] = {0, 1, 31, 32, 33, 51, 52, 55, 56, 59, 60, 63, 64, 65, 119, 120, 128, 129, 300};
    auto length = [&](std::size_t i) {
        return i < std::size(edge_lengths) ? edge_lengths[i] : std::uniform_int_distribution<std::size_t>(0, 300)(random);
    };
    for (std::size_t i = 0; i < 300; ++i) {
        std::vector<unsigned char> password(length(i)), salt(length((i * 7) % 300));
        for (auto& byte : password) byte = static_cast<unsigned char>(random());
        for (auto& byte : salt) byte = static_cast<unsigned char>(random());
        std::uint32_t iterations = i < 20 ? static_cast<std::uint32_t>(i % 3 + 1)
                                          : std::uniform_int_distribution<std::uint32_t>(1, 3000)(random);
        std::size_t out_length = std::uniform_int_distribution<std::size_t>(1, 100)(random);
        ASSERT_EQ(hex_of(ours(password, salt, iterations, out_length)), hex_of(openssl(password, salt, iterations, out_length)))
            << "password " << password.size() << " bytes, salt " << salt.size() << " bytes, " << iterations
            << " iterations, " << out_length << " bytes out";
    }
}

TEST(Pbkdf2HmacSha256, EqualsOpenSslAtTheSettingsFileParameters) {
    auto password = bytes_of("a 21-byte passphrase!");
    std::vector<unsigned char> salt(salt_bytes, 0xA5);
    EXPECT_EQ(hex_of(ours(password, salt, kdf_iterations, key_bytes)), hex_of(openssl(password, salt, kdf_iterations, key_bytes)));
}

TEST(Pbkdf2HmacSha256, RefusesZeroIterations) {
    std::vector<unsigned char> out(32);
    EXPECT_THROW(pbkdf2_hmac_sha256(bytes_of("p"), bytes_of("s"), 0, out), std::invalid_argument);
}

}  // namespace
}  // namespace tivax::store

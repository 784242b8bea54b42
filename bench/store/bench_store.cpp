// Costs of the settings file against the key derivation they are built on,
// and of that derivation against OpenSSL's and the bare SHA-256 compressions.

// SHA256_Transform is the only way to time one bare compression.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <cstdlib>
#include <vector>

#include "store/config_file.hpp"
#include "store/kdf.hpp"
#include "store/params.hpp"

namespace {

using tivax::store::kdf_iterations;
using tivax::store::key_bytes;

constexpr unsigned char password[] = "a 21-byte passphrase!";
constexpr std::size_t password_size = sizeof password - 1;
constexpr unsigned char salt[tivax::store::salt_bytes] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void openssl_derivation(unsigned char* key) {
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password), password_size, salt, sizeof salt,
                          static_cast<int>(kdf_iterations), EVP_sha256(), key_bytes, key) != 1)
        throw std::runtime_error("PKCS5_PBKDF2_HMAC failed");
}

void our_derivation(unsigned char* key) {
    tivax::store::pbkdf2_hmac_sha256({password, password_size}, salt, kdf_iterations, {key, key_bytes});
}

// The floor: two chained compressions per iteration of a 32-byte digest,
// each from a copy of the precomputed inner or outer pad state.
void compression_floor(unsigned char* digest) {
    unsigned char pad[64] = {};
    std::memcpy(pad, password, password_size);
    SHA256_CTX inner, outer, work;
    for (auto& byte : pad) byte ^= 0x36;
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad, sizeof pad);
    for (auto& byte : pad) byte ^= 0x36 ^ 0x5c;
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad, sizeof pad);
    unsigned char block[64] = {};
    block[32] = 0x80;
    block[62] = 0x03;
    auto compress = [&](const SHA256_CTX& from) {
        std::memcpy(work.h, from.h, sizeof work.h);
        SHA256_Transform(&work, block);
        for (int i = 0; i < 8; ++i) {
            block[4 * i] = static_cast<unsigned char>(work.h[i] >> 24);
            block[4 * i + 1] = static_cast<unsigned char>(work.h[i] >> 16);
            block[4 * i + 2] = static_cast<unsigned char>(work.h[i] >> 8);
            block[4 * i + 3] = static_cast<unsigned char>(work.h[i]);
        }
    };
    for (std::uint32_t i = 0; i < kdf_iterations; ++i) {
        compress(inner);
        compress(outer);
    }
    std::memcpy(digest, block, 32);
}

// About 1 KB of JSON, shaped like a page's token.
nlohmann::ordered_json kilobyte_value() {
    nlohmann::ordered_json value = {{"token", std::string(900, 'T')},
                                    {"user", "someone@example.com"},
                                    {"expires", 1767225600},
                                    {"scopes", {"backup", "restore", "settings"}}};
    while (value.dump(4, ' ', true).size() < 1024) value["token"] = value["token"].get<std::string>() + "T";
    return value;
}

class Workspace {
public:
    Workspace() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tivax-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        path = (folder_ / "config.json").string();
        tivax::store::write_json_config(path, value);
    }
    ~Workspace() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    const nlohmann::ordered_json value = kilobyte_value();
    std::string path;

private:
    std::filesystem::path folder_;
};

Workspace& workspace() {
    static Workspace instance;
    return instance;
}

void write_config() { tivax::store::write_json_config(workspace().path, workspace().value); }
void read_config() {
    auto value = tivax::store::conf_read(workspace().path);
    benchmark::DoNotOptimize(value);
}

template <void (*Derive)(unsigned char*)>
void BM_Derivation(benchmark::State& state) {
    unsigned char key[key_bytes];
    for (auto _ : state) {
        Derive(key);
        benchmark::DoNotOptimize(key);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Derivation<openssl_derivation>)->Name("derivation/PKCS5_PBKDF2_HMAC")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Derivation<our_derivation>)->Name("derivation/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Derivation<compression_floor>)->Name("derivation/compression_floor")->Unit(benchmark::kMillisecond);

void BM_WriteJsonConfig(benchmark::State& state) {
    for (auto _ : state) write_config();
}
BENCHMARK(BM_WriteJsonConfig)->Name("file/write_json_config_1KB")->Unit(benchmark::kMillisecond);

void BM_ConfRead(benchmark::State& state) {
    for (auto _ : state) read_config();
}
BENCHMARK(BM_ConfRead)->Name("file/conf_read_1KB")->Unit(benchmark::kMillisecond);

// Every step in turn on each iteration, so that drift in clock speed hits
// all of them alike; medians are compared.
void BM_Ratios(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    std::vector<double> floor_ms, ours_ms, openssl_ms, write_ms, read_ms;
    unsigned char key[key_bytes];
    auto time = [](std::vector<double>& into, auto&& step) {
        auto start = clock::now();
        step();
        into.push_back(std::chrono::duration<double, std::milli>(clock::now() - start).count());
    };
    for (auto _ : state) {
        time(floor_ms, [&] { compression_floor(key); });
        time(ours_ms, [&] { our_derivation(key); });
        time(openssl_ms, [&] { openssl_derivation(key); });
        time(write_ms, write_config);
        time(read_ms, read_config);
        benchmark::DoNotOptimize(key);
    }
    auto median = [](std::vector<double> values) {
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    double floor = median(floor_ms), ours = median(ours_ms), openssl = median(openssl_ms);
    state.counters["floor_ms"] = floor;
    state.counters["ours_ms"] = ours;
    state.counters["openssl_ms"] = openssl;
    state.counters["write_ms"] = median(write_ms);
    state.counters["read_ms"] = median(read_ms);
    state.counters["ours/floor"] = ours / floor;
    state.counters["openssl/floor"] = openssl / floor;
    state.counters["write/ours"] = median(write_ms) / ours;
    state.counters["read/ours"] = median(read_ms) / ours;
    state.counters["write/openssl"] = median(write_ms) / openssl;
    state.counters["read/openssl"] = median(read_ms) / openssl;
}
BENCHMARK(BM_Ratios)->Name("ratios")->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

#include "store/config_file.hpp"

#include <openssl/rand.h>

#include <fstream>

#include "platform.hpp"
#include "store/document.hpp"
#include "store/passphrase.hpp"

namespace tivax::store {
namespace {

// Every way the file can fail to be read gives nothing: absent, a folder,
// no right to read it, gone after opening, or a read error.
std::optional<std::string> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return std::nullopt;
    std::string text;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk), in.gcount() > 0) text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
    return text;
}

}  // namespace

std::string seal_document(const nlohmann::ordered_json& config) {
    unsigned char salt[salt_bytes];
    if (RAND_bytes(salt, sizeof salt) != 1) throw StoreError("The secure random source failed to give a salt.");
    return detail::seal_document(config, config_passphrase, salt);
}

nlohmann::ordered_json open_document(std::string_view text) { return detail::open_document(text, config_passphrase); }

void write_json_config(const std::string& configpath, const nlohmann::ordered_json& config) {
    std::string document = seal_document(config);
    try {
        platform::replace_file(configpath, document);
    } catch (const std::runtime_error& failure) {
        throw StoreError(failure.what());
    }
}

std::optional<nlohmann::ordered_json> conf_read(const std::string& file) {
    auto text = read_whole(file);
    if (!text) return std::nullopt;
    return open_document(*text);
}

}  // namespace tivax::store

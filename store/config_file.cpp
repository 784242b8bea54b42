#include "store/config_file.hpp"

#include <openssl/rand.h>

#include "platform.hpp"
#include "store/document.hpp"
#include "store/limits.hpp"
#include "store/passphrase.hpp"

namespace tivax::store {

std::string seal_document(const nlohmann::ordered_json& config) {
    unsigned char salt[salt_bytes];
    if (RAND_bytes(salt, sizeof salt) != 1) throw StoreError("The secure random source failed to give a salt.");
    return detail::seal_document(config, config_passphrase, salt);
}

nlohmann::ordered_json open_document(std::string_view text) { return detail::open_document(text, config_passphrase); }

void write_json_config(const std::string& configpath, const nlohmann::ordered_json& config) {
    check_storable(config);
    std::string document = seal_document(config);
    try {
        platform::replace_file(configpath, document);
    } catch (const std::runtime_error& failure) {
        throw StoreError(failure.what());
    }
    // Only now: a store killed before its rename may have left a sealed copy.
    platform::remove_replace_leftovers(configpath);
}

// Missing or unreadable gives nothing; something that is not a regular file
// (a FIFO would block the read, a device never end it) or an oversized file
// is refused.
std::optional<nlohmann::ordered_json> conf_read(const std::string& file) {
    std::optional<std::string> text;
    try {
        text = platform::read_regular_file(file, max_settings_file_bytes);
    } catch (const std::runtime_error& refusal) {
        throw StoreError(refusal.what());
    }
    if (!text) return std::nullopt;
    return open_document(*text);
}

}  // namespace tivax::store

#pragma once

// The encrypted settings file: one JSON value sealed in a Fernet token under
// a key derived from the build's passphrase and a salt stored beside it.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "store/error.hpp"
#include "store/params.hpp"

namespace tivax::store {

// Seals `config` and replaces the file at `configpath` atomically: on any
// failure the old file stays exactly as it was. Throws StoreError.
void write_json_config(const std::string& configpath, const nlohmann::ordered_json& config);

// The stored value; nothing when the file is missing or cannot be read.
// Throws StoreError when the file is read but is not a valid settings file.
[[nodiscard]] std::optional<nlohmann::ordered_json> conf_read(const std::string& file);

// The document text write_json_config stores, with a fresh salt and IV.
[[nodiscard]] std::string seal_document(const nlohmann::ordered_json& config);

// Opens a document's text as conf_read does once the file is read.
[[nodiscard]] nlohmann::ordered_json open_document(std::string_view text);

}  // namespace tivax::store

#pragma once

#include "store/secret.hpp"

namespace tivax::store {

// The build's settings passphrase, decoded afresh on each call; the caller
// lets it go out of scope (and so wiped) with the derived key.
[[nodiscard]] SecretBytes config_passphrase();

}  // namespace tivax::store

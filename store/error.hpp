#pragma once

#include <stdexcept>

namespace tivax::store {

// Every settings-file failure other than an unreadable file. The bridge shows
// the message to the page, so it never holds a key, the passphrase or a value.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tivax::store

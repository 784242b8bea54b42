// libFuzzer target: any settings-file text gives a value or a StoreError.
// Anything else escaping (another exception, a crash, a leak, undefined
// behaviour under the sanitizers) is a finding.
//
// Opening a whole document costs a full key derivation, so the layers under
// it also run directly under a fixed key, where the fuzzer reaches them
// thousands of times faster.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "store/config_file.hpp"
#include "store/document.hpp"
#include "store/fernet.hpp"

namespace {

const tivax::store::fernet::Key& fixed_key() {
    static const tivax::store::fernet::Key key = [] {
        tivax::store::fernet::Key made;
        for (std::size_t i = 0; i < made.size(); ++i) made.data()[i] = static_cast<unsigned char>(i);
        return made;
    }();
    return key;
}

template <typename Step>
void refused_cleanly(Step&& step) {
    try {
        step();
    } catch (const tivax::store::StoreError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::span<const unsigned char> bytes(data, size);
    refused_cleanly([&] { (void)tivax::store::open_document(text); });
    refused_cleanly([&] { (void)tivax::store::fernet::open(fixed_key(), text); });
    refused_cleanly([&] { (void)tivax::store::detail::parse_plaintext(bytes); });
    return 0;
}

/*
 * Holders for secret bytes that wipe their storage with OPENSSL_cleanse when destroyed. Copying is
 * deleted, so moving is the only way a secret changes owner. SecretArray keeps fixed-size keys
 * inline, SecretBytes keeps variable-length data in a vector, and SecretText keeps a serialized
 * string. Spans and pointers they hand out alias their own storage and are valid only while the
 * holder lives.
 */
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tivax::store {

// Fixed-size key material, wiped when it goes out of scope. A move copies
// and wipes the source, so no stale copy is left behind.
template <std::size_t N>
class SecretArray {
public:
    SecretArray() = default;
    SecretArray(const SecretArray&) = delete;
    SecretArray& operator=(const SecretArray&) = delete;
    // The bytes are copied inline, so the source is wiped right away and ends up all zeros.
    SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    SecretArray& operator=(SecretArray&& other) noexcept {
        bytes_ = other.bytes_;
        other.wipe();
        return *this;
    }
    ~SecretArray() { wipe(); }

    [[nodiscard]] unsigned char* data() noexcept { return bytes_.data(); }
    [[nodiscard]] const unsigned char* data() const noexcept { return bytes_.data(); }
    [[nodiscard]] static constexpr std::size_t size() noexcept { return N; }
    [[nodiscard]] std::span<unsigned char, N> span() noexcept { return std::span<unsigned char, N>(bytes_); }
    [[nodiscard]] std::span<const unsigned char, N> span() const noexcept {
        return std::span<const unsigned char, N>(bytes_);
    }

private:
    void wipe() noexcept { OPENSSL_cleanse(bytes_.data(), N); }
    std::array<unsigned char, N> bytes_{};
};

// Variable-size secret bytes (passphrase, plaintext), wiped on destruction.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    // The buffer moves over whole. Clearing the source leaves it empty, so its destructor has
    // nothing to wipe.
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        // The old contents are wiped before the move frees their buffer.
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
        return *this;
    }
    ~SecretBytes() { wipe(); }

    [[nodiscard]] unsigned char* data() noexcept { return bytes_.data(); }
    [[nodiscard]] const unsigned char* data() const noexcept { return bytes_.data(); }
    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] std::span<unsigned char> span() noexcept { return bytes_; }
    [[nodiscard]] std::span<const unsigned char> span() const noexcept { return bytes_; }

    // Wipes the tail before dropping it: a shrinking vector keeps its buffer.
    void shrink(std::size_t size) noexcept {
        // Asking for a size at or above the current one leaves everything as it is. Shrinking 48
        // bytes to 20 wipes the last 28.
        if (size >= bytes_.size()) return;
        OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
        bytes_.resize(size);
    }

private:
    void wipe() noexcept {
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    }
    std::vector<unsigned char> bytes_;
};

// A text that holds a secret (the serialized value), wiped on destruction.
class SecretText {
public:
    explicit SecretText(std::string text) noexcept : text_(std::move(text)) {}
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() {
        if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
    }

    [[nodiscard]] const std::string& str() const noexcept { return text_; }
    // The view points into text_ and becomes invalid when the SecretText is destroyed.
    [[nodiscard]] std::span<const unsigned char> bytes() const noexcept {
        return {reinterpret_cast<const unsigned char*>(text_.data()), text_.size()};
    }

private:
    std::string text_;
};

}  // namespace tivax::store

/*
 * Helpers shared by the store tests. They capture a StoreError's message and assert a substring
 * with a readable failure message. They also convert between text and byte spans, spell bytes in
 * lower-case hex, and read or write whole files in binary, throwing on failure. TempFolder is
 * brought into this namespace so store tests can name it unqualified.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"
#include "support/temp_folder.hpp"

namespace tivax::store::testing {

// The message of the StoreError `action` throws; a test failure when it
// throws none.
template <typename Action>
std::string store_error_of(Action&& action) {
    // Only StoreError is caught; any other exception propagates to the test.
    try {
        action();
    } catch (const StoreError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no StoreError was thrown";
    // An empty string is returned after the failure is recorded, so the caller can carry on.
    return {};
}

inline ::testing::AssertionResult contains(const std::string& text, std::string_view part) {
    if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << '"' << text << "\" does not contain \"" << part << '"';
}

// The span views the text's own storage without copying, so it is valid only while that text is.
inline std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

inline std::string text_of(std::span<const unsigned char> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Lower-case hexadecimal, as test vectors spell bytes.
inline std::string hex_of(std::span<const unsigned char> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        // The high nibble comes first: byte 165 gives digits[10] then digits[5], that is "a5".
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

using tivax::testing::TempFolder;

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // Binary mode with istreambuf iterators keeps every byte, including "\r\n" and '\0'.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, std::string_view contents) {
    // trunc drops earlier contents, and the stream state checked after the write catches a failed
    // open as well as a failed write.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace tivax::store::testing

// Bounds on what the settings file stores and reads, so that a hostile page
// or a planted file cannot exhaust memory, the disk or the stack.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace tivax::store {

// Arrays and objects nested inside each other; a scalar has depth 0. Real
// tokens nest a few levels. At 100 the indentation alone costs about 40 KB
// (4 spaces per level on every line), every recursive walk over the value is
// far from the stack's end, and other JSON readers (many stop near 1000)
// take whatever is stored.
inline constexpr int max_value_depth = 100;
// The value's stored text (4-space indented, ASCII): a few MiB is far beyond
// any real token.
inline constexpr std::size_t max_value_text_bytes = 4u << 20;
// config.json holding a value of max_value_text_bytes, with room to spare.
inline constexpr std::size_t max_settings_file_bytes = 8u << 20;

// Parses `text` as JSON without recursion, refusing nesting deeper than
// `max_depth` before building it. Throws StoreError saying what is wrong,
// its message beginning with `subject` ("The settings file is not JSON").
[[nodiscard]] nlohmann::ordered_json parse_limited(std::string_view text, int max_depth = max_value_depth,
                                                   std::string_view subject = "The text");

// Throws StoreError when `value` cannot be stored: nested deeper than
// max_value_depth, or a stored text larger than max_value_text_bytes,
// worked out without building the text.
void check_storable(const nlohmann::ordered_json& value);

// The size in bytes of `value`'s stored text, worked out without building it.
[[nodiscard]] std::size_t stored_text_bytes(const nlohmann::ordered_json& value);

}  // namespace tivax::store

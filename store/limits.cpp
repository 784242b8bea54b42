#include "store/limits.hpp"

#include <charconv>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "store/error.hpp"
#include "store/params.hpp"

namespace tivax::store {
namespace {

using nlohmann::ordered_json;

constexpr std::size_t base64_bytes(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// The document around the largest storable value: the value's text padded
// to whole AES blocks inside a Fernet token, base64url twice, plus the
// layout's fixed text (CR LF line ends counted).
constexpr std::size_t largest_document_bytes() {
    std::size_t ciphertext = (max_value_text_bytes / 16 + 1) * 16;
    std::size_t token = 1 + 8 + iv_bytes + ciphertext + hmac_bytes;
    std::size_t layout = 64;
    return base64_bytes(base64_bytes(token)) + base64_bytes(salt_bytes) + layout;
}
static_assert(largest_document_bytes() <= max_settings_file_bytes,
              "a file holding the largest storable value must be readable");

// Builds the value like the library's own DOM parser, but refuses to open a
// container past the depth limit, so a deep text never gets built.
class LimitedBuilder final : public nlohmann::json_sax<ordered_json> {
public:
    explicit LimitedBuilder(int max_depth) : max_depth_(max_depth) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return put(value); }
    bool number_unsigned(number_unsigned_t value) override { return put(value); }
    bool number_float(number_float_t value, const string_t&) override { return put(value); }
    bool string(string_t& value) override { return put(std::move(value)); }
    bool binary(binary_t& value) override { return put(ordered_json::binary(std::move(value))); }
    bool start_object(std::size_t) override { return open(ordered_json::object()); }
    bool key(string_t& name) override {
        key_ = std::move(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(ordered_json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&, const ordered_json::exception&) override {
        error_position_ = position;
        return false;
    }

    bool too_deep() const { return too_deep_; }
    std::size_t error_position() const { return error_position_; }
    ordered_json take() { return std::move(root_); }

private:
    // Where the next value goes. Only the innermost open container grows, so
    // pointers to the open ones stay valid.
    ordered_json* put(ordered_json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        ordered_json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        ordered_json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    bool open(ordered_json&& container) {
        if (static_cast<int>(open_.size()) >= max_depth_) {
            too_deep_ = true;
            return false;
        }
        open_.push_back(put(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    int max_depth_;
    ordered_json root_;
    std::vector<ordered_json*> open_;
    std::string key_;
    bool too_deep_ = false;
    std::size_t error_position_ = 0;
};

std::string levels(int depth) { return std::to_string(depth) + (depth == 1 ? " level" : " levels"); }

// A text's size as the serializer writes it with ASCII-only escapes: one
// byte per plain character, two for the short escapes, \uXXXX for other
// controls, DEL and everything past ASCII (twice beyond the basic plane).
std::size_t escaped_text_bytes(const std::string& text) {
    std::size_t bytes = 2;  // the quotes
    for (unsigned char c : text) {
        if (c >= 0xF0) {
            bytes += 12;
        } else if (c >= 0xC0) {
            bytes += 6;
        } else if (c >= 0x80) {
            // continuation byte: counted with its lead
        } else if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
            bytes += 2;
        } else if (c < 0x20 || c == 0x7F) {
            bytes += 6;
        } else {
            bytes += 1;
        }
    }
    return bytes;
}

std::size_t scalar_bytes(const ordered_json& value) {
    char digits[32];
    switch (value.type()) {
        case ordered_json::value_t::null: return 4;
        case ordered_json::value_t::boolean: return value.get<bool>() ? 4 : 5;
        case ordered_json::value_t::number_integer:
            return static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr - digits);
        case ordered_json::value_t::number_unsigned:
            return static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr - digits);
        case ordered_json::value_t::number_float:
            // The library's own shortest form ("1.0", "1e+300"); a few bytes.
            return value.dump().size();
        case ordered_json::value_t::string: return escaped_text_bytes(value.get_ref<const std::string&>());
        default: throw StoreError("The value cannot be stored: it holds binary data, which JSON cannot write.");
    }
}

struct Measure {
    std::size_t bytes = 0;
    int depth = 0;
};

// Walks the value without recursion, adding up the 4-space-indented text:
// a non-empty container at indent c with n members costs its brackets and
// line ends, n lines indented c + 4, a comma after all but the last, and
// its closing line; an object's member adds its quoted name and ": ".
// Stops as soon as the text exceeds `byte_cap` or the depth `depth_cap`.
Measure measure(const ordered_json& value, std::size_t byte_cap, int depth_cap) {
    struct Pending {
        const ordered_json* node;
        std::size_t indent;
        int depth;
    };
    Measure result;
    std::vector<Pending> pending{{&value, 0, 0}};
    while (!pending.empty()) {
        Pending item = pending.back();
        pending.pop_back();
        const ordered_json& node = *item.node;
        if (!node.is_structured()) {
            result.bytes += scalar_bytes(node);
        } else {
            int depth = item.depth + 1;
            if (depth > result.depth) result.depth = depth;
            if (depth > depth_cap) return result;
            std::size_t members = node.size();
            if (members == 0) {
                result.bytes += 2;
            } else {
                result.bytes += members * (item.indent + 4) + 2 * members + item.indent + 2;
                if (node.is_object()) {
                    for (const auto& member : node.items()) {
                        result.bytes += escaped_text_bytes(member.key()) + 2;
                        pending.push_back({&member.value(), item.indent + 4, depth});
                    }
                } else {
                    for (const auto& element : node) pending.push_back({&element, item.indent + 4, depth});
                }
            }
        }
        if (result.bytes > byte_cap) return result;
    }
    return result;
}

}  // namespace

ordered_json parse_limited(std::string_view text, int max_depth, std::string_view subject) {
    LimitedBuilder builder(max_depth);
    if (ordered_json::sax_parse(text, &builder)) return builder.take();
    if (builder.too_deep())
        throw StoreError(std::string(subject) + " nests arrays and objects deeper than " + levels(max_depth) + ".");
    throw StoreError(std::string(subject) + " is not JSON (at byte " + std::to_string(builder.error_position()) + ").");
}

void check_storable(const ordered_json& value) {
    Measure found = measure(value, max_value_text_bytes, max_value_depth);
    if (found.depth > max_value_depth)
        throw StoreError("The value cannot be stored: it nests arrays and objects deeper than " + levels(max_value_depth) +
                         ".");
    if (found.bytes > max_value_text_bytes)
        throw StoreError("The value cannot be stored: its text would be larger than " +
                         std::to_string(max_value_text_bytes >> 20) + " MiB.");
}

std::size_t stored_text_bytes(const ordered_json& value) {
    return measure(value, std::numeric_limits<std::size_t>::max(), std::numeric_limits<int>::max()).bytes;
}

}  // namespace tivax::store

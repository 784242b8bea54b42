// Bounds on stored values and on the settings file a read accepts.
#include "store/limits.hpp"

#include <gtest/gtest.h>

#include <string>

#include "store/config_file.hpp"
#include "store/document.hpp"
#include "test_support.hpp"

namespace tivax::store {
namespace {

using nlohmann::ordered_json;
using testing::contains;
using testing::read_file;
using testing::store_error_of;
using testing::write_file;

// `depth` arrays inside each other around `innermost`.
ordered_json nested_arrays(int depth, ordered_json innermost = 1) {
    ordered_json value = std::move(innermost);
    for (int i = 0; i < depth; ++i) value = ordered_json::array({std::move(value), "x"});
    return value;
}

std::string nested_text(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StoredTextSize, EqualsTheSerializedSize) {
    const ordered_json values[] = {
        nullptr, true, false, 0, -9223372036854775807LL - 1, 18446744073709551615ULL, 1.0, -0.0, 3.25, 1e300, 5e-324,
        "", "plain", "\" \\ / \b \f \n \r \t \x01 \x1F \x7F",
        "\xC3\xA9 \xE4\xB8\xAD \xEF\xBF\xBF \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
        ordered_json::object(), ordered_json::array(),
        ordered_json::parse(R"({"t\u00e9\"k": [1, [], {}, [[2.5, null]], {"a": {"b": "\u0001"}}], "": false})"),
        nested_arrays(max_value_depth),
    };
    for (const auto& value : values)
        EXPECT_EQ(stored_text_bytes(value), detail::serialize(value).str().size()) << value.dump();
}

class ValueLimits : public ::testing::Test {
protected:
    testing::TempFolder folder;
    std::string path = folder.file("config.json");
};

TEST_F(ValueLimits, StoreAndReadAcceptTheLimitsAndRefuseOneBeyond) {
    // A text's stored form is the text and its two quotes.
    const std::string at_size(max_value_text_bytes - 2, 'a');
    struct Case {
        const char* name;
        ordered_json value;
        const char* refusal;  // nullptr: stored and read back
    };
    const Case cases[] = {
        {"depth at the limit", nested_arrays(max_value_depth), nullptr},
        {"objects at the limit", nested_arrays(max_value_depth - 2, {{"k", {{"in", 1}}}}), nullptr},
        {"one level deeper", nested_arrays(max_value_depth + 1), "deeper than 100 levels"},
        {"object one deeper", nested_arrays(max_value_depth - 1, {{"k", {{"in", 1}}}}), "deeper than 100 levels"},
        {"text at the size limit", at_size, nullptr},
        {"text one byte over", at_size + "a", "larger than 4 MiB"},
        {"escapes push it over", std::string(max_value_text_bytes / 6 + 1, '\x01'), "larger than 4 MiB"},
    };
    for (const auto& c : cases) {
        write_json_config(path, "old");
        const std::string before = read_file(path);
        if (c.refusal == nullptr) {
            EXPECT_NO_THROW(write_json_config(path, c.value)) << c.name;
            auto back = conf_read(path);
            ASSERT_TRUE(back.has_value()) << c.name;
            EXPECT_EQ(*back, c.value) << c.name;
            continue;
        }
        EXPECT_TRUE(contains(store_error_of([&] { write_json_config(path, c.value); }), c.refusal)) << c.name;
        EXPECT_EQ(read_file(path), before) << c.name << ": nothing may be written";
        EXPECT_EQ(folder.entries(), std::set<std::string>{"config.json"}) << c.name;
        if (std::string_view(c.refusal).find("deeper") != std::string_view::npos) {
            // Planted past the check a store makes, sealed under the real passphrase.
            write_file(path, seal_document(c.value));
            EXPECT_TRUE(contains(store_error_of([&] { (void)conf_read(path); }),
                                 "The stored value nests arrays and objects deeper than 100 levels"))
                << c.name;
        }
    }
}

TEST(ParseLimited, BuildsWhatTheLibraryBuildsAndRefusesDepthFirst) {
    for (const char* text : {"null", " 7 ", "-0.5e3", "\"\\u00e9\"", "[]", "{}", R"({"b": 1, "a": [1, {"c": [[]]}], "b": 2})",
                             R"([[1, 2], {"x": {"y": [null, true]}}, "z"])"}) {
        EXPECT_EQ(parse_limited(text).dump(), ordered_json::parse(text).dump()) << text;
    }
    EXPECT_EQ(parse_limited(nested_text(max_value_depth)), ordered_json::parse(nested_text(max_value_depth)));
    EXPECT_EQ(parse_limited("[[1]]", 2), ordered_json::parse("[[1]]"));

    struct Case {
        std::string text;
        int max_depth;
        const char* message;
    };
    const Case refused[] = {
        {nested_text(max_value_depth + 1), max_value_depth, "The text nests arrays and objects deeper than 100 levels."},
        {"[{\"a\": [1]}]", 2, "deeper than 2 levels"},
        {"{}", 0, "deeper than 0 levels"},
        // Far deeper than any stack, and not even closed: refused at level 101.
        {std::string(1000000, '['), max_value_depth, "deeper than 100 levels"},
        {"", max_value_depth, "The text is not JSON"},
        {"[1, 2", max_value_depth, "not JSON"},
        {"{} {}", max_value_depth, "not JSON"},
        {"[1,]", max_value_depth, "not JSON"},
    };
    for (const auto& c : refused) {
        EXPECT_TRUE(contains(store_error_of([&] { (void)parse_limited(c.text, c.max_depth); }), c.message))
            << c.text.substr(0, 40);
    }
}

class HostileSettingsFile : public ::testing::Test {
protected:
    testing::TempFolder folder;
    std::string path = folder.file("config.json");

    std::string refusal() {
        return store_error_of([&] { (void)conf_read(path); });
    }
};

TEST_F(HostileSettingsFile, AnOversizedFileIsRefusedUnread) {
    write_file(path, std::string(max_settings_file_bytes + 1, ' '));
    EXPECT_TRUE(contains(refusal(), "larger than 8388608 bytes"));
    // At the limit it is read (and then is not JSON).
    write_file(path, "x" + std::string(max_settings_file_bytes - 1, ' '));
    EXPECT_TRUE(contains(refusal(), "The settings file is not JSON (at byte 1)"));
}

TEST_F(HostileSettingsFile, ADeepDocumentIsRefused) {
    write_file(path, std::string(4000000, '[') + std::string(4000000, ']'));
    EXPECT_TRUE(contains(refusal(), "The settings file nests arrays and objects deeper than 100 levels"));
}

// The name replace_file gives its temporary file for config.json.
#ifdef _WIN32
constexpr const char* killed_write_leftover = "config.json.tmp-12345678901234567890";
#else
constexpr const char* killed_write_leftover = "config.json.tmp-AbC123";
#endif

TEST_F(HostileSettingsFile, AStoreRemovesLeftoversOfKilledWritesAndNothingElse) {
    const std::set<std::string> others = {
        "config.json.tmp-toolong1", "config.json.tmp-AbC12", "config.json.tmp-", "other.tmp-AbC123",
        "config.json.bak",          "xconfig.json.tmp-AbC123",
    };
    write_file(folder.file(killed_write_leftover), "sealed copy");
    for (const auto& name : others) write_file(folder.file(name), "keep");
    std::filesystem::create_directory(folder.file("config.json.tmp-XyZ789"));
    std::filesystem::create_directory(folder.file("config.json.tmp-98765432101234567890"));

    write_json_config(path, "new");

    auto expected = others;
    expected.insert({"config.json", "config.json.tmp-XyZ789", "config.json.tmp-98765432101234567890"});
    EXPECT_EQ(folder.entries(), expected);
    EXPECT_EQ(conf_read(path), ordered_json("new"));
}

}  // namespace
}  // namespace tivax::store

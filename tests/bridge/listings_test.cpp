// The operations table and the headers table are the core's; every text that
// lists them for a reader, a page or a smoke run names the same set, so an
// operation or header added in the core fails here until each list has it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/version.hpp"
#include "support/bridge_call.hpp"

namespace {

using tivax::bridge::Json;
using namespace tivax::testing;

std::string source_text(const std::string& relative) {
    // Text mode: a Windows checkout's line ends read as \n.
    std::ifstream file(std::string(TIVAX_SOURCE_DIR) + "/" + relative);
    EXPECT_TRUE(file) << "cannot read " << relative;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// An operation as a list names it; arity -1 where the list does not say.
using Named = std::set<std::pair<std::string, int>>;

int parameter_count(const std::string& parameters) {
    if (parameters.find_first_not_of(' ') == std::string::npos) return 0;
    return static_cast<int>(std::count(parameters.begin(), parameters.end(), ',')) + 1;
}

enum class Expect {
    every_operation,
    every_operation_without_a_dialog,  // smoke runs have nobody to answer a dialog
    at_least_every_operation,          // tests that name other texts as well
};

struct Listing {
    std::vector<std::string> files;
    // Group 1: the name. Group 2, when the pattern has it, tells the arity:
    // the parameter list, or a marker present only for one argument.
    std::string pattern;
    enum { no_arity, parameters, argument_marker } arity;
    Expect expect;
};

Named named_in(const Listing& listing) {
    Named named;
    const std::regex pattern(listing.pattern, std::regex::multiline);
    for (const auto& file : listing.files) {
        const auto text = source_text(file);
        for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
            const auto& match = *it;
            int arity = -1;
            if (listing.arity == Listing::parameters) arity = parameter_count(match[2].str());
            if (listing.arity == Listing::argument_marker) arity = match[2].matched ? 1 : 0;
            named.emplace(match[1].str(), arity);
        }
    }
    return named;
}

struct Listings : BridgeFixture {
    // Found by calling each operation: those that ask the window for a dialog.
    std::set<std::string> opening_a_dialog() {
        std::set<std::string> names;
        for (const auto& op : tivax::bridge::operations()) {
            window.dialogs.clear();
            call_op(bridge, window, op.name, Json::array_t(static_cast<std::size_t>(op.arity)));
            if (!window.dialogs.empty()) names.insert(op.name);
        }
        return names;
    }

    Named expected(const Listing& listing, const std::set<std::string>& dialogs) {
        Named names;
        for (const auto& op : tivax::bridge::operations()) {
            if (listing.expect == Expect::every_operation_without_a_dialog && dialogs.count(op.name)) continue;
            names.emplace(op.name, listing.arity == Listing::no_arity ? -1 : op.arity);
        }
        return names;
    }
};

TEST_F(Listings, EveryListNamesTheOperationsOfTheTable) {
    const std::vector<Listing> listings{
        {{"bridge/types/index.d.ts"}, R"re(^\s*(\w+)\(([^)]*)\)\s*:\s*Promise<)re", Listing::parameters,
         Expect::every_operation},
        {{"README.md"}, R"re(^\| `(\w+)\(([^)]*)\)` \|)re", Listing::parameters, Expect::every_operation},
        {{"htmlui/index.html"}, R"re(data-op="(\w+)"( data-argument)?)re", Listing::argument_marker,
         Expect::every_operation},
        {{"tests/smoke/page/index.html"}, R"re(call\('(\w+)')re", Listing::no_arity,
         Expect::every_operation_without_a_dialog},
        {{"tests/smoke/check_results.py"}, R"re(^\s+\("(\w+)", .*\),$)re", Listing::no_arity,
         Expect::every_operation_without_a_dialog},
        {{".github/windows-smoke/page/index.html"}, R"re(run\('(\w+)')re", Listing::no_arity,
         Expect::every_operation_without_a_dialog},
        {{".github/windows-smoke/check.py"}, R"re(^\s+\("(\w+)", .*\),$)re", Listing::no_arity,
         Expect::every_operation_without_a_dialog},
        {{"tests/e2e/test_window.py", "tests/e2e/test_pickers.py", "tests/e2e/test_tokens.py"}, R"re("(\w+)")re",
         Listing::no_arity, Expect::at_least_every_operation},
    };
    const auto dialogs = opening_a_dialog();
    ASSERT_FALSE(dialogs.empty());
    for (const auto& listing : listings) {
        const auto named = named_in(listing);
        const auto wanted = expected(listing, dialogs);
        Named missing, unknown;
        std::set_difference(wanted.begin(), wanted.end(), named.begin(), named.end(),
                            std::inserter(missing, missing.end()));
        std::set_difference(named.begin(), named.end(), wanted.begin(), wanted.end(),
                            std::inserter(unknown, unknown.end()));
        EXPECT_TRUE(missing.empty()) << listing.files.front() << " misses " << ::testing::PrintToString(missing);
        if (listing.expect != Expect::at_least_every_operation) {
            EXPECT_TRUE(unknown.empty()) << listing.files.front() << " names what the table does not (or with "
                                         << "another argument count): " << ::testing::PrintToString(unknown);
        }
    }
}

// The typings declare each operation's Promise as resolving to what its row
// says it answers.
TEST(TypingsListing, EachPromiseResolvesToTheAnswerOfItsRow) {
    using tivax::bridge::Answer;
    const std::map<Answer, std::string> declared{
        {Answer::text, "string"},
        {Answer::text_or_null, "string | null"},
        {Answer::restore_destination, "RestoreDestination"},
        {Answer::null, "null"},
        {Answer::json_value, "JsonValue"},
    };
    const auto typings = source_text("bridge/types/index.d.ts");
    std::map<std::string, std::string> resolves_to;
    const std::regex operation(R"re(^\s*(\w+)\([^)]*\)\s*:\s*Promise<(.+)>;\s*$)re", std::regex::multiline);
    for (std::sregex_iterator it(typings.begin(), typings.end(), operation), end; it != end; ++it) {
        resolves_to[(*it)[1].str()] = (*it)[2].str();
    }
    for (const auto& op : tivax::bridge::operations()) {
        EXPECT_EQ(resolves_to[op.name], declared.at(op.answer)) << op.name;
    }
    // What a restore answers, as its interface spells it.
    const std::regex destination(R"(interface RestoreDestination \{[^}]*\n\s*pathdestination: string \| null;)");
    EXPECT_TRUE(std::regex_search(typings, destination));
}

// The README's list of the headers every answer of the app origin carries,
// each with its value where the README gives one.
TEST(HeadersListing, TheReadmeNamesTheHeadersOfEveryAnswer) {
    const auto readme = source_text("README.md");
    const auto start = readme.find("- **Headers.**");
    ASSERT_NE(start, std::string::npos);
    const auto item = readme.substr(start, readme.find("\n- ", start + 1) - start);

    std::set<std::string> named, sent;
    const std::regex header(R"(`([A-Za-z]+(?:-[A-Za-z]+)+)(?::\s+([^`]+))?`)");
    const auto headers = tivax::bridge::page_headers("text/plain", 0);
    for (std::sregex_iterator it(item.begin(), item.end(), header), end; it != end; ++it) {
        const auto name = (*it)[1].str();
        named.insert(name);
        if (!(*it)[2].matched) continue;
        const auto value = std::regex_replace((*it)[2].str(), std::regex(R"(\s+)"), " ");
        const auto found = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
        if (found != headers.end()) {
            EXPECT_EQ(value, found->second) << name;
        }
    }
    for (const auto& [name, value] : headers) sent.insert(name);
    EXPECT_EQ(named, sent);
}

// The typings package is versioned as the shell it declares.
TEST(TypesPackage, CarriesTheShellsVersion) {
    const auto package = Json::parse(source_text("bridge/types/package.json"));
    EXPECT_EQ(package.at("version"), tivax::version);
    EXPECT_EQ(package.at("types"), "index.d.ts");
}

}  // namespace

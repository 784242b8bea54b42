#include "frame_keys.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tivax::platform {
namespace {

std::string key(int n) {
    std::string text = std::to_string(n);
    return std::string(DocumentKey::key_length - text.size(), 'a') + text;
}

TEST(DocumentKey, KnowsTheKeyAsTheDocumentThatRegisteredIt) {
    DocumentKey document;
    ASSERT_TRUE(document.add(key(1) + " tivax://app tivax://app/index.html#/a b"));
    const auto caller = document.find(key(1));
    ASSERT_TRUE(caller);
    EXPECT_TRUE(caller->top_frame);
    EXPECT_EQ(caller->origin, "tivax://app");
    EXPECT_EQ(caller->href, "tivax://app/index.html#/a b");

    // key(1) is 31 letters a and a 1.
    for (const std::string& unknown : {key(4), std::string(31, 'a'), std::string(31, 'a') + "10", std::string(),
                                       std::string(31, 'A') + "1"})
        EXPECT_FALSE(document.find(unknown)) << unknown;
    document.clear();
    EXPECT_FALSE(document.find(key(1)));
    EXPECT_FALSE(document.find(""));
}

TEST(DocumentKey, AKeyDiesWithItsDocument) {
    DocumentKey document;
    ASSERT_TRUE(document.add(key(1) + " tivax://app tivax://app/index.html"));
    // document.open keeps the document's key: registering it again changes nothing.
    ASSERT_TRUE(document.add(key(1) + " tivax://app tivax://app/index.html"));
    EXPECT_TRUE(document.find(key(1)));
    // The next document's key replaces it.
    ASSERT_TRUE(document.add(key(2) + " tivax://app tivax://app/settings.html"));
    EXPECT_FALSE(document.find(key(1)));
    EXPECT_EQ(document.find(key(2))->href, "tivax://app/settings.html");
}

TEST(DocumentKey, RefusesRegistrationsOfAnotherForm) {
    DocumentKey document;
    ASSERT_TRUE(document.add(key(9) + " tivax://app tivax://app/"));
    const std::string upper = "ABCDEF" + key(1).substr(6);
    for (const std::string& bad : {
             std::string(),
             key(1),                                 // nothing after the key
             key(1) + " tivax://app",                // no address
             key(1) + "  tivax://app tivax://app/",  // no origin
             key(1).substr(1) + " tivax://app tivax://app/",
             upper + " tivax://app tivax://app/",
             key(1) + "0 tivax://app tivax://app/",
         }) {
        EXPECT_FALSE(document.add(bad)) << bad;
    }
    EXPECT_FALSE(document.find(key(1)));
    EXPECT_FALSE(document.find(upper));
    // What it had is kept.
    EXPECT_TRUE(document.find(key(9)));
}

}  // namespace
}  // namespace tivax::platform

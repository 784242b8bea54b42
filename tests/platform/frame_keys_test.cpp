#include "frame_keys.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tivax::platform {
namespace {

std::string key(int n) {
    std::string text = std::to_string(n);
    return std::string(FrameKeys::key_length - text.size(), 'a') + text;
}

TEST(FrameKeys, KnowsEachKeyAsTheFrameThatRegisteredIt) {
    FrameKeys frames;
    ASSERT_TRUE(frames.add(key(1) + " 1 tivax://app tivax://app/index.html#/a b"));
    ASSERT_TRUE(frames.add(key(2) + " 0 http://127.0.0.1:8000 http://127.0.0.1:8000/x?y"));
    ASSERT_TRUE(frames.add(key(3) + " 0 null about:srcdoc"));

    const auto top = frames.find(key(1));
    ASSERT_TRUE(top);
    EXPECT_TRUE(top->top_frame);
    EXPECT_EQ(top->origin, "tivax://app");
    EXPECT_EQ(top->href, "tivax://app/index.html#/a b");
    const auto framed = frames.find(key(2));
    ASSERT_TRUE(framed);
    EXPECT_FALSE(framed->top_frame);
    EXPECT_EQ(framed->origin, "http://127.0.0.1:8000");
    EXPECT_EQ(frames.find(key(3))->origin, "null");

    // key(1) is 31 letters a and a 1.
    for (const std::string& unknown : {key(4), std::string(31, 'a'), std::string(31, 'a') + "10", std::string(),
                                       std::string(31, 'A') + "1"})
        EXPECT_FALSE(frames.find(unknown)) << unknown;
    frames.clear();
    EXPECT_FALSE(frames.find(key(1)));
}

TEST(FrameKeys, RefusesRegistrationsOfAnotherForm) {
    FrameKeys frames;
    const std::string upper = "ABCDEF" + key(1).substr(6);
    for (const std::string& bad : {
             std::string(),
             key(1),                                   // nothing after the key
             key(1) + " 1 tivax://app",                // no address
             key(1) + " 2 tivax://app tivax://app/",   // not a frame flag
             key(1) + "  1 tivax://app tivax://app/",  // one space too many
             key(1).substr(1) + " 1 tivax://app tivax://app/",
             upper + " 1 tivax://app tivax://app/",
             key(1) + "0 1 tivax://app tivax://app/",
         }) {
        EXPECT_FALSE(frames.add(bad)) << bad;
    }
    EXPECT_FALSE(frames.find(key(1)));
    EXPECT_FALSE(frames.find(upper));
}

TEST(FrameKeys, FramesByTheThousandPushOutOnlyOtherFrames) {
    FrameKeys frames;
    ASSERT_TRUE(frames.add(key(0) + " 1 tivax://app tivax://app/index.html"));
    for (int n = 1; n <= 1000; ++n) ASSERT_TRUE(frames.add(key(n) + " 0 http://127.0.0.1:8000 http://127.0.0.1:8000/"));
    EXPECT_TRUE(frames.find(key(0)));
    EXPECT_TRUE(frames.find(key(1000)));
    EXPECT_TRUE(frames.find(key(1001 - static_cast<int>(FrameKeys::framed_kept))));
    EXPECT_FALSE(frames.find(key(1000 - static_cast<int>(FrameKeys::framed_kept))));

    // Reloading the top frame keeps the newest of its documents.
    for (int n = 2000; n < 2000 + static_cast<int>(FrameKeys::top_frames_kept); ++n)
        ASSERT_TRUE(frames.add(key(n) + " 1 tivax://app tivax://app/index.html"));
    EXPECT_FALSE(frames.find(key(0)));
    EXPECT_TRUE(frames.find(key(2000)));
}

}  // namespace
}  // namespace tivax::platform

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "platform.hpp"
#include "test_support.hpp"

namespace tivax::platform {
namespace {

using store::testing::read_file;
using store::testing::TempFolder;
using store::testing::write_file;

mode_t mode_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("stat failed: " + path);
    return info.st_mode & 07777;
}

TEST(ReplaceFile, WritesTheExactBytesOwnerOnly) {
    TempFolder folder;
    std::string path = folder.file("config.json");
    mode_t old_umask = ::umask(0);
    for (const std::string& contents : {std::string("{\r\n}"), std::string(), std::string("a\0b\xFF", 4), std::string(300000, 'z')}) {
        replace_file(path, contents);
        EXPECT_EQ(read_file(path), contents);
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(folder.entries(), std::set<std::string>{"config.json"});
    }
    ::umask(old_umask);
}

TEST(ReplaceFile, AWorldReadableFileBecomesOwnerOnly) {
    TempFolder folder;
    std::string path = folder.file("config.json");
    write_file(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    replace_file(path, "new");
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(mode_of(path), 0600u);
}

// Each failure is hit at a different step: creating the temporary file,
// writing it, and renaming it over the target.
TEST(ReplaceFile, AFailureNamesThePathAndLeavesEverythingAsItWas) {
    struct Case {
        const char* name;
        std::function<std::string(const TempFolder&)> prepare;  // gives the target path
        bool limit_size;
    };
    const Case cases[] = {
        {"parent is a file",
         [](const TempFolder& f) {
             write_file(f.file("plain"), "");
             return f.file("plain") + "/config.json";
         },
         false},
        {"file size limit",
         [](const TempFolder& f) {
             write_file(f.file("config.json"), "old contents");
             return f.file("config.json");
         },
         true},
        {"target is a folder",
         [](const TempFolder& f) {
             std::filesystem::create_directories(f.file("config.json") + "/inside");
             return f.file("config.json");
         },
         false},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        std::string path = c.prepare(folder);
        auto entries = folder.entries();
        std::string old = std::filesystem::is_regular_file(path) ? read_file(path) : "";
        try {
            std::optional<store::testing::FileSizeLimit> limit;
            if (c.limit_size) limit.emplace(4);
            replace_file(path, std::string(10000, 'n'));
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const std::runtime_error& error) {
            EXPECT_TRUE(store::testing::contains(error.what(), path)) << c.name;
        }
        EXPECT_EQ(folder.entries(), entries) << c.name;
        if (std::filesystem::is_regular_file(path)) {
            EXPECT_EQ(read_file(path), old) << c.name;
        }
    }
}

}  // namespace
}  // namespace tivax::platform

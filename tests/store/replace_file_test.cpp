/*
 * Checks replace_file on every platform. It must write exactly the given bytes, leave only the
 * target in its folder, and on failure throw a runtime_error that names the path. A failure must
 * also leave the folder's entries and any old contents as they were. Each failure case builds its
 * scene in a fresh TempFolder and may hold an obstacle during the call. The folder's state is then
 * compared before and after.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "platform.hpp"
#include "test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include "file_size_limit.hpp"
#endif

namespace tivax::platform {
namespace {

using store::testing::read_file;
using store::testing::TempFolder;
using store::testing::write_file;

TEST(ReplaceFile, WritesTheExactBytesOverWhatWasThere) {
    TempFolder folder;
    std::string path = folder.file("config.json");
    // The pointer-and-length constructor keeps the embedded '\0' and the 0xFF byte, which a plain
    // literal would cut off at the NUL.
    for (const std::string& contents : {std::string("{\r\n}"), std::string(), std::string("a\0b\xFF", 4), std::string(300000, 'z')}) {
        replace_file(path, contents);
        EXPECT_EQ(read_file(path), contents);
        // Only config.json may remain after every call, so a temporary file left beside the target
        // fails here.
        EXPECT_EQ(folder.entries(), std::set<std::string>{"config.json"});
    }
}

// Something that makes the replacement fail while it is held.
using Obstacle = std::function<std::shared_ptr<void>(const std::string& path)>;

// Each failure is hit at a different step: creating the temporary file,
// writing it, and renaming it over the target.
TEST(ReplaceFile, AFailureNamesThePathAndLeavesEverythingAsItWas) {
    // prepare builds the scene in the given folder and returns the path to replace; obstacle, when
    // set, is called just before replace_file and what it returns is held until the try block
    // ends.
    struct Case {
        const char* name;
        std::function<std::string(const TempFolder&)> prepare;  // gives the target path
        Obstacle obstacle;
    };
    const auto old_file = [](const TempFolder& f) {
        write_file(f.file("config.json"), "old contents");
        return f.file("config.json");
    };
    const Case cases[] = {
        {"parent is a file",
         [](const TempFolder& f) {
             // An ordinary file named plain is then used as a folder in the path, so nothing can
             // be created under it.
             write_file(f.file("plain"), "");
             return f.file("plain") + "/config.json";
         },
         nullptr},
        {"target is a folder",
         [](const TempFolder& f) {
             // config.json is a folder with a child, so a file cannot take its place.
             std::filesystem::create_directories(f.file("config.json") + "/inside");
             return f.file("config.json");
         },
         nullptr},
#ifdef _WIN32
        // Another program has the old file open without delete sharing.
        {"target open elsewhere", old_file,
         [](const std::string& path) -> std::shared_ptr<void> {
             HANDLE held = CreateFileW(std::filesystem::path(path).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
             if (held == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot hold " + path);
             // The shared_ptr deleter closes the handle when held goes out of scope.
             return {held, [](HANDLE handle) { CloseHandle(handle); }};
         }},
#else
        {"file size limit", old_file,
         [](const std::string&) { return std::make_shared<store::testing::FileSizeLimit>(4); }},
#endif
    };
    for (const auto& c : cases) {
        TempFolder folder;
        std::string path = c.prepare(folder);
        auto entries = folder.entries();
        // A folder or an unreachable path has no old contents, and only regular files are compared
        // afterwards.
        std::string old = std::filesystem::is_regular_file(path) ? read_file(path) : "";
        try {
            // held lives inside the try, so the obstacle is released before the checks below look
            // at the folder.
            std::shared_ptr<void> held;
            if (c.obstacle) held = c.obstacle(path);
            replace_file(path, std::string(10000, 'n'));
            // Reached only when replace_file returned normally, which is a failure for this case.
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const std::runtime_error& error) {
            // Any exception that is not a runtime_error is not caught here and fails the whole
            // test.
            EXPECT_TRUE(store::testing::contains(error.what(), path)) << c.name;
        }
        // The same set of names as before means no temporary file stayed behind and nothing was
        // removed.
        EXPECT_EQ(folder.entries(), entries) << c.name;
        if (std::filesystem::is_regular_file(path)) {
            EXPECT_EQ(read_file(path), old) << c.name;
        }
    }
}

}  // namespace
}  // namespace tivax::platform

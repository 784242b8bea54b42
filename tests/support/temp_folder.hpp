/*
 * Makes a fresh, uniquely named folder under the system temporary directory for each test and
 * deletes it with everything in it on destruction. The constructor picks random names until
 * create_directory reports a new folder, so an existing folder is never reused. file joins a name
 * onto the folder, and entries lists its direct children by name only, which the tests compare
 * before and after an operation.
 */
#pragma once

#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tivax::testing {

// A fresh folder per test, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::random_device seed;
        std::mt19937_64 random(seed());
        // Up to 16 random names are tried; create_directory returns false for one that already
        // exists, so a clash just moves on to the next try.
        for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
            auto candidate = std::filesystem::temp_directory_path() / ("tivax-test-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate)) path_ = candidate;
        }
        if (path_.empty()) throw std::runtime_error("cannot make a temporary folder");
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ignored;
        // Owner permissions are restored first so remove_all can enter the folder even if a test
        // took them away; errors are ignored so the destructor never throws.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

    std::set<std::string> entries() const {
        std::set<std::string> names;
        // Only direct children are listed, by file name without the folder path, so the result is
        // a sorted set.
        for (const auto& entry : std::filesystem::directory_iterator(path_)) names.insert(entry.path().filename().string());
        return names;
    }

private:
    std::filesystem::path path_;
};

}  // namespace tivax::testing

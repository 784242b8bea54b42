// File modes: POSIX only.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

TEST(ReplaceFile, NewFilesAreOwnerOnlyWhateverTheUmask) {
    TempFolder folder;
    std::string path = folder.file("config.json");
    // umask(0) disables masking, so a 0600 result must come from replace_file itself and not from
    // the test process's mask; the old mask is put back after the loop.
    mode_t old_umask = ::umask(0);
    // The first pass creates the file and the second replaces it, once with short CR LF text and
    // once with 300000 bytes.
    for (const std::string& contents : {std::string("{\r\n}"), std::string(300000, 'z')}) {
        replace_file(path, contents);
        EXPECT_EQ(mode_of(path), 0600u);
    }
    ::umask(old_umask);
}

TEST(ReplaceFile, AWorldReadableFileBecomesOwnerOnly) {
    TempFolder folder;
    std::string path = folder.file("config.json");
    write_file(path, "old");
    // Starting from 0644 shows that replace_file does not carry the old file's mode over to the
    // new one.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    replace_file(path, "new");
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(mode_of(path), 0600u);
}

}  // namespace
}  // namespace tivax::platform

// Settings-file reads and folders where POSIX file kinds and modes matter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "platform.hpp"
#include "store/config_file.hpp"
#include "test_support.hpp"

namespace tivax::store {
namespace {

using testing::contains;
using testing::store_error_of;

mode_t mode_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("stat failed: " + path);
    return info.st_mode & 07777;
}

TEST(PosixSettingsFile, AFifoIsRefusedWithoutWaitingForAWriter) {
    testing::TempFolder folder;
    std::string path = folder.file("config.json");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [&] { return store_error_of([&] { (void)conf_read(path); }); });
    if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "conf_read blocked on the FIFO";
        // Give the blocked reader a writer and an end of file, so the test can end.
        int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(contains(read.get(), "it is a FIFO, not a regular file"));
}

TEST(PosixSettingsFile, ALinkToADeviceIsRefused) {
    testing::TempFolder folder;
    std::string path = folder.file("config.json");
    ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
    EXPECT_TRUE(contains(store_error_of([&] { (void)conf_read(path); }), "it is a character device, not a regular file"));
}

TEST(PosixPageFile, OnlyARegularFileOpensAndNothingWaitsForAWriter) {
    testing::TempFolder folder;
    const std::string fifo = folder.file("page.js");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto refusal_of = [](const std::string& path) {
        try {
            (void)platform::open_regular_file(path);
            return std::string("opened");
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    };
    auto opened = std::async(std::launch::async, [&] { return refusal_of(fifo); });
    if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "open_regular_file blocked on the FIFO";
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(contains(opened.get(), "it is a FIFO, not a regular file"));
    EXPECT_TRUE(contains(refusal_of("/dev/zero"), "it is a character device, not a regular file"));
    EXPECT_FALSE(platform::open_regular_file(folder.path().string()));
    EXPECT_FALSE(platform::open_regular_file(folder.file("missing")));
}

TEST(PosixFolders, NewFoldersAreOwnerOnlyAndExistingOnesKeepTheirMode) {
    testing::TempFolder folder;
    std::string existing = folder.file("existing");
    ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
    // Open to all, and so strict that the owner could not write.
    for (mode_t mask : {mode_t{0000}, mode_t{0277}}) {
        std::string created = existing + "/Tivax-" + std::to_string(mask);
        mode_t old_umask = ::umask(mask);
        platform::system().create_folders(created + "/inner");
        platform::system().create_folders(created + "/inner");  // again: already there
        ::umask(old_umask);
        EXPECT_EQ(mode_of(existing), 0755u);
        EXPECT_EQ(mode_of(created), 0700u) << "umask " << mask;
        EXPECT_EQ(mode_of(created + "/inner"), 0700u) << "umask " << mask;
    }
}

}  // namespace
}  // namespace tivax::store

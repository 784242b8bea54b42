// The product executable on a system it refuses (Linux): the whole program,
// with the real system behind it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// It reads no arguments: --version, which the preview answers, changes nothing.
TEST(ProductBinary, RefusesThisSystemAndLeavesNothing) {
    for (const std::string arguments : {"", " --version"}) {
        SCOPED_TRACE("arguments:" + arguments);
        const fs::path root = fs::temp_directory_path() / ("tivax-product-" + std::to_string(::getpid()));
        fs::remove_all(root);
        auto err = root / "stderr.txt";
        auto out = root / "stdout.txt";
        auto home = root / "home";
        fs::create_directories(home);
        std::string command = "env -u APP_MODE HOME='" + home.string() + "' XDG_DATA_HOME='" +
                              (home / "data").string() + "' '" TIVAX_PRODUCT_BINARY "'" + arguments + " >'" +
                              out.string() + "' 2>'" + err.string() + "'";
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        std::stringstream report;
        report << std::ifstream(err).rdbuf();
        EXPECT_EQ(report.str(), "Unsupported OS\n");
        EXPECT_EQ(fs::file_size(out), 0u);
        for (const auto& entry : fs::recursive_directory_iterator(home)) {
            EXPECT_NE(entry.path().filename(), "Tivax") << entry.path();
            EXPECT_NE(entry.path().filename(), "WBV_Tivax") << entry.path();
        }
        fs::remove_all(root);
    }
}

}  // namespace

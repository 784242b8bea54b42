// The address the window opens: the page at its origin's root, so that a
// page's router starts on "/".
#include <gtest/gtest.h>

#include "web_text.hpp"

namespace {

TEST(StartAddress, OpensTheEntryAtTheRoot) {
    const std::pair<const char*, const char*> cases[]{
        {"/opt/tivax/htmlui/index.html", "tivax://app/"},
        {"C:\\Program Files\\Tivax\\htmlui\\index.html", "tivax://app/"},
        {"/opt/tivax/htmlui/roundtrip.html", "tivax://app/roundtrip.html"},
        {"/opt/pages/a b#%.html", "tivax://app/a%20b%23%25.html"},
        {"/opt/pages/caf\xc3\xa9.html", "tivax://app/caf%C3%A9.html"},
        {"http://localhost:5173/index.html", "http://localhost:5173/"},
        {"http://localhost:5173/", "http://localhost:5173/"},
        {"http://localhost:5173/app/index.html", "http://localhost:5173/app/index.html"},
        {"http://localhost:5173/index.html?x", "http://localhost:5173/index.html?x"},
    };
    for (const auto& [url, address] : cases) EXPECT_EQ(tivax::platform::web_text::start_address(url), address) << url;
}

}  // namespace

// The production page's files: which request reaches which file, and what
// it is served as.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/page_files.hpp"
#include "support/fake_system.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using tivax::bridge::PageFiles;
using tivax::platform::Navigation;
using tivax::bridge::content_type_for;
using tivax::bridge::resolve_page_request;

// Names here are UTF-8 on every system (a narrow path is the ANSI code page
// on Windows).
fs::path utf8_path(const char* name) { return fs::path(std::u8string(name, name + std::strlen(name))); }

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

struct PageFolder : ::testing::Test {
    tivax::testing::TempFolder temp;
    const fs::path& root = temp.path();
    fs::path pages = root / "htmlui";

    void SetUp() override {
        write(pages / "index.html", "<p>index</p>");
        write(pages / "assets" / "index-4f2a.js", "export {}");
        write(pages / "assets" / "index.html", "<p>assets</p>");
        write(pages / "a b.css", "p{}");
        write(pages / utf8_path("caf\xc3\xa9.json"), "{}");
        write(root / "secret.txt", "outside");
        write(root / "htmlui-other" / "index.html", "<p>sibling</p>");
    }
};

TEST_F(PageFolder, RequestsResolveInsideTheFolderOnly) {
    const struct {
        const char* path;
        const char* file;  // relative to the page folder; null: refused
    } cases[]{
        {"/", "index.html"},
        {"/index.html", "index.html"},
        {"/assets/index-4f2a.js", "assets/index-4f2a.js"},
        {"/assets/", "assets/index.html"},
        {"//assets//index-4f2a.js", "assets/index-4f2a.js"},
        {"/a%20b.css", "a b.css"},
        {"/caf%C3%A9.json", "caf\xc3\xa9.json"},
        {"/%61ssets/index-4f2a.js", "assets/index-4f2a.js"},
        {"/missing.js", nullptr},
        {"/assets", nullptr},  // a folder is not a file
        {"/../secret.txt", nullptr},
        {"/assets/../../secret.txt", nullptr},
        {"/%2e%2e/secret.txt", nullptr},
        {"/%2E%2E%2Fsecret.txt", nullptr},
        {"/..%2fsecret.txt", nullptr},
        {"/..%5csecret.txt", nullptr},
        {"/assets\\..\\..\\secret.txt", nullptr},
        {"/./index.html", nullptr},
        {"/index.html%00.js", nullptr},
        {"/index.html%", nullptr},
        {"/index.html%zz", nullptr},
        {"/C:/Windows/win.ini", nullptr},
        {"/index.html:stream", nullptr},
        {"/../htmlui-other/index.html", nullptr},
        {"index.html", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto file = resolve_page_request(pages, c.path);
        if (c.file == nullptr) {
            EXPECT_FALSE(file.has_value()) << c.path << " -> " << (file ? file->string() : "");
        } else {
            ASSERT_TRUE(file.has_value()) << c.path;
            EXPECT_EQ(*file, fs::canonical(pages / utf8_path(c.file))) << c.path;
        }
    }
}

#ifndef _WIN32
TEST_F(PageFolder, SymlinksMayNotLeadOutside) {
    fs::create_symlink(root / "secret.txt", pages / "linked.txt");
    fs::create_directory_symlink(root, pages / "up");
    fs::create_symlink(pages / "index.html", pages / "home.html");
    EXPECT_FALSE(resolve_page_request(pages, "/linked.txt"));
    EXPECT_FALSE(resolve_page_request(pages, "/up/secret.txt"));
    EXPECT_EQ(resolve_page_request(pages, "/home.html"), fs::canonical(pages / "index.html"));
}
#endif

std::string read_all(tivax::platform::OpenFile& file) {
    std::string bytes;
    char chunk[3];  // several reads even for a short file
    while (const auto got = file.read(chunk, sizeof chunk)) bytes.append(chunk, got);
    return bytes;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers expected_headers(const std::string& type, std::size_t length) {
    return {{"Content-Type", type},
            {"Content-Length", std::to_string(length)},
            {"X-Content-Type-Options", "nosniff"},
            {"Cache-Control", "no-cache"},
            {"Access-Control-Allow-Origin", "tivax://app"}};
}

TEST_F(PageFolder, EveryAnswerCarriesTheSameHeaders) {
    const PageFiles files(pages);
    const auto script = files.serve({"/assets/index-4f2a.js", false});
    EXPECT_EQ(script.status, 200);
    ASSERT_TRUE(script.body);
    EXPECT_EQ(script.body->size(), 9u);
    EXPECT_EQ(read_all(*script.body), "export {}");
    EXPECT_EQ(script.headers, expected_headers("text/javascript; charset=utf-8", 9));

    const auto missing = files.serve({"/missing.js", false});
    EXPECT_EQ(missing.status, 404);
    EXPECT_FALSE(missing.body);
    EXPECT_EQ(missing.headers, expected_headers("text/plain; charset=utf-8", 0));
}

// A router's path reloaded in the window is answered with the page, as a
// development server answers it, whatever its last segment looks like; a
// script's request for a missing file stays missing.
TEST_F(PageFolder, DocumentRequestsForRoutesGetTheIndex) {
    write(pages / "assets" / "note", "no extension");
    const struct {
        const char* path;
        bool document;
        const char* body;  // null: 404
    } cases[]{
        {"/settings", true, "<p>index</p>"},
        {"/settings/", true, "<p>index</p>"},
        {"/backups/2026/restore", true, "<p>index</p>"},
        {"/restore/2026.12.17", true, "<p>index</p>"},
        {"/restore/photo.jpg", true, "<p>index</p>"},
        {"/restore/v1.2.3/notes.txt", true, "<p>index</p>"},
        {"/restore/a%2Fb.txt", true, "<p>index</p>"},       // a file name with a slash in it
        {"/restore/C:%5Cdata%5Cx.doc", true, "<p>index</p>"},
        {"/assets", true, "<p>index</p>"},                  // a folder is not a file
        {"/assets/missing.css", true, "<p>index</p>"},
        {"/.well-known", true, "<p>index</p>"},
        {"/../secret.txt", true, "<p>index</p>"},           // never the file outside
        {"/%2e%2e/secret.txt", true, "<p>index</p>"},
        {"/assets/", true, "<p>assets</p>"},                // a folder with its own index.html
        {"/assets/note", true, "no extension"},             // a file is served as itself
        {"/assets/index-4f2a.js", true, "export {}"},
        {"/settings", false, nullptr},                      // a script's fetch gets no page
        {"/restore/photo.jpg", false, nullptr},
        {"/missing.js", false, nullptr},
        {"/../secret.txt", false, nullptr},
    };
    const PageFiles files(pages);
    for (const auto& c : cases) {
        const auto answer = files.serve({c.path, c.document});
        if (c.body == nullptr) {
            EXPECT_EQ(answer.status, 404) << c.path;
            EXPECT_FALSE(answer.body) << c.path;
        } else {
            EXPECT_EQ(answer.status, 200) << c.path;
            ASSERT_TRUE(answer.body) << c.path;
            EXPECT_EQ(read_all(*answer.body), c.body) << c.path;
        }
    }
    EXPECT_EQ(files.serve({"/restore/photo.jpg", true}).headers, expected_headers("text/html; charset=utf-8", 12));
}

// The top frame may show the app's pages only: a file of the app that is
// not HTML is no place for it, wherever the address came from.
TEST_F(PageFolder, TheTopFrameStaysOnTheAppsPages) {
    write(pages / "about.htm", "<p>about</p>");
    write(pages / "assets" / "data-x.json", "{}");
    tivax::testing::FakeSystem sys;
    tivax::platform::Window* no_window = nullptr;
    tivax::bridge::ClientAPI api{sys, "/nonexistent/config.json", no_window};
    const tivax::bridge::Bridge production{api, tivax::bridge::PageOrigin::app(), PageFiles(pages)};
    const tivax::bridge::Bridge development{api, tivax::bridge::PageOrigin::server("http://localhost:5173/")};
    const struct {
        const char* url;
        Navigation where;
    } cases[]{
        {"tivax://app/", Navigation::stay},
        {"tivax://app/index.html?x=1#top", Navigation::stay},
        {"tivax://app/about.htm", Navigation::stay},
        {"tivax://app/assets/", Navigation::stay},
        {"tivax://app/restore/photo.jpg", Navigation::stay},  // a route: no such file
        {"tivax://app/assets/data-x.json", Navigation::not_a_page},
        {"tivax://app/assets/data-x.json?v=2#a", Navigation::not_a_page},
        {"TIVAX://APP/assets/index-4f2a.js", Navigation::not_a_page},
        {"tivax://app/a%20b.css", Navigation::not_a_page},
        {"tivax://app/caf%C3%A9.json", Navigation::not_a_page},
        {"https://example.com/x.json", Navigation::open_in_browser},
        {"tivax://evil/assets/data-x.json", Navigation::refuse},
    };
    for (const auto& c : cases) EXPECT_EQ(production.navigation(c.url), c.where) << c.url;
    // Development pages are the server's to answer.
    EXPECT_EQ(development.navigation("http://127.0.0.1:5173/src/main.tsx"), Navigation::stay);
}

TEST(PageFolderMissing, AnswersNotFoundForEveryRequest) {
    tivax::testing::TempFolder temp;
    const PageFiles files(temp.path() / "no-such-folder");
    for (const bool document : {true, false}) {
        EXPECT_EQ(files.serve({"/", document}).status, 404);
        EXPECT_EQ(files.serve({"/settings", document}).status, 404);
    }
}

TEST_F(PageFolder, AFileIsOpenedWhenServedAndReadOnlyAfterwards) {
    // The backend reads the body off the UI thread: serving reads nothing.
    const auto served = PageFiles(pages).serve({"/index.html", false});
    ASSERT_TRUE(served.body);
    const auto size = served.body->size();
    {
        std::fstream in_place(pages / "index.html", std::ios::in | std::ios::out | std::ios::binary);
        in_place << std::string(size, 'x');
    }
    EXPECT_EQ(read_all(*served.body), std::string(size, 'x'));
}

TEST_F(PageFolder, ABodyReadsAgainFromWhereItIsSought) {
    // The Windows web view rewinds a response stream before it reads it.
    const auto served = PageFiles(pages).serve({"/assets/index-4f2a.js", false});
    ASSERT_TRUE(served.body);
    auto& body = *served.body;
    EXPECT_EQ(read_all(body), "export {}");
    const std::pair<std::uint64_t, const char*> cases[]{{0, "export {}"}, {7, "{}"}, {9, ""}, {1u << 20, ""}, {1, "xport {}"}};
    for (const auto& [offset, rest] : cases) {
        body.seek(offset);
        EXPECT_EQ(read_all(body), rest) << offset;
    }
}

TEST(ContentTypes, FollowTheExtension) {
    const std::pair<const char*, const char*> cases[]{
        {"index.html", "text/html; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"worker.mjs", "text/javascript; charset=utf-8"},
        {"STYLE.CSS", "text/css; charset=utf-8"},
        {"data.json", "application/json"},
        {"logo.svg", "image/svg+xml"},
        {"logo.png", "image/png"},
        {"photo.jpg", "image/jpeg"},
        {"photo.webp", "image/webp"},
        {"favicon.ico", "image/x-icon"},
        {"font.woff2", "font/woff2"},
        {"module.wasm", "application/wasm"},
        {"app.js.map", "application/json"},
        {"notes.txt", "text/plain; charset=utf-8"},
        {"font.woff", "font/woff"},
        {"anim.gif", "image/gif"},
        {"archive.tar.gz", "application/octet-stream"},
        {"Makefile", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

}  // namespace

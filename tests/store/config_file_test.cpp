/*
 * Checks that write_json_config and conf_read carry JSON values through a file of two members,
 * salt and cypher, whose cypher holds a token sealed with a key derived from the passphrase
 * setting and the salt. The tests pin the file's exact text, its line ends, the token's timestamp
 * and a key derivation done separately with OpenSSL's PBKDF2. Paths that cannot be read give
 * nullopt, while content that is empty, altered or missing a member throws a store error. Failed
 * writes leave the old file in place. Each test gets its own temporary folder through the
 * ConfigFile fixture.
 */
#include "store/config_file.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <limits>
#include <regex>

#include "store/codec.hpp"
#include "store/document.hpp"
#include "store/fernet.hpp"
#include "test_support.hpp"

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_size_limit.hpp"
#endif

namespace tivax::store {
namespace {

using nlohmann::ordered_json;
using testing::contains;
using testing::read_file;
using testing::store_error_of;
using testing::text_of;
using testing::write_file;

// Decoded here independently of the store's own decoding.
std::string build_passphrase() {
    // Each pair of hex digits becomes one byte, so the passphrase has half as many bytes as the
    // hex text.
    std::string hex = TIVAX_TEST_PASSPHRASE_HEX, bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Whole seconds since the epoch, the same unit as the timestamp read from the token below.
std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class ConfigFile : public ::testing::Test {
protected:
    // path is built from folder, so folder must stay declared first for it to exist when path is
    // initialised.
    testing::TempFolder folder;
    std::string path = folder.file("config.json");

    // Parses the file as plain JSON, so tests can look at the salt and cypher members without
    // decrypting anything.
    ordered_json members() const { return ordered_json::parse(read_file(path)); }
};

TEST_F(ConfigFile, RoundTripsEveryKindOfValue) {
    // The values cover both integer extremes, a large double, control characters, quotes and
    // nested empty containers, because dump would show an integer turned float or a reordered
    // member.
    const ordered_json values[] = {
        nullptr,
        true,
        42,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
        3.25,
        1e300,
        "\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \x01 \n \" \\",
        ordered_json::object(),
        ordered_json::array(),
        ordered_json::parse(R"({"token": "abc", "list": [1, [2.5, {}], {"deep": {"x": null}}], "empty": [], "a": false})"),
    };
    for (const auto& value : values) {
        // Each write replaces the same file, so each read sees only the latest value.
        write_json_config(path, value);
        auto back = conf_read(path);
        ASSERT_TRUE(back.has_value()) << value.dump();
        // Text comparison: member order and integer-versus-float must survive too.
        EXPECT_EQ(back->dump(), value.dump());
    }
}

TEST_F(ConfigFile, TwoWritesOfOneValueDifferInSaltAndCypher) {
    // Two separate files hold the same value so their salt and cypher can be compared side by
    // side.
    std::string second = folder.file("second.json");
    write_json_config(path, "same");
    write_json_config(second, "same");
    auto a = members(), b = ordered_json::parse(read_file(second));
    EXPECT_NE(a["salt"], b["salt"]);
    EXPECT_NE(a["cypher"], b["cypher"]);
    EXPECT_EQ(conf_read(path), ordered_json("same"));
    EXPECT_EQ(conf_read(second), ordered_json("same"));
}

// The file is text: CR LF line ends on Windows, LF elsewhere.
#ifdef _WIN32
const std::string written_line_end = "\r\n";
#else
// The expected line end for the written layout on this platform.
const std::string written_line_end = "\n";
#endif

// Drops every CR and writes line_end for each LF, so both kinds of input give one result: "a\r\nb"
// with "\n" gives "a\nb".
std::string with_line_ends(const std::string& text, const std::string& line_end) {
    std::string out;
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            out += line_end;
        } else {
            out += c;
        }
    }
    return out;
}

TEST_F(ConfigFile, FileHasTheExactLayout) {
    // Times taken just before and just after the write bracket the timestamp sealed into the
    // token.
    std::uint64_t before = now_seconds();
    write_json_config(path, {{"token", "abc"}});
    std::uint64_t after = now_seconds();
    std::string text = read_file(path);

    const std::string& end = written_line_end;
    // A padded salt of 22 digits and "==" encodes 16 bytes: five full groups of three bytes plus
    // one byte left over. The closing brace has no line end after it.
    const std::regex layout("\\{" + end + "    \"salt\": \"[A-Za-z0-9_-]{22}==\"," + end +
                            "    \"cypher\": \"[A-Za-z0-9_-]+={0,2}\"" + end + "\\}");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
    // Every byte of the file must be ASCII.
    for (char c : text) EXPECT_LT(static_cast<unsigned char>(c), 0x80);

    // The cypher member is decoded once into the token text, which fernet::decode then decodes
    // into raw bytes.
    auto token = fernet::decode(text_of(*base64url_decode(members()["cypher"].get<std::string>())));
    std::uint64_t stamp = 0;
    // Bytes 1 to 8 follow the one-byte version and are read big-endian: each byte shifts the
    // earlier ones up by 8 bits.
    for (std::size_t i = 1; i <= 8; ++i) stamp = stamp << 8 | token[i];
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
}

// A file copied between systems keeps its line ends; either kind reads back.
TEST_F(ConfigFile, ReadsFilesWithEitherKindOfLineEnd) {
    const ordered_json value = {{"token", "abc"}, {"n", 1}};
    write_json_config(path, value);
    const std::string written = read_file(path);
    // The same content is rewritten with LF and then with CR LF line ends, and both must read back
    // as the value.
    for (const std::string line_end : {"\n", "\r\n"}) {
        write_file(path, with_line_ends(written, line_end));
        EXPECT_EQ(conf_read(path), value) << (line_end == "\n" ? "LF" : "CR LF");
    }
}

// Opens a written file with a key OpenSSL derives from the passphrase setting
// and the stored salt: the key, the double encoding and the plaintext
// all have to be right for this to match.
TEST_F(ConfigFile, OpensWithAKeyOpenSslDerivesFromThePassphraseSetting) {
    ordered_json value = {{"token", "\xC3\xA9"}, {"n", 1}};
    write_json_config(path, value);
    auto decoded = base64url_decode(members()["salt"].get<std::string>());
    ASSERT_TRUE(decoded.has_value()) << "the salt is not padded base64url";
    auto salt = *decoded;
    // The stored salt must be exactly salt_bytes long, and the passphrase passphrase_bytes long.
    ASSERT_EQ(salt.size(), salt_bytes);
    std::string passphrase = build_passphrase();
    ASSERT_EQ(passphrase.size(), passphrase_bytes);
    fernet::Key key;
    // PBKDF2 with SHA-256 over kdf_iterations fills key.size() bytes and returns 1 on success.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                                static_cast<int>(salt.size()), static_cast<int>(kdf_iterations), EVP_sha256(),
                                static_cast<int>(key.size()), key.data()),
              1);
    // The cypher is base64url of the token text, so it is decoded once before fernet::open.
    auto plaintext = fernet::open(key, text_of(*base64url_decode(members()["cypher"].get<std::string>())));
    // Unlike the file, the plaintext uses LF line ends on every platform, has four-space indents
    // and escapes non-ASCII.
    EXPECT_EQ(text_of(plaintext.span()), "{\n    \"token\": \"\\u00e9\",\n    \"n\": 1\n}");
}

// An absent file, a missing folder, a plain file used as a folder, the folder itself and the empty
// path all give nullopt, not an error.
TEST_F(ConfigFile, UnreadablePathsGiveNothing) {
    write_file(folder.file("plain"), "");
    for (const std::string& unreadable :
         {folder.file("absent.json"), folder.file("no-folder/config.json"), folder.file("plain/config.json"),
          folder.path().string(), std::string()}) {
        EXPECT_EQ(conf_read(unreadable), std::nullopt) << unreadable;
    }
}

#ifndef _WIN32
// Root reads anything, so under root the read runs in a child that has
// dropped to an unprivileged user.
TEST_F(ConfigFile, AFileWithoutReadPermissionGivesNothing) {
    write_json_config(path, "kept");
    if (::getuid() != 0) {
        // Mode 0 takes every permission away, so a non-root reader is refused.
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
        EXPECT_EQ(conf_read(path), std::nullopt);
        return;
    }
    // The folder is opened to other users so the dropped child can reach the file and meet only
    // the file's own permissions.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Groups and gid are dropped before uid, because once uid is no longer root the other two
        // calls are refused.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        // If the file is still readable to this user the check would prove nothing, so this is
        // reported as its own code.
        if (::access(path.c_str(), R_OK) == 0) ::_exit(2);
        try {
            ::_exit(conf_read(path).has_value() ? 1 : 0);
        } catch (...) {
            ::_exit(4);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Code 3 means the child could not leave root, which skips the test instead of failing it.
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot switch to an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: read a value, 2: the file was readable, 4: threw";
}
#endif

// An empty file, unlike a missing one, is an error and not nullopt.
TEST_F(ConfigFile, AnEmptyFileIsAnError) {
    write_file(path, "");
    EXPECT_TRUE(contains(store_error_of([&] { (void)conf_read(path); }), "not JSON"));
}

TEST_F(ConfigFile, ChangingOneCypherCharacterIsAnErrorAndTheReadChangesNothing) {
    write_json_config(path, "precious");
    const std::string original = read_file(path);
    const std::string cypher = members()["cypher"];
    // Three positions spread across the cypher are each changed in turn, starting from the
    // original text each time.
    for (std::size_t at : {cypher.size() / 3, cypher.size() / 2, 2 * cypher.size() / 3}) {
        std::string changed = cypher;
        // 'A' becomes 'B' and anything else becomes 'A', so the character always changes and stays
        // a base64url digit.
        changed[at] = changed[at] == 'A' ? 'B' : 'A';
        std::string text = original;
        // Only the cypher's text is replaced, so the salt and the layout stay as written.
        text.replace(text.find(cypher), cypher.size(), changed);
        write_file(path, text);
        EXPECT_FALSE(store_error_of([&] { (void)conf_read(path); }).empty()) << "at " << at;
        // The failed read must leave the altered file byte for byte as it was.
        EXPECT_EQ(read_file(path), text);
    }
    // Restoring the original proves the failed reads damaged nothing.
    write_file(path, original);
    EXPECT_EQ(conf_read(path), ordered_json("precious"));
    EXPECT_EQ(read_file(path), original);
}

TEST_F(ConfigFile, AFileWithoutSaltIsAnError) {
    write_json_config(path, "x");
    // Rebuilds the file with the cypher member only.
    write_file(path, "{\n    \"cypher\": \"" + members()["cypher"].get<std::string>() + "\"\n}");
    EXPECT_TRUE(contains(store_error_of([&] { (void)conf_read(path); }), "no \"salt\" member"));
}

#ifndef _WIN32
// POSIX only: the cap on file sizes.
// The old write emptied the file first; a full disk then lost the token.
TEST_F(ConfigFile, AFailedWriteKeepsTheOldValue) {
    write_json_config(path, "old token");
    const std::string before = read_file(path);
    {
        // File sizes are capped at the old file's size, so the 2000-character value cannot be
        // written. The cap ends with this block.
        testing::FileSizeLimit limit(before.size());
        std::string message = store_error_of([&] { write_json_config(path, std::string(2000, 'n')); });
        EXPECT_TRUE(contains(message, path));
    }
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(conf_read(path), ordered_json("old token"));
    // Only config.json is left in the folder, so no partial file from the failed write remains.
    EXPECT_EQ(folder.entries(), std::set<std::string>{"config.json"});
}
#endif

TEST_F(ConfigFile, AValueJsonCannotHoldLeavesTheFileAlone) {
    write_json_config(path, "old token");
    const std::string before = read_file(path);
    // A trailing \xFF is not valid UTF-8, so the write is refused and the old file stays as it
    // was.
    std::string message = store_error_of([&] { write_json_config(path, "bad \xFF text"); });
    EXPECT_TRUE(contains(message, "not valid UTF-8"));
    EXPECT_EQ(read_file(path), before);
}

}  // namespace
}  // namespace tivax::store

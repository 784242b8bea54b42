// The WebView2 window's parts that need no web view: reading a posted call,
// the caller's origin, the paths of the app origin's requests and the
// streams its answers carry, and who listens on a development port.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "webview2_messages.hpp"
#include "webview2_page_stream.hpp"
#include "webview2_scheme.hpp"
#include "windows_listeners.hpp"

namespace {

using namespace tivax::platform::webview2;

// Each case gives the posted text, the id expected (nullopt when the call is refused) and the
// request after the first space. A refused case's request is only printed on failure. The cases
// accept hex-and-dot ids, a bare "7" and "ab.1". They refuse upper case, a minus sign and quote
// characters.
TEST(PageCalls, OnlyDocumentKeyedIdsFollowedByARequestAreRead) {
    struct Case {
        std::wstring text;
        std::optional<std::string> id;
        std::string request;
    };
    // The two max_call_id_length cases bound the id from both sides: exactly that many 'a's is
    // read, one more is refused. "7 " shows the request may be empty once the space is there,
    // while a lone id with no space is refused.
    const Case cases[] = {
        {L"0123456789abcdef.1 {\"op\":\"ping\"}", "0123456789abcdef.1", "{\"op\":\"ping\"}"},
        {L"0123456789abcdef.42 with spaces  inside", "0123456789abcdef.42", "with spaces  inside"},
        {L"7 ", "7", ""},
        {L"ab.1 \U0001F600", "ab.1", "\xF0\x9F\x98\x80"},  // UTF-16 surrogates come out as UTF-8
        {std::wstring(max_call_id_length, L'a') + L" x", std::string(max_call_id_length, 'a'), "x"},
        {std::wstring(max_call_id_length + 1, L'a') + L" x", std::nullopt, ""},
        {L"", std::nullopt, ""},
        {L" {}", std::nullopt, ""},
        {L"0123456789abcdef.1", std::nullopt, ""},  // no request
        {L"ABCDEF.1 x", std::nullopt, ""},          // upper case is no key of ours
        {L"1\"}, {\"id\":2 x", std::nullopt, ""},    // would break out of the reply's JSON
        {L"-1 x", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto call = parse_page_call(c.text);
        // has_value is asserted first so a mismatch stops before an absent id is dereferenced.
        ASSERT_EQ(call.has_value(), c.id.has_value()) << c.request;
        if (!call) continue;
        EXPECT_EQ(call->id, *c.id);
        EXPECT_EQ(call->request, c.request);
    }
}

TEST(Callers, TheOriginIsTheCanonicalSchemeAndAuthority) {
    struct Case {
        std::string source;
        std::string origin;
    };
    const Case cases[] = {
        {"tivax://app/index.html", "tivax://app"},
        {"TIVAX://App/x?y#z", "tivax://app"},
        {"http://localhost:5173/", "http://localhost:5173"},
        {"https://Example.COM:8443/a/b?c", "https://example.com:8443"},
        {"https://example.com", "https://example.com"},
        {"file:///C:/Users/someone/page.html", "file://"},
        {"about:blank", "null"},
        {"", "null"},
    };
    for (const auto& c : cases) {
        // Every case passes true, so top_frame must be true in the loop. The check after it passes
        // false with an app address to show the flag comes from the argument.
        const auto caller = caller_from(c.source, true);
        EXPECT_EQ(caller.origin, c.origin) << c.source;
        EXPECT_EQ(caller.href, c.source);
        EXPECT_TRUE(caller.top_frame);
    }
    EXPECT_FALSE(caller_from("tivax://app/", false).top_frame);
}

TEST(AppOrigin, RequestPathsStayEncodedWithoutQueryOrFragment) {
    struct Case {
        std::string address;
        std::string path;
    };
    const Case cases[] = {
        {"tivax://app/index.html", "/index.html"},
        {"tivax://app/assets/a%20b.js?v=1#top", "/assets/a%20b.js"},
        {"TIVAX://APP/x", "/x"},
        {"tivax://app", "/"},
        {"tivax://app?x", "/"},
        {"tivax://apple/secret", "/"},  // another host, not a path of ours
        {"https://example.com/x", "/"},
        {"tiv", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(app_path(c.address), c.path) << c.address;
}

// A page file in memory that counts its reads and can fail them.
class MemoryFile final : public tivax::platform::OpenFile {
public:
    // reads is held by reference, so the test can watch the count after the stream has taken
    // ownership of the file.
    MemoryFile(std::string bytes, std::atomic<int>& reads, bool failing = false)
        : bytes_(std::move(bytes)), reads_(reads), failing_(failing) {}
    std::uint64_t size() const override { return bytes_.size(); }
    // Each call copies at most 1000 bytes however large most is, so a 4096-byte piece needs at
    // least five calls. At or past the end it copies nothing and returns 0.
    std::size_t read(char* into, std::size_t most) override {
        // Counted before the failure check, so a failing read still counts as one.
        ++reads_;
        if (failing_) throw std::runtime_error("Cannot read the disk");
        // std::string::copy would throw for a start past the end, hence the guard.
        const auto got = at_ < bytes_.size() ? bytes_.copy(into, std::min<std::size_t>(most, 1000), at_) : 0;
        at_ += got;
        return got;
    }
    // Any offset is accepted, even one past the end, where the next read returns 0.
    void seek(std::uint64_t offset) override { at_ = static_cast<std::size_t>(offset); }

private:
    std::string bytes_;
    std::atomic<int>& reads_;
    bool failing_;
    std::size_t at_ = 0;
};

// Byte i is i*7 mod 251, so byte 40 is 280 mod 251 = 29. The pattern repeats only every 251 bytes,
// so a piece placed at any other offset shows as a mismatch.
std::string numbered_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    return bytes;
}

// A zero move from the current position reports where the stream is without moving it. If Seek
// fails, the expectation records it and 0 is returned.
std::uint64_t position_of(IStream& stream) {
    ULARGE_INTEGER position{};
    EXPECT_EQ(stream.Seek(LARGE_INTEGER{}, STREAM_SEEK_CUR, &position), S_OK);
    return position.QuadPart;
}

TEST(PageStreams, ReadNothingUntilAskedThenGiveTheWholeFileInFullPieces) {
    const ComApartment apartment;  // as on the window's thread
    const auto bytes = numbered_bytes(10'000);
    std::atomic<int> reads = 0;
    const auto stream = page_file_stream(std::make_unique<MemoryFile>(bytes, reads));
    // Creating the stream must not touch the file.
    EXPECT_EQ(reads, 0);

    STATSTG stat{};
    ASSERT_EQ(stream->Stat(&stat, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(stat.cbSize.QuadPart, bytes.size());
    // STATFLAG_DEFAULT asks for a name, yet the stream gives none.
    EXPECT_EQ(stat.pwcsName, nullptr);

    // The file gives at most 1000 bytes a read; the stream fills each piece.
    std::string got;
    char piece[4096];
    HRESULT result = S_OK;
    // Every S_OK read must fill all 4096 bytes. The last read returns S_FALSE with the remainder:
    // 10000 bytes give two full pieces and a final 1808.
    while (result == S_OK) {
        ULONG count = 0;
        result = stream->Read(piece, sizeof piece, &count);
        if (result == S_OK) {
            EXPECT_EQ(count, sizeof piece);
        }
        // Appended even on the S_FALSE read, which carries the tail.
        got.append(piece, count);
    }
    EXPECT_EQ(result, S_FALSE);
    EXPECT_EQ(got, bytes);
    // count starts at 1 so the check sees Read set it to 0 at the end, not leave it alone.
    ULONG count = 1;
    EXPECT_EQ(stream->Read(piece, sizeof piece, &count), S_FALSE);
    EXPECT_EQ(count, 0u);
    // The stream is read-only: Write is refused.
    EXPECT_EQ(stream->Write("x", 1, &count), STG_E_ACCESSDENIED);

    // Rewound, as the web view does, it copies the whole file again.
    ASSERT_EQ(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr), S_OK);
    ComPtr<IStream> copy;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &copy), S_OK);
    ULARGE_INTEGER copied_in{}, copied_out{};
    ULARGE_INTEGER everything{};
    // ~0ull asks CopyTo for everything, yet both counts must be exactly the file size, 10000.
    everything.QuadPart = ~0ull;
    ASSERT_EQ(stream->CopyTo(copy.Get(), everything, &copied_in, &copied_out), S_OK);
    EXPECT_EQ(copied_in.QuadPart, bytes.size());
    EXPECT_EQ(copied_out.QuadPart, bytes.size());
}

// The cases run in order on one stream. Each seek is followed by a read of up to 32 bytes, which
// leaves the position at the end or beyond, so each relative seek starts from there.
TEST(PageStreams, SeekFromEachOriginAndRefuseABeginningBeforeZero) {
    const ComApartment apartment;  // as on the window's thread
    std::atomic<int> reads = 0;
    const auto stream = page_file_stream(std::make_unique<MemoryFile>("0123456789", reads));
    struct Case {
        std::int64_t move;
        DWORD origin;
        HRESULT result;
        std::uint64_t position;  // afterwards
        std::string rest;        // read from there
    };
    // Seeking 5 past the end of 10 is allowed and lands at 15 with nothing to read. The refused
    // seeks are to -1 from the start, 15 - 16 = -1, and an unknown origin 7, and they leave the
    // position at 15.
    const Case cases[] = {
        {4, STREAM_SEEK_SET, S_OK, 4, "456789"},
        {-3, STREAM_SEEK_CUR, S_OK, 7, "789"},  // from 10, after the read
        {-2, STREAM_SEEK_END, S_OK, 8, "89"},
        {5, STREAM_SEEK_END, S_OK, 15, ""},
        {-1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 15, ""},
        {-16, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 15, ""},
        {0, 7, STG_E_INVALIDFUNCTION, 15, ""},
        {0, STREAM_SEEK_SET, S_OK, 0, "0123456789"},
    };
    for (const auto& c : cases) {
        LARGE_INTEGER move{};
        move.QuadPart = c.move;
        EXPECT_EQ(stream->Seek(move, c.origin, nullptr), c.result) << c.move << " from " << c.origin;
        EXPECT_EQ(position_of(*stream.Get()), c.position) << c.move << " from " << c.origin;
        char rest[32];
        ULONG count = 0;
        // Read's result is not checked, only the bytes it gives, which are none at or past the
        // end.
        stream->Read(rest, sizeof rest, &count);
        EXPECT_EQ(std::string(rest, count), c.rest) << c.move << " from " << c.origin;
    }
}

TEST(PageStreams, AReadErrorFailsTheReadAndUnwindsNothing) {
    const ComApartment apartment;  // as on the window's thread
    std::atomic<int> reads = 0;
    const auto stream = page_file_stream(std::make_unique<MemoryFile>("abc", reads, true));
    char piece[8];
    ULONG count = 1;
    // The failure comes back as STG_E_READFAULT with count reset from 1 to 0.
    EXPECT_EQ(stream->Read(piece, sizeof piece, &count), STG_E_READFAULT);
    EXPECT_EQ(count, 0u);
    // A single read of the file: the stream does not retry after a failure.
    EXPECT_EQ(reads, 1);
}

// What the web view relies on to read off the UI thread: handed to a thread
// of another apartment, the stream is the object itself, not a proxy that
// would call back into the (busy) UI thread.
TEST(PageStreams, AreTheSameObjectInEveryApartment) {
    // 5000 bytes fit in the reader's 6000-byte piece, so one Read must give the whole file.
    const auto bytes = numbered_bytes(5000);
    std::atomic<int> reads = 0;
    ComPtr<IStream> made;
    IStream* marshalled = nullptr;
    // The stream is made and marshalled on a single-threaded apartment that is then left, so a
    // proxy would have no live apartment to call.
    std::thread ui([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        made = page_file_stream(std::make_unique<MemoryFile>(bytes, reads));
        // The marshalled packet is handed to the reader through marshalled.
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IStream, made.Get(), &marshalled), S_OK);
        CoUninitialize();
    });
    ui.join();
    ASSERT_NE(marshalled, nullptr);

    std::string got;
    bool same = false;
    bool agile = false;
    std::thread reader([&] {
        // A multithreaded apartment, so the reader is in a different apartment from the thread
        // that made the stream.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ComPtr<IStream> unmarshalled;
        // This unmarshals and releases the marshalling stream, which must not be used afterwards.
        ASSERT_EQ(CoGetInterfaceAndReleaseStream(marshalled, IID_PPV_ARGS(&unmarshalled)), S_OK);
        // Pointer equality shows no proxy came between the reader and the object.
        same = unmarshalled.Get() == made.Get();
        ComPtr<IAgileObject> marker;
        // The object must answer for IAgileObject, the interface COM uses to mark objects that
        // need no proxy.
        agile = SUCCEEDED(unmarshalled.As(&marker));
        if (same) {
            char piece[6000];
            ULONG count = 0;
            unmarshalled->Read(piece, sizeof piece, &count);
            got.assign(piece, count);
        }
        // The reference is released while this apartment is still initialised.
        unmarshalled.Reset();
        CoUninitialize();
    });
    reader.join();
    EXPECT_TRUE(same);
    EXPECT_TRUE(agile);
    EXPECT_EQ(got, bytes);
}

// A socket of this process listening on a loopback address and a free
// port; INVALID_SOCKET when the family is not there.
SOCKET listen_on(int family, unsigned& port) {
    SOCKET s = socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    // sockaddr_storage holds either family, and length records the size actually filled, which
    // bind needs.
    sockaddr_storage address{};
    int length = 0;
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        // The port is left at 0 so that bind picks a free one.
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        length = sizeof v6;
    }
    // getsockname reads the chosen port back into the same address and length.
    if (bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(s, 1) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    // The port is in network order and is converted to host order.
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    return s;
}

// Each family's listener must be the only one on its port, reported with its literal address, port
// and owner. Once the socket is closed, the port must report no listener.
TEST(DevelopmentListeners, AListenerOfThisProcessBelongsToItsUser) {
    WSADATA winsock{};
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &winsock), 0);
    const auto me = tivax::platform::windows_listeners::current_user();
    // The current user comes as a SID string beginning "S-1-".
    EXPECT_EQ(me.rfind("S-1-", 0), 0u) << me;
    // Wine's TCP table names no owning process (0): such a listener is
    // nobody's the window may trust, which is what Windows makes of a
    // process it may not look into.
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    const std::string owner = wine ? "process 0, whose user cannot be read" : me;
    // A family that cannot listen is reported as a failure rather than skipped.
    for (const auto& [family, literal] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "::1"}}) {
        unsigned port = 0;
        const SOCKET listening = listen_on(family, port);
        if (listening == INVALID_SOCKET) {
            ADD_FAILURE() << "cannot listen on " << literal;
            continue;
        }
        // The lookup is by port only, and the free port chosen above must have exactly this one
        // listener.
        const auto listeners = tivax::platform::windows_listeners::read_listeners(port);
        ASSERT_EQ(listeners.size(), 1u) << literal;
        EXPECT_EQ(listeners[0].address, literal);
        EXPECT_EQ(listeners[0].port, port);
        EXPECT_EQ(listeners[0].owner, owner) << literal;
        closesocket(listening);
        // Once closed, the same port reports nothing, so each call reads the table fresh.
        EXPECT_TRUE(tivax::platform::windows_listeners::read_listeners(port).empty()) << literal;
    }
    WSACleanup();
}

}  // namespace

#include "Platform/wininet.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "FileBytes.h"
#include "LoopbackServer.h"
#include "ScopedEnv.h"
#include "ScopedOverride.h"
#include "ScriptedServer.h"
#include "TempDir.h"
#include "TestCertificates.h"

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

const char* const kAcceptTypes[] = {"*/*", "text/xml", nullptr};
constexpr DWORD kFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_KEEP_CONNECTION;

// ---- Status notifications, recorded ----

struct StatusEvent {
    HINTERNET handle;
    DWORD_PTR context;
    DWORD status;
    std::string text;
};

std::mutex eventsMutex;
std::vector<StatusEvent> events;
bool throwOnConnecting = false;

void recordStatus(HINTERNET handle, DWORD_PTR context, DWORD status, void* info, DWORD length) {
    std::string text;
    if ((status == INTERNET_STATUS_RESOLVING_NAME || status == INTERNET_STATUS_NAME_RESOLVED ||
         status == INTERNET_STATUS_REDIRECT) &&
        info != nullptr && length > 0)
        text = static_cast<const char*>(info);
    {
        std::lock_guard lock(eventsMutex);
        events.push_back({handle, context, status, text});
    }
    if (throwOnConnecting && status == INTERNET_STATUS_CONNECTING_TO_SERVER)
        throw std::runtime_error("stop from the callback");
}

std::vector<StatusEvent> takeEvents() {
    std::lock_guard lock(eventsMutex);
    return std::exchange(events, {});
}

std::vector<DWORD> statusesOf(const std::vector<StatusEvent>& list) {
    std::vector<DWORD> statuses;
    for (const auto& e : list)
        statuses.push_back(e.status);
    return statuses;
}

// ---- Opening and using handles ----

struct Handles {
    HINTERNET internet = nullptr;
    HINTERNET connect = nullptr;
    HINTERNET request = nullptr;

    Handles() = default;
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
    ~Handles() {
        if (request != nullptr)
            InternetCloseHandle(request);
        if (connect != nullptr)
            InternetCloseHandle(connect);
        if (internet != nullptr)
            InternetCloseHandle(internet);
    }
};

struct Target {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string verb = "GET";
    std::string object = "/";
    DWORD flags = kFlags;
    DWORD_PTR context = 0;
    const char* agent = "Test Agent";
    const char* const* acceptTypes = kAcceptTypes;
    const char* user = nullptr;
    const char* password = nullptr;
    INTERNET_STATUS_CALLBACK callback = nullptr;
};

Target at(const LoopbackServer& server, std::string verb, std::string object) {
    Target t;
    t.port = server.port();
    t.verb = std::move(verb);
    t.object = std::move(object);
    if (server.secure())
        t.flags |= INTERNET_FLAG_SECURE;
    return t;
}

void open(Handles& h, const Target& t) {
    h.internet = InternetOpenA(t.agent, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(h.internet, nullptr);
    InternetSetStatusCallback(h.internet, t.callback);
    h.connect = InternetConnectA(h.internet, t.host.c_str(), static_cast<INTERNET_PORT>(t.port), t.user,
                                 t.password, INTERNET_SERVICE_HTTP, 0, t.context);
    ASSERT_NE(h.connect, nullptr);
    h.request = HttpOpenRequestA(h.connect, t.verb.c_str(), t.object.c_str(), nullptr, nullptr, t.acceptTypes,
                                 t.flags, t.context);
    ASSERT_NE(h.request, nullptr);
}

void setDword(HINTERNET h, DWORD option, DWORD value) {
    ASSERT_TRUE(InternetSetOptionA(h, option, &value, sizeof value)) << GetLastError();
}

/// Sends; 0 on success, else the error code.
DWORD send(HINTERNET request, const std::string& headers = {}, const std::string& body = {}) {
    const bool ok = HttpSendRequestA(request, headers.empty() ? nullptr : headers.c_str(),
                                     static_cast<DWORD>(headers.size()), body.empty() ? nullptr : body.data(),
                                     static_cast<DWORD>(body.size()));
    return ok ? 0 : GetLastError();
}

std::string query(HINTERNET request, DWORD level) {
    std::string buffer(16, '\0');
    DWORD length = static_cast<DWORD>(buffer.size());
    if (!HttpQueryInfoA(request, level, buffer.data(), &length, nullptr)) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return "<error " + std::to_string(GetLastError()) + ">";
        buffer.resize(length);
        if (!HttpQueryInfoA(request, level, buffer.data(), &length, nullptr))
            return "<error " + std::to_string(GetLastError()) + ">";
    }
    buffer.resize(length);
    return buffer;
}

std::string readAll(HINTERNET request) {
    std::string body;
    char chunk[1025];
    DWORD got = 0;
    while (InternetReadFile(request, chunk, sizeof chunk, &got) && got > 0)
        body.append(chunk, got);
    return body;
}

// ---- Fixtures ----

class WininetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(InternetAddTrustedRootsFile(TestCertificates::shared().caCert.string()));
    }
    void SetUp() override {
        takeEvents();
        throwOnConnecting = false;
    }

    static TlsSettings tlsWith(const std::filesystem::path& cert, const std::filesystem::path& key,
                               ClientCertificates clients = ClientCertificates::NotAsked) {
        return {cert, key, clients, TestCertificates::shared().caCert};
    }
    static const TestCertificates& certs() { return TestCertificates::shared(); }

    // No hook at the start; whatever a test installs goes with it.
    ScopedDialogHook dialogHook;
};

/// What a handler saw of the request, read after the exchange.
struct Seen {
    std::mutex mutex;
    httplib::Headers headers;
    std::string body;
    std::string method;

    void take(const httplib::Request& req) {
        std::lock_guard lock(mutex);
        headers = req.headers;
        body = req.body;
        method = req.method;
    }
    std::size_t count(const std::string& name) {
        std::lock_guard lock(mutex);
        return headers.count(name);
    }
    std::string value(const std::string& name) {
        std::lock_guard lock(mutex);
        auto it = headers.find(name);
        return it == headers.end() ? "<none>" : it->second;
    }
};

// ---- Header blocks and what goes over the wire ----

TEST_F(WininetTest, RawHeaderBlocksAreThoseOnTheWire) {
    LoopbackServer server;
    server.routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Test", "one");
        res.set_content("hello", "text/plain");
    });
    server.start();
    Handles h;
    open(h, at(server, "GET", "/hello"));
    ASSERT_EQ(send(h.request), 0u);

    const std::string request =
        query(h.request, HTTP_QUERY_RAW_HEADERS_CRLF | HTTP_QUERY_FLAG_REQUEST_HEADERS);
    EXPECT_THAT(request, StartsWith("GET /hello HTTP/1.1\r\n"));
    EXPECT_THAT(request, HasSubstr("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"));
    EXPECT_THAT(request, HasSubstr("\r\nUser-Agent: Test Agent\r\n"));
    EXPECT_THAT(request, HasSubstr("\r\nAccept: */*, text/xml\r\n"));
    EXPECT_THAT(request, HasSubstr("\r\nConnection: Keep-Alive\r\n"));
    EXPECT_THAT(request, HasSubstr("\r\nCache-Control: no-cache\r\n"));
    EXPECT_THAT(request, Not(HasSubstr("Expect")));
    EXPECT_THAT(request, Not(HasSubstr("Content-Type")));
    EXPECT_EQ(request.substr(request.size() - 4), "\r\n\r\n");

    const std::string response = query(h.request, HTTP_QUERY_RAW_HEADERS_CRLF);
    EXPECT_THAT(response, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(response, HasSubstr("\r\nX-Test: one\r\n"));
    EXPECT_EQ(response.substr(response.size() - 4), "\r\n\r\n");
    EXPECT_EQ(query(h.request, HTTP_QUERY_CONTENT_LENGTH), "5");
    EXPECT_EQ(query(h.request, HTTP_QUERY_STATUS_CODE), "200");
    EXPECT_EQ(readAll(h.request), "hello");
}

TEST_F(WininetTest, CallerHeadersReplaceTheLayersOwnAndNothingExtraIsSent) {
    LoopbackServer server;
    Seen seen;
    server.routes().Post("/post", [&](const httplib::Request& req, httplib::Response& res) {
        seen.take(req);
        res.set_content("ok", "text/plain");
    });
    server.start();

    struct Case {
        std::string headers;
        std::size_t contentTypes;
        std::string contentType;
        std::string host;
    };
    const std::vector<Case> cases = {
        {"Content-Type: text/xml\r\nHost: partner.example\r\nX-Empty:\r\n", 1, "text/xml", "partner.example"},
        {"", 0, "<none>", "127.0.0.1:" + std::to_string(server.port())},
        {"Content-Type: a/b\r\nContent-Type: c/d\r\n", 2, "a/b",
         "127.0.0.1:" + std::to_string(server.port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        Handles h;
        open(h, at(server, "POST", "/post"));
        ASSERT_EQ(send(h.request, c.headers, "<a>body</a>"), 0u);
        EXPECT_EQ(readAll(h.request), "ok");
        EXPECT_EQ(seen.count("Content-Type"), c.contentTypes);
        EXPECT_EQ(seen.value("Content-Type"), c.contentType);
        EXPECT_EQ(seen.count("Host"), 1u);
        EXPECT_EQ(seen.value("Host"), c.host);
        EXPECT_EQ(seen.count("Expect"), 0u);
        EXPECT_EQ(seen.body, "<a>body</a>");
        const std::string request =
            query(h.request, HTTP_QUERY_RAW_HEADERS_CRLF | HTTP_QUERY_FLAG_REQUEST_HEADERS);
        EXPECT_THAT(request, StartsWith("POST /post HTTP/1.1\r\n"));
        EXPECT_THAT(request, HasSubstr("\r\nContent-Length: 11\r\n"));
        if (c.headers.find("X-Empty") != std::string::npos) {
            EXPECT_THAT(request, HasSubstr("\r\nX-Empty:\r\n")); // sent, though empty
        }
    }
}

TEST_F(WininetTest, AcceptTypesUserAndAgentAreOptional) {
    LoopbackServer server;
    Seen seen;
    server.routes().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
        seen.take(req);
        res.set_content("", "text/plain");
    });
    server.start();
    Target t = at(server, "GET", "/");
    t.acceptTypes = nullptr;
    t.agent = nullptr;
    t.user = "partner";
    t.password = "secret";
    t.flags = 0;
    Handles h;
    open(h, t);
    ASSERT_EQ(send(h.request), 0u);
    EXPECT_EQ(seen.count("Accept"), 0u);
    EXPECT_EQ(seen.count("User-Agent"), 0u);
    EXPECT_EQ(seen.count("Cache-Control"), 0u);
    EXPECT_EQ(seen.value("Authorization"), "Basic cGFydG5lcjpzZWNyZXQ=");
    EXPECT_EQ(readAll(h.request), "");
}

TEST_F(WininetTest, UnsafeBytesInTheObjectAreEscapedNotSent) {
    LoopbackServer server;
    Seen seen;
    server.routes().Get("/a b", [&](const httplib::Request& req, httplib::Response& res) {
        seen.take(req);
        res.set_content(req.get_param_value("q"), "text/plain");
    });
    server.start();
    Handles h;
    open(h, at(server, "GET", "/a b?q=x y\r\nX-Injected: 1"));
    ASSERT_EQ(send(h.request), 0u);
    EXPECT_THAT(query(h.request, HTTP_QUERY_RAW_HEADERS_CRLF | HTTP_QUERY_FLAG_REQUEST_HEADERS),
                StartsWith("GET /a%20b?q=x%20y%0d%0aX-Injected:%201 HTTP/1.1\r\n"));
    EXPECT_EQ(seen.count("X-Injected"), 0u);
    EXPECT_EQ(readAll(h.request), "x y\r\nX-Injected: 1");
}

TEST_F(WininetTest, MalformedHeaderLineIsRefused) {
    LoopbackServer server;
    server.start();
    Handles h;
    open(h, at(server, "GET", "/"));
    EXPECT_EQ(send(h.request, "no colon here\r\n"), ERROR_HTTP_INVALID_HEADER);
    EXPECT_EQ(send(h.request, "Bad Name: x\r\n"), ERROR_HTTP_INVALID_HEADER);
}

TEST_F(WininetTest, SmallBufferReportsTheSizeNeededAndLargeBlocksReadWhole) {
    LoopbackServer server;
    const std::string big(6000, 'v');
    server.routes().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Big", big);
        res.set_content("x", "text/plain");
    });
    server.start();
    Handles h;
    open(h, at(server, "GET", "/big"));
    ASSERT_EQ(send(h.request), 0u);

    char small[4095];
    DWORD length = sizeof small;
    DWORD index = 0;
    EXPECT_FALSE(HttpQueryInfoA(h.request, HTTP_QUERY_RAW_HEADERS_CRLF, small, &length, &index));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_GT(length, 6000u);

    std::string whole(length, '\0');
    DWORD wholeLength = length;
    ASSERT_TRUE(HttpQueryInfoA(h.request, HTTP_QUERY_RAW_HEADERS_CRLF, whole.data(), &wholeLength, &index));
    EXPECT_EQ(wholeLength, length - 1); // the length without the NUL
    EXPECT_EQ(whole[wholeLength], '\0');
    EXPECT_THAT(whole, HasSubstr("X-Big: " + big + "\r\n"));
    EXPECT_EQ(index, 0u); // raw blocks leave the index alone

    char number[8];
    DWORD numberLength = 1;
    EXPECT_FALSE(HttpQueryInfoA(h.request, HTTP_QUERY_CONTENT_LENGTH, number, &numberLength, &index));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(numberLength, 2u);
    numberLength = sizeof number;
    ASSERT_TRUE(HttpQueryInfoA(h.request, HTTP_QUERY_CONTENT_LENGTH, number, &numberLength, &index));
    EXPECT_STREQ(number, "1");
    EXPECT_EQ(index, 1u);
    numberLength = sizeof number;
    EXPECT_FALSE(HttpQueryInfoA(h.request, HTTP_QUERY_CONTENT_LENGTH, number, &numberLength, &index));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
}

TEST_F(WininetTest, ChunkedBodyHasNoContentLength) {
    LoopbackServer server;
    server.routes().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            if (offset < 3000) {
                const std::string part(1000, static_cast<char>('a' + offset / 1000));
                sink.write(part.data(), part.size());
            } else {
                sink.done();
            }
            return true;
        });
    });
    server.start();
    Handles h;
    open(h, at(server, "GET", "/chunked"));
    ASSERT_EQ(send(h.request), 0u);
    char buffer[64];
    DWORD length = sizeof buffer;
    EXPECT_FALSE(HttpQueryInfoA(h.request, HTTP_QUERY_CONTENT_LENGTH, buffer, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
    EXPECT_EQ(readAll(h.request), std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));
}

TEST_F(WininetTest, LargeBodyStreamsThroughABoundedWindow) {
    constexpr std::size_t total = 48u * 1024 * 1024;
    LoopbackServer server;
    server.routes().Get("/large", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(total, "application/octet-stream",
                                 [](size_t offset, size_t length, httplib::DataSink& sink) {
                                     std::string block(std::min<size_t>(length, 64 * 1024), '\0');
                                     for (size_t i = 0; i < block.size(); ++i)
                                         block[i] = static_cast<char>((offset + i) % 251);
                                     sink.write(block.data(), block.size());
                                     return true;
                                 });
    });
    server.start();
    Handles h;
    open(h, at(server, "GET", "/large"));
    ASSERT_EQ(send(h.request), 0u);
    std::size_t received = 0;
    std::size_t mostHeld = 0;
    bool intact = true;
    char chunk[1025];
    DWORD got = 0;
    while (InternetReadFile(h.request, chunk, sizeof chunk, &got) && got > 0) {
        for (DWORD i = 0; i < got; ++i)
            intact = intact && chunk[i] == static_cast<char>((received + i) % 251);
        received += got;
        mostHeld = std::max(mostHeld, InternetBufferedBodyBytes(h.request));
    }
    EXPECT_EQ(received, total);
    EXPECT_TRUE(intact);
    EXPECT_GT(mostHeld, 0u);
    EXPECT_LE(mostHeld, 2 * INTERNET_BODY_WINDOW_BYTES);
}

// ---- Timeouts and connection failures ----

TEST_F(WininetTest, StallBeforeTheHeadersTimesOut) {
    LoopbackServer server;
    Gate gate;
    server.routes().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        gate.waitOpen(std::chrono::seconds(20));
        res.set_content("late", "text/plain");
    });
    server.start();
    Handles h;
    open(h, at(server, "GET", "/stall"));
    setDword(h.request, INTERNET_OPTION_RECEIVE_TIMEOUT, 1000);
    setDword(h.request, INTERNET_OPTION_SEND_TIMEOUT, 1000);
    EXPECT_EQ(send(h.request), ERROR_INTERNET_TIMEOUT);
    gate.open();
}

TEST_F(WininetTest, StallInTheBodyFailsTheRead) {
    LoopbackServer server;
    Gate gate;
    server.routes().Get("/half", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) {
                sink.write("first", 5);
                return true;
            }
            gate.waitOpen(std::chrono::seconds(20));
            sink.done();
            return true;
        });
    });
    server.start();
    Handles h;
    open(h, at(server, "GET", "/half"));
    setDword(h.request, INTERNET_OPTION_RECEIVE_TIMEOUT, 1000);
    ASSERT_EQ(send(h.request), 0u);
    char buffer[64];
    DWORD got = 0;
    std::string body;
    bool ok = true;
    while ((ok = InternetReadFile(h.request, buffer, sizeof buffer, &got)) && got > 0)
        body.append(buffer, got);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
    EXPECT_EQ(body, "first");
    gate.open();
}

TEST_F(WininetTest, RefusedPortAndUnknownNameHaveTheirCodes) {
    Target refused;
    refused.port = unusedLoopbackPort();
    refused.callback = recordStatus;
    refused.context = 7;
    {
        Handles h;
        open(h, refused);
        takeEvents();
        EXPECT_EQ(send(h.request), ERROR_INTERNET_CANNOT_CONNECT);
        const auto statuses = statusesOf(takeEvents());
        EXPECT_THAT(statuses,
                    ::testing::ElementsAre(INTERNET_STATUS_RESOLVING_NAME, INTERNET_STATUS_NAME_RESOLVED,
                                           INTERNET_STATUS_CONNECTING_TO_SERVER));
    }
    for (const char* name : {"no-such-host.invalid", "INVALID.", "a.b.Invalid"}) {
        SCOPED_TRACE(name);
        Target unknown;
        unknown.host = name;
        unknown.port = 80;
        unknown.callback = recordStatus;
        Handles h;
        open(h, unknown);
        takeEvents();
        EXPECT_EQ(send(h.request), ERROR_INTERNET_NAME_NOT_RESOLVED);
        const auto list = takeEvents();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].status, INTERNET_STATUS_RESOLVING_NAME);
        EXPECT_EQ(list[0].text, name);
    }
}

// ---- The wait hook and cancelling ----

/// A hook that cancels every pending request once armed and a little time has passed.
struct CancelLater {
    std::chrono::steady_clock::time_point armedAt = std::chrono::steady_clock::time_point::max();
    int calls = 0;
    void arm() { armedAt = std::chrono::steady_clock::now(); }
    void operator()() {
        ++calls;
        if (std::chrono::steady_clock::now() - armedAt >= std::chrono::milliseconds(100))
            InternetCancelPendingRequests();
    }
};

TEST_F(WininetTest, WaitHookRunsOnTheCallingThreadWhileTheServerIsSilent) {
    LoopbackServer server;
    Gate gate;
    server.routes().Get("/silent", [&](const httplib::Request&, httplib::Response&) {
        gate.waitOpen(std::chrono::seconds(20));
    });
    server.start();
    int calls = 0;
    bool onOtherThread = false;
    const auto caller = std::this_thread::get_id();
    ScopedWaitHook hook([&] {
        ++calls;
        onOtherThread = onOtherThread || std::this_thread::get_id() != caller;
    });
    Handles h;
    open(h, at(server, "GET", "/silent"));
    setDword(h.request, INTERNET_OPTION_RECEIVE_TIMEOUT, 1000);
    EXPECT_EQ(send(h.request), ERROR_INTERNET_TIMEOUT);
    gate.open();
    EXPECT_GE(calls, 10); // one second of waiting, at least one call each 50 ms
    EXPECT_FALSE(onOtherThread);
}

TEST_F(WininetTest, WaitHookRunsWhileABodyTricklesInOverManyShortReads) {
    using namespace std::chrono_literals;
    ConnectionScript trickle{script::readRequest(),
                             script::send("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n")};
    for (int i = 0; i < 40; ++i) {
        trickle.push_back(script::pause(15ms));
        trickle.push_back(script::send("x"));
    }
    ScriptedServer server({trickle});
    int calls = 0;
    ScopedWaitHook hook([&] { ++calls; });
    Target t;
    t.port = server.port();
    Handles h;
    open(h, t);
    ASSERT_EQ(send(h.request), 0u);
    EXPECT_EQ(readAll(h.request), std::string(40, 'x'));
    EXPECT_GE(calls, 5); // 0.6 s of waiting in reads of about 15 ms each
}

TEST_F(WininetTest, CancelFromTheWaitHookEndsTheSendAndEveryLaterCall) {
    LoopbackServer server;
    Gate gate;
    server.routes().Get("/silent", [&](const httplib::Request&, httplib::Response&) {
        gate.waitOpen(std::chrono::seconds(20));
    });
    server.routes().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("fine", "text/plain");
    });
    server.start();
    CancelLater canceller;
    ScopedWaitHook hook([&] { canceller(); });
    Handles h;
    open(h, at(server, "GET", "/silent"));
    setDword(h.request, INTERNET_OPTION_RECEIVE_TIMEOUT, 20000);
    canceller.arm();
    EXPECT_EQ(send(h.request), ERROR_INTERNET_OPERATION_CANCELLED); // not the 20 s timeout
    EXPECT_TRUE(HttpRequestMayHaveBeenSent(h.request));
    gate.open();

    EXPECT_EQ(send(h.request), ERROR_INTERNET_OPERATION_CANCELLED);
    char buffer[16];
    DWORD length = sizeof buffer;
    EXPECT_FALSE(InternetReadFile(h.request, buffer, sizeof buffer, &length));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_OPERATION_CANCELLED);
    EXPECT_FALSE(HttpQueryInfoA(h.request, HTTP_QUERY_RAW_HEADERS_CRLF, buffer, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_OPERATION_CANCELLED);
    DWORD value = 1000;
    EXPECT_FALSE(InternetSetOptionA(h.request, INTERNET_OPTION_RECEIVE_TIMEOUT, &value, sizeof value));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_OPERATION_CANCELLED);

    // A handle opened after the cancel is not touched by it.
    canceller.armedAt = std::chrono::steady_clock::time_point::max();
    Handles later;
    open(later, at(server, "GET", "/ok"));
    ASSERT_EQ(send(later.request), 0u);
    EXPECT_EQ(readAll(later.request), "fine");
}

TEST_F(WininetTest, CancelEndsABodyThatStallsAndKeepsWhatCame) {
    LoopbackServer server;
    Gate gate;
    server.routes().Get("/half", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) {
                sink.write("first", 5);
                return true;
            }
            gate.waitOpen(std::chrono::seconds(20));
            sink.done();
            return true;
        });
    });
    server.start();
    CancelLater canceller;
    ScopedWaitHook hook([&] { canceller(); });
    Handles h;
    open(h, at(server, "GET", "/half"));
    ASSERT_EQ(send(h.request), 0u);
    canceller.arm();
    char buffer[64];
    DWORD got = 0;
    std::string body;
    bool ok = true;
    while ((ok = InternetReadFile(h.request, buffer, sizeof buffer, &got)) && got > 0)
        body.append(buffer, got);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_OPERATION_CANCELLED);
    EXPECT_EQ(body, "first");
    gate.open();
}

TEST_F(WininetTest, CancelFromAnotherThreadReachesAWaitWithoutAHook) {
    LoopbackServer server;
    Gate gate;
    server.routes().Get("/silent", [&](const httplib::Request&, httplib::Response&) {
        gate.waitOpen(std::chrono::seconds(20));
    });
    server.start();
    Handles h;
    open(h, at(server, "GET", "/silent"));
    setDword(h.request, INTERNET_OPTION_RECEIVE_TIMEOUT, 20000);
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        InternetCancelPendingRequests();
    });
    EXPECT_EQ(send(h.request), ERROR_INTERNET_OPERATION_CANCELLED);
    canceller.join();
    gate.open();
}

TEST_F(WininetTest, RequestThatNeverReachedAConnectionWasNotSent) {
    Target refused;
    refused.port = unusedLoopbackPort();
    Handles h;
    open(h, refused);
    EXPECT_EQ(send(h.request), ERROR_INTERNET_CANNOT_CONNECT);
    EXPECT_FALSE(HttpRequestMayHaveBeenSent(h.request));
}

// ---- Redirects and status notifications ----

TEST_F(WininetTest, RedirectIsFollowedAndReported) {
    LoopbackServer server;
    server.routes().Get("/old",
                        [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
    server.routes().Get("/new", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("moved here", "text/plain");
    });
    server.start();
    Target t = at(server, "GET", "/old");
    t.callback = recordStatus;
    t.context = 11;
    Handles h;
    open(h, t);
    ASSERT_EQ(send(h.request), 0u);
    const auto list = takeEvents();
    const auto redirect = std::find_if(
        list.begin(), list.end(), [](const StatusEvent& e) { return e.status == INTERNET_STATUS_REDIRECT; });
    ASSERT_NE(redirect, list.end());
    EXPECT_EQ(redirect->text, server.url("/new"));
    EXPECT_EQ(redirect->context, 11u);
    EXPECT_THAT(query(h.request, HTTP_QUERY_RAW_HEADERS_CRLF | HTTP_QUERY_FLAG_REQUEST_HEADERS),
                StartsWith("GET /new HTTP/1.1\r\n"));
    EXPECT_THAT(query(h.request, HTTP_QUERY_RAW_HEADERS_CRLF), StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(readAll(h.request), "moved here");
}

TEST_F(WininetTest, NoAutoRedirectGivesTheRedirectResponse) {
    LoopbackServer server;
    server.routes().Get("/old",
                        [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
    server.start();
    Target t = at(server, "GET", "/old");
    t.flags |= INTERNET_FLAG_NO_AUTO_REDIRECT;
    Handles h;
    open(h, t);
    ASSERT_EQ(send(h.request), 0u);
    EXPECT_THAT(query(h.request, HTTP_QUERY_RAW_HEADERS_CRLF), StartsWith("HTTP/1.1 302 Found\r\n"));
    EXPECT_EQ(query(h.request, HTTP_QUERY_LOCATION), "/new");
}

// Without following, a redirect is an answer like any other: not announced as a hop, and
// not checked as one from https to http.
TEST_F(WininetTest, NoAutoRedirectNeitherAnnouncesNorChecksTheHop) {
    ScriptedServer secure(
        {{script::readRequest(), script::send("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x\r\n"
                                              "Content-Length: 0\r\n\r\n")}},
        certs().serverCert, certs().serverKey);
    Target t;
    t.port = secure.port();
    t.flags |= INTERNET_FLAG_SECURE | INTERNET_FLAG_NO_AUTO_REDIRECT;
    t.callback = recordStatus;
    Handles h;
    open(h, t);
    ASSERT_EQ(send(h.request), 0u);
    EXPECT_EQ(query(h.request, HTTP_QUERY_STATUS_CODE), "302");
    EXPECT_EQ(query(h.request, HTTP_QUERY_LOCATION), "http://127.0.0.1:1/x");
    const auto statuses = statusesOf(takeEvents());
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), INTERNET_STATUS_REDIRECT), 0);
}

TEST_F(WininetTest, AStatusLineMayLackItsReasonPhrase) {
    for (const std::string statusLine : {"HTTP/1.1 204 No Content", "HTTP/1.1 204 ", "HTTP/1.1 204"}) {
        SCOPED_TRACE(statusLine);
        ScriptedServer server(
            {{script::readRequest(), script::send(statusLine + "\r\nContent-Length: 0\r\n\r\n")}});
        Target t;
        t.port = server.port();
        Handles h;
        open(h, t);
        ASSERT_EQ(send(h.request), 0u);
        EXPECT_EQ(query(h.request, HTTP_QUERY_STATUS_CODE), "204");
        EXPECT_EQ(readAll(h.request), "");
    }
}

// The body is framed by the final answer's Content-Length, whatever follows it on a connection
// kept open; a length that is no number reaches the caller as sent, with no body after it.
TEST_F(WininetTest, TheContentLengthFramesTheBody) {
    struct Case {
        const char* verb;
        std::string answer;
        std::string contentLength;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more", "5", "hello"},
        {"GET", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", "+5", "hello"},
        {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nmore", "0", ""},
        {"GET", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nhello", "abc", ""},
        {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", "5x", ""},
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "100", ""},
        {"GET",
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         "9", "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        ScriptedServer server({{script::readRequest(), script::send(c.answer), script::hang()}});
        Target t;
        t.port = server.port();
        t.verb = c.verb;
        Handles h;
        open(h, t);
        setDword(h.request, INTERNET_OPTION_RECEIVE_TIMEOUT, 2000);
        ASSERT_EQ(send(h.request), 0u);
        EXPECT_EQ(query(h.request, HTTP_QUERY_CONTENT_LENGTH), c.contentLength);
        std::string body;
        char chunk[64];
        DWORD got = 0;
        bool read = false;
        while ((read = InternetReadFile(h.request, chunk, sizeof chunk, &got)) && got > 0)
            body.append(chunk, got);
        EXPECT_TRUE(read) << GetLastError(); // the end of the body, not a timeout
        EXPECT_EQ(body, c.body);
    }
}

TEST_F(WininetTest, OnlyTheFirstLineOfABlockIsAStatusLine) {
    const std::string answer = "HTTP/1.1 100 Continue\r\n\r\n"
                               "HTTP/1.1 200 OK\r\nHTTP/1.1 302 Found: x\r\nLocation: /elsewhere\r\n"
                               "Content-Length: 2\r\n\r\nok";
    ScriptedServer server({{script::readRequest(), script::send(answer)}});
    Target t;
    t.port = server.port();
    t.callback = recordStatus;
    t.context = 3;
    Handles h;
    open(h, t);
    ASSERT_EQ(send(h.request), 0u);
    EXPECT_EQ(query(h.request, HTTP_QUERY_STATUS_CODE), "200");
    EXPECT_EQ(query(h.request, HTTP_QUERY_LOCATION), "/elsewhere");
    EXPECT_EQ(readAll(h.request), "ok");
    const auto statuses = statusesOf(takeEvents());
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), INTERNET_STATUS_REDIRECT), 0);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), INTERNET_STATUS_INTERMEDIATE_RESPONSE), 1);
}

TEST_F(WininetTest, RedirectFromHttpsToHttpSendsNothingInClearText) {
    ScriptedServer plain(
        {{script::readRequest(), script::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno")}});
    ScriptedServer secure(
        {{script::readRequest(), script::send("HTTP/1.1 302 Found\r\nLocation: " + plain.url("/x") +
                                              "\r\nContent-Length: 0\r\n\r\n")}},
        certs().serverCert, certs().serverKey);
    Target t;
    t.port = secure.port();
    t.verb = "POST";
    t.flags |= INTERNET_FLAG_SECURE;
    t.callback = recordStatus;
    Handles h;
    open(h, t);
    EXPECT_EQ(send(h.request, "X-Secret: 1\r\n", "password=1"), ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR);
    EXPECT_TRUE(HttpRequestMayHaveBeenSent(h.request));
    plain.stop();
    EXPECT_EQ(plain.connections(), 0);
    const auto statuses = statusesOf(takeEvents());
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), INTERNET_STATUS_REDIRECT), 0);
}

TEST_F(WininetTest, AnswersWellInsideTheTimeoutArrive) {
    using namespace std::chrono_literals;
    ScriptedServer server({{script::readRequest(), script::pause(500ms),
                            script::send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nsl"),
                            script::pause(500ms), script::send("ow")}});
    Target t;
    t.port = server.port();
    Handles h;
    open(h, t);
    setDword(h.request, INTERNET_OPTION_RECEIVE_TIMEOUT, 2000);
    setDword(h.request, INTERNET_OPTION_SEND_TIMEOUT, 2000);
    ASSERT_EQ(send(h.request), 0u);
    EXPECT_EQ(readAll(h.request), "slow");
}

TEST_F(WininetTest, StatusNotificationsComeInOrderWithTheContext) {
    LoopbackServer server;
    server.routes().Post(
        "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("done", "text/plain"); });
    server.start();
    Target t = at(server, "POST", "/");
    t.callback = recordStatus;
    t.context = 42;
    {
        Handles h;
        open(h, t);
        ASSERT_EQ(send(h.request, "", "body"), 0u);
        EXPECT_EQ(readAll(h.request), "done");
    }
    const auto list = takeEvents();
    EXPECT_THAT(statusesOf(list),
                ::testing::ElementsAre(INTERNET_STATUS_HANDLE_CREATED, INTERNET_STATUS_HANDLE_CREATED,
                                       INTERNET_STATUS_RESOLVING_NAME, INTERNET_STATUS_NAME_RESOLVED,
                                       INTERNET_STATUS_CONNECTING_TO_SERVER,
                                       INTERNET_STATUS_CONNECTED_TO_SERVER, INTERNET_STATUS_SENDING_REQUEST,
                                       INTERNET_STATUS_REQUEST_SENT, INTERNET_STATUS_RECEIVING_RESPONSE,
                                       INTERNET_STATUS_RESPONSE_RECEIVED, INTERNET_STATUS_CLOSING_CONNECTION,
                                       INTERNET_STATUS_CONNECTION_CLOSED, INTERNET_STATUS_HANDLE_CLOSING,
                                       INTERNET_STATUS_HANDLE_CLOSING, INTERNET_STATUS_HANDLE_CLOSING));
    ASSERT_EQ(list.size(), 15u);
    for (std::size_t i = 0; i + 1 < list.size(); ++i)
        EXPECT_EQ(list[i].context, 42u) << "event " << i;
    EXPECT_EQ(list.back().context, 0u); // the internet handle has no context
    EXPECT_EQ(list[2].text, "127.0.0.1");
    EXPECT_EQ(list[3].text, "127.0.0.1");
}

TEST_F(WininetTest, ExceptionFromTheCallbackPassesThroughAndHandlesStillClose) {
    LoopbackServer server;
    server.start();
    Target t = at(server, "GET", "/");
    t.callback = recordStatus;
    t.context = 1;
    Handles h;
    open(h, t);
    throwOnConnecting = true;
    EXPECT_THROW((void)send(h.request), std::runtime_error);
    throwOnConnecting = false;
    EXPECT_EQ(send(h.request), 0u); // the handle is still usable
}

// ---- Handles, options and the last error ----

TEST_F(WininetTest, WrongHandlesAndStatesAreRefused) {
    EXPECT_FALSE(HttpSendRequestA(nullptr, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    LoopbackServer server;
    server.start();
    Handles h;
    open(h, at(server, "GET", "/"));
    char buffer[16];
    DWORD length = sizeof buffer;
    EXPECT_FALSE(HttpQueryInfoA(h.request, HTTP_QUERY_RAW_HEADERS_CRLF, buffer, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    EXPECT_FALSE(HttpSendRequestA(h.connect, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    DWORD value = 0;
    EXPECT_FALSE(InternetSetOptionA(h.request, 9999, &value, sizeof value));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_OPTION);
    EXPECT_FALSE(InternetSetOptionA(h.request, INTERNET_OPTION_RECEIVE_TIMEOUT, &value, 2));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_BAD_OPTION_LENGTH);
    HINTERNET stale = h.request;
    ASSERT_TRUE(InternetCloseHandle(h.request));
    h.request = nullptr;
    EXPECT_FALSE(InternetCloseHandle(stale));
}

TEST_F(WininetTest, LastErrorIsPerThread) {
    SetLastError(ERROR_INTERNET_TIMEOUT);
    DWORD seenByOther = 1;
    std::thread other([&] {
        seenByOther = GetLastError();
        SetLastError(ERROR_INTERNET_CANNOT_CONNECT);
    });
    other.join();
    EXPECT_EQ(seenByOther, 0u);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
}

TEST_F(WininetTest, TrustedRootsFileMustHoldCertificates) {
    const TempDir dir;
    const std::string fifo = dir.file("fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir.file("huge.pem").string();
    writeFileBytes(huge, "");
    std::filesystem::resize_file(huge, INTERNET_CERTIFICATE_FILE_LIMIT + 1);
    const std::string key = certs().serverKey.string();
    struct Case {
        std::string file;
        DWORD code;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"/nonexistent/roots.pem", ERROR_FILE_NOT_FOUND, "/nonexistent/roots.pem: not found"},
        {key, ERROR_INVALID_PARAMETER, key + ": holds no PEM certificate"},
        {dir.path().string(), ERROR_INVALID_PARAMETER, dir.path().string() + ": a folder, not a file"},
        {"/dev/zero", ERROR_INVALID_PARAMETER, "/dev/zero: not a regular file"},
        {fifo, ERROR_INVALID_PARAMETER, fifo + ": not a regular file"},
        {huge, ERROR_INVALID_PARAMETER, huge + ": larger than 4 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_FALSE(InternetAddTrustedRootsFile(c.file));
        EXPECT_EQ(GetLastError(), c.code);
        EXPECT_EQ(InternetLastFileProblem(), c.problem);
    }
}

// ---- TLS: each failure and the one flag that lets it pass ----

struct TlsCase {
    const char* name;
    std::filesystem::path TestCertificates::*cert;
    std::filesystem::path TestCertificates::*key;
    DWORD securityFlags;
    DWORD expected;
    DWORD openFlags = 0; // given when the request is opened
};

class WininetTlsTest : public WininetTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(WininetTlsTest, VerificationFailsOrPassesAsTheFlagsSay) {
    const TlsCase& c = GetParam();
    LoopbackServer server(tlsWith(certs().*c.cert, certs().*c.key));
    server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("secure", "text/plain");
    });
    server.start();
    Target t = at(server, "GET", "/");
    t.flags |= c.openFlags;
    Handles h;
    open(h, t);
    if (c.securityFlags != 0)
        setDword(h.request, INTERNET_OPTION_SECURITY_FLAGS, c.securityFlags);
    EXPECT_EQ(send(h.request), c.expected);
    if (c.expected == 0) {
        EXPECT_EQ(readAll(h.request), "secure");
    }
}

using TC = TestCertificates;
INSTANTIATE_TEST_SUITE_P(
    Certificates, WininetTlsTest,
    ::testing::Values(
        TlsCase{"trusted", &TC::serverCert, &TC::serverKey, 0, 0},
        TlsCase{"wrongName", &TC::wrongNameCert, &TC::wrongNameKey, 0, ERROR_INTERNET_SEC_CERT_CN_INVALID},
        TlsCase{"wrongNameIgnored", &TC::wrongNameCert, &TC::wrongNameKey,
                SECURITY_FLAG_IGNORE_CERT_CN_INVALID, 0},
        TlsCase{"wrongNameIgnoredAtOpen", &TC::wrongNameCert, &TC::wrongNameKey, 0, 0,
                INTERNET_FLAG_IGNORE_CERT_CN_INVALID},
        TlsCase{"wrongNameDatesIgnoredAtOpen", &TC::wrongNameCert, &TC::wrongNameKey, 0,
                ERROR_INTERNET_SEC_CERT_CN_INVALID, INTERNET_FLAG_IGNORE_CERT_DATE_INVALID},
        TlsCase{"wrongNameOtherFlags", &TC::wrongNameCert, &TC::wrongNameKey,
                SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID,
                ERROR_INTERNET_SEC_CERT_CN_INVALID},
        TlsCase{"expired", &TC::expiredCert, &TC::expiredKey, 0, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
        TlsCase{"expiredIgnored", &TC::expiredCert, &TC::expiredKey, SECURITY_FLAG_IGNORE_CERT_DATE_INVALID,
                0},
        TlsCase{"expiredIgnoredAtOpen", &TC::expiredCert, &TC::expiredKey, 0, 0,
                INTERNET_FLAG_IGNORE_CERT_DATE_INVALID},
        TlsCase{"notYetValid", &TC::notYetValidCert, &TC::notYetValidKey, 0,
                ERROR_INTERNET_SEC_CERT_DATE_INVALID},
        TlsCase{"notYetValidIgnored", &TC::notYetValidCert, &TC::notYetValidKey,
                SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, 0},
        TlsCase{"expiredOtherFlags", &TC::expiredCert, &TC::expiredKey,
                SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID,
                ERROR_INTERNET_SEC_CERT_DATE_INVALID},
        TlsCase{"unknownCa", &TC::untrustedCert, &TC::untrustedKey, 0, ERROR_INTERNET_INVALID_CA},
        TlsCase{"unknownCaIgnored", &TC::untrustedCert, &TC::untrustedKey, SECURITY_FLAG_IGNORE_UNKNOWN_CA,
                0},
        TlsCase{"unknownCaOtherFlags", &TC::untrustedCert, &TC::untrustedKey,
                SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID,
                ERROR_INTERNET_INVALID_CA},
        // One certificate with all three problems: each flag lets exactly its own pass.
        TlsCase{"everyProblem", &TC::everyProblemCert, &TC::everyProblemKey, 0, ERROR_INTERNET_INVALID_CA},
        TlsCase{"everyProblemIssuerIgnored", &TC::everyProblemCert, &TC::everyProblemKey,
                SECURITY_FLAG_IGNORE_UNKNOWN_CA, ERROR_INTERNET_SEC_CERT_CN_INVALID},
        TlsCase{"everyProblemButTheDates", &TC::everyProblemCert, &TC::everyProblemKey,
                SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID,
                ERROR_INTERNET_SEC_CERT_DATE_INVALID},
        TlsCase{"everyProblemIgnored", &TC::everyProblemCert, &TC::everyProblemKey,
                SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                    SECURITY_FLAG_IGNORE_CERT_DATE_INVALID,
                0}),
    [](const ::testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.name); });

// ---- TLS: the names a certificate must hold ----

// GET / from `host` on port 443 through the HTTP proxy at `proxyPort`; the body, or
// "error <code>".
std::string fetchThroughProxy(int proxyPort, const std::string& host) {
    Handles h;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
    h.internet = InternetOpenA("Test Agent", INTERNET_OPEN_TYPE_PROXY, proxy.c_str(), nullptr, 0);
    h.connect =
        InternetConnectA(h.internet, host.c_str(), 443, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    h.request =
        HttpOpenRequestA(h.connect, "GET", "/", nullptr, nullptr, nullptr, kFlags | INTERNET_FLAG_SECURE, 0);
    if (h.request == nullptr)
        return "error " + std::to_string(GetLastError());
    if (const DWORD error = send(h.request); error != 0)
        return "error " + std::to_string(error);
    return readAll(h.request);
}

// Names that resolve nowhere are reached through a proxy that tunnels to itself, so the name
// asked for is the one checked. A wildcard stands for one whole label.
TEST_F(WininetTest, ACertificateNamesTheHostByWholeLabelsOnly) {
    std::vector<std::unique_ptr<ScopedEnv>> environment;
    for (const char* name : {"no_proxy", "NO_PROXY"})
        environment.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    struct Case {
        const char* host;
        std::filesystem::path TestCertificates::*cert;
        std::filesystem::path TestCertificates::*key;
        std::string result;
    };
    const std::string wrongName = "error " + std::to_string(ERROR_INTERNET_SEC_CERT_CN_INVALID);
    using TC = TestCertificates;
    const std::vector<Case> cases = {
        {"www.zentrix.test", &TC::wildcardCert, &TC::wildcardKey, "ok"},
        {"WWW.Zentrix.TEST", &TC::wildcardCert, &TC::wildcardKey, "ok"},
        {"a.www.zentrix.test", &TC::wildcardCert, &TC::wildcardKey, wrongName},
        {"zentrix.test", &TC::wildcardCert, &TC::wildcardKey, wrongName},
        {"www.zentrix.test", &TC::partialWildcardCert, &TC::partialWildcardKey, wrongName},
        {"w.zentrix.test", &TC::partialWildcardCert, &TC::partialWildcardKey, wrongName},
        {"wrong.name.test", &TC::wrongNameCert, &TC::wrongNameKey, "ok"},
        {"name.test", &TC::wrongNameCert, &TC::wrongNameKey, wrongName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " against " + (certs().*c.cert).filename().string());
        ScriptedServer tunnel(
            {{script::readRequest(), script::send("HTTP/1.1 200 Connection established\r\n\r\n"),
              script::startTls(), script::readRequest(),
              script::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}},
            certs().*c.cert, certs().*c.key);
        EXPECT_EQ(fetchThroughProxy(tunnel.port(), c.host), c.result);
        tunnel.stop();
        const std::vector<std::string> requests = tunnel.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_THAT(requests.front(), StartsWith("CONNECT " + std::string(c.host) + ":443 "));
        EXPECT_EQ(requests.size(), c.result == "ok" ? 2u : 1u);
    }
}

// An IPv6 literal is checked as the address it stands for, without its brackets.
TEST_F(WininetTest, AnIpv6AddressIsCheckedAsAnAddress) {
    using TC = TestCertificates;
    const ConnectionScript answerOk{script::readRequest(),
                                    script::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")};
    struct Case {
        std::filesystem::path TestCertificates::*cert;
        std::filesystem::path TestCertificates::*key;
        DWORD expected;
    };
    for (const Case& c : {Case{&TC::ipv6LoopbackCert, &TC::ipv6LoopbackKey, 0},
                          Case{&TC::serverCert, &TC::serverKey, ERROR_INTERNET_SEC_CERT_CN_INVALID}}) {
        SCOPED_TRACE((certs().*c.cert).filename().string());
        std::unique_ptr<ScriptedServer> server;
        try {
            server =
                std::make_unique<ScriptedServer>(std::vector<ConnectionScript>{answerOk}, certs().*c.cert,
                                                 certs().*c.key, ScriptedTlsOptions{.ipv6Loopback = true});
        } catch (const std::runtime_error& error) {
            GTEST_SKIP() << "no IPv6 loopback on this machine: " << error.what();
        }
        Target t;
        t.host = "[::1]";
        t.port = server->port();
        t.flags |= INTERNET_FLAG_SECURE;
        Handles h;
        open(h, t);
        EXPECT_EQ(send(h.request), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(readAll(h.request), "ok");
        }
    }
}

// ---- Client certificates ----

std::string peerCommonName(const httplib::Request& req) {
    if (req.ssl == nullptr)
        return "<no tls>";
    X509* peer = SSL_get1_peer_certificate(req.ssl);
    if (peer == nullptr)
        return "<none>";
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
    X509_free(peer);
    return name;
}

// Runs under TLS 1.3 and 1.2: the two ask for client certificates at different points.
class WininetClientCertTest : public WininetTest, public ::testing::WithParamInterface<bool> {
protected:
    void startServer(ClientCertificates mode) {
        TlsSettings tls = tlsWith(certs().serverCert, certs().serverKey, mode);
        tls.tls12Only = GetParam();
        server = std::make_unique<LoopbackServer>(tls);
        server->routes().Get("/", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(peerCommonName(req), "text/plain");
        });
        server->start();
        open(h, at(*server, "GET", "/"));
    }
    std::unique_ptr<LoopbackServer> server;
    Handles h;
};

TEST_P(WininetClientCertTest, RequiredCertificateMustBeChosen) {
    startServer(ClientCertificates::Required);
    EXPECT_EQ(send(h.request), ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED);
    setDword(h.request, INTERNET_OPTION_SECURITY_SELECT_CLIENT_CERT, 0);
    EXPECT_EQ(send(h.request), ERROR_INTERNET_SECURITY_CHANNEL_ERROR); // sent none; the server refuses
}

TEST_P(WininetClientCertTest, OptionalCertificateCanBeDeclined) {
    startServer(ClientCertificates::Optional);
    EXPECT_EQ(send(h.request), ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED);
    setDword(h.request, INTERNET_OPTION_SECURITY_SELECT_CLIENT_CERT, 0);
    ASSERT_EQ(send(h.request), 0u);
    EXPECT_EQ(readAll(h.request), "<none>");
}

TEST_P(WininetClientCertTest, ChosenCertificateIsPresentedInEitherFormat) {
    startServer(ClientCertificates::Required);
    const std::vector<InternetClientCertificate> choices = {
        {certs().clientCert.string(), certs().clientKey.string(), ""},
        {certs().clientP12.string(), "", certs().clientP12Passphrase},
    };
    for (const auto& choice : choices) {
        SCOPED_TRACE(choice.certificateFile);
        ASSERT_TRUE(InternetSetOptionA(h.request, INTERNET_OPTION_SECURITY_SELECT_CLIENT_CERT, &choice,
                                       sizeof choice))
            << GetLastError();
        ASSERT_EQ(send(h.request), 0u);
        EXPECT_EQ(readAll(h.request), certs().clientSubjectCN);
    }
}

// A certificate that cannot be used fails when chosen, at once whatever the file is, and says
// why without the passphrase.
TEST_P(WininetClientCertTest, UnusableCertificateIsRefusedWhenChosen) {
    startServer(ClientCertificates::Required);
    const TempDir dir;
    const std::string p12 = certs().clientP12.string();
    const std::string pem = certs().clientCert.string();
    const std::string passphrase = "Sekrit-Passphrase-42";
    const std::string garbage = dir.file("garbage.pem").string();
    writeFileBytes(garbage, "not a certificate at all\n");
    const std::string cutP12 = dir.file("cut.p12").string();
    const std::string wholeP12 = readFileBytes(certs().clientP12);
    writeFileBytes(cutP12, wholeP12.substr(0, wholeP12.size() / 2));
    const std::string fifo = dir.file("fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir.file("huge.p12").string();
    writeFileBytes(huge, "");
    std::filesystem::resize_file(huge, INTERNET_CERTIFICATE_FILE_LIMIT + 1);
    const std::string damaged = "damaged, or not a PEM or PKCS#12 certificate file";
    const std::string wrongPassphrase = "the passphrase is wrong, or none was given";
    struct Case {
        InternetClientCertificate choice;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {{p12, "", passphrase}, p12 + ": " + wrongPassphrase},
        {{p12, "", ""}, p12 + ": " + wrongPassphrase},
        {{cutP12, "", certs().clientP12Passphrase}, cutP12 + ": " + damaged},
        {{garbage, "", passphrase}, garbage + ": " + damaged},
        {{pem, certs().serverKey.string(), passphrase}, pem + ": the key does not belong to the certificate"},
        {{pem, "", ""}, pem + ": holds no private key"},
        {{pem, "/nonexistent/client.key", ""}, "/nonexistent/client.key: not found"},
        {{pem, fifo, passphrase}, fifo + ": not a regular file"},
        {{"/nonexistent/client.pem", "", ""}, "/nonexistent/client.pem: not found"},
        {{dir.path().string(), "", ""}, dir.path().string() + ": a folder, not a file"},
        {{"/dev/zero", "", passphrase}, "/dev/zero: not a regular file"},
        {{fifo, "", passphrase}, fifo + ": not a regular file"},
        {{huge, "", passphrase}, huge + ": larger than 4 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.problem);
        EXPECT_FALSE(InternetSetOptionA(h.request, INTERNET_OPTION_SECURITY_SELECT_CLIENT_CERT, &c.choice,
                                        sizeof c.choice));
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP);
        EXPECT_EQ(InternetLastFileProblem(), c.problem);
    }
    // A usable one clears the words.
    const InternetClientCertificate usable{p12, "", certs().clientP12Passphrase};
    EXPECT_TRUE(
        InternetSetOptionA(h.request, INTERNET_OPTION_SECURITY_SELECT_CLIENT_CERT, &usable, sizeof usable));
    EXPECT_EQ(InternetLastFileProblem(), "");
}

INSTANTIATE_TEST_SUITE_P(Protocols, WininetClientCertTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "tls12" : "tls13";
                         });

// ---- The error dialog hook ----

class WininetDialogTest : public WininetTest {
protected:
    std::vector<InternetErrorDialogRequest> asked;
    void answerWith(InternetErrorDialogAnswer answer) {
        SetInternetErrorDialogHook([this, answer](const InternetErrorDialogRequest& q) {
            asked.push_back(q);
            return answer;
        });
    }
    static DWORD securityFlags(HINTERNET request) {
        DWORD flags = 0;
        DWORD length = sizeof flags;
        EXPECT_TRUE(InternetQueryOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, &length));
        return flags;
    }
};

TEST_F(WininetDialogTest, WithoutAHookEveryDialogIsRefused) {
    LoopbackServer server(tlsWith(certs().wrongNameCert, certs().wrongNameKey));
    server.start();
    Handles h;
    open(h, at(server, "GET", "/"));
    ASSERT_EQ(send(h.request), ERROR_INTERNET_SEC_CERT_CN_INVALID);
    EXPECT_EQ(InternetErrorDlg(GetDesktopWindow(), h.request, ERROR_INTERNET_SEC_CERT_CN_INVALID, 7, nullptr),
              ERROR_CANCELLED);
    EXPECT_EQ(securityFlags(h.request) & SECURITY_FLAG_IGNORE_CERT_CN_INVALID, 0u);
}

TEST_F(WininetDialogTest, AcceptedCertificateSetsOnlyItsFlagAndShowsTheCertificate) {
    LoopbackServer server(tlsWith(certs().wrongNameCert, certs().wrongNameKey));
    server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("accepted", "text/plain");
    });
    server.start();
    int window = 0;
    SetDesktopWindow(&window);
    answerWith({true, {}});
    Handles h;
    open(h, at(server, "GET", "/"));
    ASSERT_EQ(send(h.request), ERROR_INTERNET_SEC_CERT_CN_INVALID);
    EXPECT_EQ(InternetErrorDlg(GetDesktopWindow(), h.request, ERROR_INTERNET_SEC_CERT_CN_INVALID, 7, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    SetDesktopWindow(nullptr);

    ASSERT_EQ(asked.size(), 1u);
    const auto& q = asked.front();
    EXPECT_EQ(q.parent, &window);
    EXPECT_EQ(q.error, ERROR_INTERNET_SEC_CERT_CN_INVALID);
    EXPECT_EQ(q.serverName, "127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(q.hasCertificate);
    EXPECT_THAT(q.subject, HasSubstr("CN=wrong.name.test"));
    EXPECT_THAT(q.issuer, HasSubstr("CN=Zentrix Test CA"));
    EXPECT_EQ(q.sha256Fingerprint, TestCertificates::sha256Fingerprint(certs().wrongNameCert));
    EXPECT_EQ(q.validFrom.size(), 20u);
    EXPECT_LT(q.validFrom, q.validTo);

    const DWORD flags = securityFlags(h.request);
    EXPECT_NE(flags & SECURITY_FLAG_IGNORE_CERT_CN_INVALID, 0u);
    EXPECT_EQ(flags & (SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID), 0u);
    ASSERT_EQ(send(h.request), 0u);
    EXPECT_EQ(readAll(h.request), "accepted");
}

TEST_F(WininetDialogTest, OneQuestionListsEveryProblemOfTheCertificateAndContinueLetsAllPass) {
    LoopbackServer server(tlsWith(certs().everyProblemCert, certs().everyProblemKey));
    server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("accepted", "text/plain");
    });
    server.start();
    answerWith({true, {}});
    Handles h;
    open(h, at(server, "GET", "/"));
    ASSERT_EQ(send(h.request), ERROR_INTERNET_INVALID_CA);
    EXPECT_EQ(InternetErrorDlg(nullptr, h.request, ERROR_INTERNET_INVALID_CA, 7, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));

    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].error, ERROR_INTERNET_INVALID_CA);
    EXPECT_EQ(asked[0].certificateProblems,
              (std::vector<DWORD>{ERROR_INTERNET_SEC_CERT_CN_INVALID, ERROR_INTERNET_INVALID_CA,
                                  ERROR_INTERNET_SEC_CERT_DATE_INVALID}));
    EXPECT_EQ(asked[0].sha256Fingerprint, TestCertificates::sha256Fingerprint(certs().everyProblemCert));
    EXPECT_EQ(securityFlags(h.request) & SECURITY_SET_MASK, SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                                                                SECURITY_FLAG_IGNORE_UNKNOWN_CA |
                                                                SECURITY_FLAG_IGNORE_CERT_DATE_INVALID);
    ASSERT_EQ(send(h.request), 0u);
    EXPECT_EQ(readAll(h.request), "accepted");
    EXPECT_EQ(asked.size(), 1u);
}

TEST_F(WininetDialogTest, RefusedOrDialoglessCodesChangeNothing) {
    answerWith({false, {}});
    LoopbackServer server(tlsWith(certs().untrustedCert, certs().untrustedKey));
    server.start();
    Handles h;
    open(h, at(server, "GET", "/"));
    ASSERT_EQ(send(h.request), ERROR_INTERNET_INVALID_CA);
    EXPECT_EQ(InternetErrorDlg(nullptr, h.request, ERROR_INTERNET_INVALID_CA, 7, nullptr), ERROR_CANCELLED);
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(securityFlags(h.request) & SECURITY_SET_MASK, 0u);

    answerWith({true, {}});
    for (const DWORD code :
         {ERROR_INTERNET_CANNOT_CONNECT, ERROR_INTERNET_TIMEOUT, ERROR_HTTP_HEADER_NOT_FOUND})
        EXPECT_EQ(InternetErrorDlg(nullptr, h.request, code, 7, nullptr), ERROR_CANCELLED);
    EXPECT_EQ(asked.size(), 1u); // the hook was not asked
    EXPECT_EQ(InternetErrorDlg(nullptr, nullptr, ERROR_INTERNET_INVALID_CA, 7, nullptr),
              static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(WininetDialogTest, ClientCertificateDialogChoosesACertificateOrNone) {
    LoopbackServer server(tlsWith(certs().serverCert, certs().serverKey, ClientCertificates::Required));
    server.routes().Get("/", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(peerCommonName(req), "text/plain");
    });
    server.start();
    Handles h;
    open(h, at(server, "GET", "/"));
    ASSERT_EQ(send(h.request), ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED);

    answerWith({true, {certs().clientP12.string(), "", "wrong"}});
    EXPECT_EQ(InternetErrorDlg(nullptr, h.request, ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED, 7, nullptr),
              ERROR_CANCELLED);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP);

    answerWith({true, {certs().clientP12.string(), "", certs().clientP12Passphrase}});
    EXPECT_EQ(InternetErrorDlg(nullptr, h.request, ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED, 7, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(send(h.request), 0u);
    EXPECT_EQ(readAll(h.request), certs().clientSubjectCN);

    answerWith({true, {}});
    EXPECT_EQ(InternetErrorDlg(nullptr, h.request, ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED, 7, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(send(h.request), ERROR_INTERNET_SECURITY_CHANNEL_ERROR);
}

} // namespace

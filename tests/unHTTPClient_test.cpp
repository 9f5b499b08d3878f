/*
 * Checks an HTTP client from its caller's side: the body a request returns, the error code and
 * text it leaves, the header blocks it keeps and the ordered list of reports it makes. A fixture
 * ties a report collector to a client, a test sets up a server on the loopback interface, sends
 * one or more requests and compares both ends, what the client says and what the server received.
 * Routed servers stand for well-behaved peers, scripted ones play exact bytes, pauses, resets and
 * closes connection by connection. The hooks for dialogs and waiting are set through free
 * functions rather than on a client, so the fixture also holds scoped members for them. Tables of
 * cases drive the larger groups, with a fresh client per row wherever settings or header lines
 * would otherwise carry over.
 */
#include "Library/unHTTPClient.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <curl/curl.h>

#include "Library/unErrors.h"
#include "Library/unOutcome.h"
#include "LoopbackServer.h"
#include "ScopedEnv.h"
#include "ScopedOverride.h"
#include "ScriptedServer.h"
#include "TempDir.h"
#include "TestCertificates.h"

namespace {

// Collects every report text of a client.
struct TReports {
    // Texts stay in the order they were reported, and many tests compare the whole list, so a new,
    // missing or reordered report in the client shows up here.
    std::vector<std::string> texts;
    void attach(TvtHTTPClient& client) {
        // The callback keeps the address of this collector, so the collector must stay where it is
        // for as long as the client may report. Attaching a second client does not detach the
        // first: both then append to the same list.
        client.onReport = [this](const std::string& info) {
            texts.push_back(info);
        };
    }
};

// ---- error texts ----------------------------------------------------------------

struct ErrorCase {
    uint16_t code;
    const char* text;
};

// The second half of the table holds codes that sit right beside known ones: 12000 below 12001,
// 12035 between 12034 and 12036, 12161 above 12160. A lookup by range instead of by exact code
// would fail on them. An unlisted code gives an empty text, not a fallback wording.
TEST(internetError, NamesTheCodeOrSaysNothing) {
    const std::vector<ErrorCase> cases = {
        {12001, "ERROR_INTERNET_OUT_OF_HANDLES"},
        {12002, "ERROR_INTERNET_TIMEOUT"},
        {12007, "ERROR_INTERNET_NAME_NOT_RESOLVED"},
        {12017, "ERROR_INTERNET_OPERATION_CANCELLED"},
        {12028, "ERROR_INTERNET_ITEM_NOT_FOUND"},
        {12029, "Cannot connect to host"},
        {12030, "ERROR_INTERNET_CONNECTION_ABORTED"},
        {12034, "ERROR_INTERNET_NEED_UI"},
        {12036, "ERROR_INTERNET_HANDLE_EXISTS"},
        {12038, "ERROR_INTERNET_SEC_CERT_CN_INVALID"},
        {12044, "ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED"},
        {12045, "ERROR_INTERNET_INVALID_CA"},
        {12048, "ERROR_INTERNET_REDIRECT_SCHEME_CHANGE"},
        {12110, "ERROR_FTP_TRANSFER_IN_PROGRESS"},
        {12111, "ERROR_FTP_DROPPED"},
        {12130, "ERROR_GOPHER_PROTOCOL_ERROR"},
        {12138, "ERROR_GOPHER_UNKNOWN_LOCATOR"},
        {12150, "ERROR_HTTP_HEADER_NOT_FOUND"},
        {12157, "ERROR_INTERNET_SECURITY_CHANNEL_ERROR"},
        {12160, "ERROR_HTTP_NOT_REDIRECTED"},
        // not in the list
        {0, ""},
        {122, ""},
        {12000, ""},
        {12035, ""},
        {12049, ""},
        {12109, ""},
        {12139, ""},
        {12161, ""},
        {65535, ""},
    };
    // The code is streamed into the message because the two texts alone would not tell which row
    // failed when both are empty or similar.
    for (const ErrorCase& c : cases)
        EXPECT_EQ(internetError(c.code), c.text) << c.code;
}

// The table above spells out only twenty of the known codes. This count guards the other
// forty-nine: a code that is dropped or added by accident changes the total even though its text
// is checked nowhere here.
TEST(internetError, KnowsSixtyNineCodes) {
    int known = 0;
    // The counter is wider than the code on purpose of the loop's end: a 16-bit counter would wrap
    // from 65535 to 0 and the condition would hold forever. The cast below is lossless within this
    // range.
    for (uint32_t code = 0; code <= 0xFFFF; ++code)
        if (!internetError(static_cast<uint16_t>(code)).empty())
            ++known;
    EXPECT_EQ(known, 69);
}

// ---- status texts ---------------------------------------------------------------

class StatusCallback : public ::testing::Test {
protected:
    void SetUp() override { reports.attach(client); }
    // Calls the callback directly, without any request, with the client's address as the context
    // number. The length passed is 0 even when a text is given, so the callback can find the end
    // of that text only by its terminating zero.
    void notify(uint32_t status, void* info = nullptr) {
        InternetStatusCallback(nullptr, reinterpret_cast<uintptr_t>(&client), status, info, 0);
    }
    TvtHTTPClient client;
    TReports reports;
};

// With reportwininet left at its default, a status leaves no trace at all: neither a report nor a
// new infomessage. Both kinds are tried, one with a text attached and one without.
TEST_F(StatusCallback, SaysNothingUnlessAsked) {
    notify(20);
    char host[] = "example.test";
    notify(10, host);
    EXPECT_TRUE(reports.texts.empty());
    EXPECT_EQ(client.infomessage, "");
}

struct StatusCase {
    uint32_t status;
    const char* text;
};

// Each status gives exactly one report made of the marker, the number and the wording. Numbers
// without a wording, such as 12 or 0, are still reported as unknown rather than dropped.
TEST_F(StatusCallback, ReportsTheTextBehindItsNumber) {
    client.reportwininet = true;
    const std::vector<StatusCase> cases = {
        {20, "[WININET] 20 Connecting to the server."},
        {21, "[WININET] 21 Connected to the server."},
        {30, "[WININET] 30 Sending a request to the server."},
        {31, "[WININET] 31 Request sent to the server."},
        {40, "[WININET] 40 Waiting for response from server."},
        {41, "[WININET] 41 Received a response from the server."},
        {42, "[WININET] 42 Not implemented."},
        {43, "[WININET] 43 Not implemented."},
        {50, "[WININET] 50 Connection to the server is being closed."},
        {51, "[WININET] 51 Connection to the server has been closed."},
        {60, "[WININET] 60 InternetConnect has created a new handle."},
        {70, "[WININET] 70 The handle is closing."},
        {100, "[WININET] 100 Asynchronous operation has completed."},
        {120, "[WININET] 120 Received an intermediate status code message from the server."},
        {12, "[WININET] 12 Unknown status"},
        {0, "[WININET] 0 Unknown status"},
        {4294967295u, "[WININET] 4294967295 Unknown status"},
    };
    for (const StatusCase& c : cases) {
        // Clearing first lets the comparison below demand a list of exactly one text, so a status
        // that reported twice would fail too.
        reports.texts.clear();
        notify(c.status);
        EXPECT_EQ(reports.texts, std::vector<std::string>{c.text});
    }
    // infomessage holds the latest report, here the last row of the table. The value 4294967295 is
    // the largest 32-bit number; printed as a signed one it would read -1.
    EXPECT_EQ(client.infomessage, "[WININET] 4294967295 Unknown status");
}

// These three statuses carry a text in their info pointer, which is added to the wording
// unchanged.
TEST_F(StatusCallback, AppendsTheTextItIsGiven) {
    client.reportwininet = true;
    // Arrays rather than literals, because the info parameter is a pointer to non-const void and a
    // string literal does not convert to it.
    char host[] = "example.test";
    char address[] = "127.0.0.1";
    char location[] = "http://127.0.0.1:8080/next";
    notify(10, host);
    notify(11, address);
    notify(110, location);
    EXPECT_EQ(reports.texts, (std::vector<std::string>{
                                 "[WININET] 10 Attempting to resolve IP address of name: example.test",
                                 "[WININET] 11 Successfully resolved the IP address of: 127.0.0.1",
                                 "[WININET] 110 An HTTP request is redirecting the request to: "
                                 "http://127.0.0.1:8080/next",
                             }));
}

// Status 200 passes a pointer to a number instead of a text. It gives a fixed introductory report
// and then, if the number is one of the known states, a second report naming it.
TEST_F(StatusCallback, StateChangeNamesOneStateOnly) {
    client.reportwininet = true;
    const std::string first = "[WININET] 200 Moved between a secure (HTTPS) and nonsecure (HTTP) site. "
                              "lpvStatusInformation points to a DWORD containing one or more of the "
                              "following flags:";
    const std::vector<std::pair<uint32_t, std::string>> states = {
        {1, "Connected (i.e. not disconnected)"},
        {2, "Disconnected - no network connection could be established.);"},
        {16, "Disconnected by user request."},
        {256, "No network requests are being made by WinInet."},
        {512, "Network requests are being made by WinInet."},
    };
    for (const auto& [value, text] : states) {
        reports.texts.clear();
        // The loop variable is const and the callback takes a non-const pointer, so the value is
        // copied into a variable whose address can be handed over.
        uint32_t state = value;
        notify(200, &state);
        EXPECT_EQ(reports.texts, (std::vector<std::string>{first, "[WININET] 200 " + text}));
    }
    // The state is compared as a whole, not bit by bit: 3 is 1 and 2 together and 768 is 256 and
    // 512 together, and neither yields a second report. 4 is a single bit without a wording, and 0
    // is no state at all.
    for (uint32_t value : {0u, 3u, 4u, 768u}) {
        reports.texts.clear();
        uint32_t state = value;
        notify(200, &state);
        EXPECT_EQ(reports.texts, std::vector<std::string>{first}) << value;
    }
}

// A context of 0 means there is no client to report to. The callback has to notice that before it
// uses the context as an address; the fixture's own client must stay silent as well.
TEST_F(StatusCallback, IgnoresAHandleWithoutClient) {
    client.reportwininet = true;
    InternetStatusCallback(nullptr, 0, 20, nullptr, 0);
    EXPECT_TRUE(reports.texts.empty());
}

// ---- requests against loopback servers ----------------------------------------------

using Texts = std::vector<std::string>;

// The byte at position i is the letter i modulo 26, so the content depends on the position. Losing
// or doubling a piece whose length is no multiple of 26 shifts what follows: a piece of 1025 bytes
// is 39 alphabets and 11 letters, so the comparison notices it.
std::string patterned(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>('a' + i % 26);
    return body;
}

// Compares whole lines with their exact case, so a header that was cut short or had something
// appended does not count as found.
bool hasLine(const TLineList& list, const std::string& line) {
    for (int i = 0; i < list.count(); ++i)
        if (list[i] == line)
            return true;
    return false;
}

// rfind with start position 0 can match only at the very beginning, which makes it a prefix test
// that does not search the rest of the line. The comparison minds case, so callers that care about
// both spellings ask twice.
int countLinesStartingWith(const TLineList& list, const std::string& start) {
    int found = 0;
    for (int i = 0; i < list.count(); ++i)
        if (list[i].rfind(start, 0) == 0)
            ++found;
    return found;
}

// Picks out one kind of report while keeping its order, so a test can count failures or progress
// without listing the unrelated reports around them.
Texts withPrefix(const Texts& texts, const std::string& prefix) {
    Texts found;
    for (const std::string& text : texts)
        if (text.rfind(prefix, 0) == 0)
            found.push_back(text);
    return found;
}

// What the server saw of the last request.
struct TSeen {
    // Requests are handled on the server's threads while the test body runs on its own, so the
    // record is written under this lock.
    std::mutex mutex;
    httplib::Headers headers;
    std::string method;
    std::string body;
    int requests = 0;

    // Overwrites the record with the latest request but goes on counting, so after several
    // requests the fields describe the last one and the counter covers the whole test.
    void take(const httplib::Request& request) {
        std::lock_guard lock(mutex);
        headers = request.headers;
        method = request.method;
        body = request.body;
        ++requests;
    }
    // The headers are a multimap, so a name sent on two lines counts as 2. That is how a test
    // tells a doubled header line from a single one.
    size_t headerCount(const std::string& name) {
        std::lock_guard lock(mutex);
        return headers.count(name);
    }
    // The marker text keeps a header that was not sent apart from one sent with an empty value,
    // which would otherwise both read as an empty string.
    std::string header(const std::string& name) {
        std::lock_guard lock(mutex);
        const auto found = headers.find(name);
        return found == headers.end() ? std::string("<none>") : found->second;
    }
};

// The test CA is trusted beside the system's roots; the dialog hook is the test's to set.
class ClientTest : public ::testing::Test {
protected:
    // Runs once per test suite before its first test, and the fixtures derived from this class
    // inherit it, so their suites register the file as well. Without the test CA among the roots,
    // the tests that expect a good server certificate would end in a certificate error.
    static void SetUpTestSuite() { ASSERT_TRUE(InternetAddTrustedRootsFile(certificates().caCert.string())); }
    static const TestCertificates& certificates() { return TestCertificates::shared(); }

    void SetUp() override { reports.attach(client); }

    // A hook that answers every dialog the same and counts what it was asked.
    void answerDialogs(InternetErrorDialogAnswer answer) {
        // The hook notes the code before it answers, so dialogErrors shows both how often and for
        // which problem the client asked. It refers to this fixture and must therefore be gone
        // before the fixture is.
        SetInternetErrorDialogHook([this, answer](const InternetErrorDialogRequest& request) {
            dialogErrors.push_back(request.error);
            return answer;
        });
    }

    // Registers the routes before starting, then starts the server itself, so callers must not
    // start it again. An empty request body is answered with the word "empty", which lets a test
    // tell a request without a body from a request that failed and returned an empty string.
    void serveEcho(LoopbackServer& server) {
        auto echo = [this](const httplib::Request& request, httplib::Response& response) {
            seen.take(request);
            response.set_content(request.body.empty() ? std::string("empty") : request.body, "text/plain");
        };
        server.routes().Get("/echo", echo);
        server.routes().Post("/echo", echo);
        server.start();
    }

    std::string portText(const LoopbackServer& server) const { return std::to_string(server.port()); }

    TvtHTTPClient client;
    TReports reports;
    TSeen seen;
    // The codes the dialog hook was asked about, in order. Tests that send several requests clear
    // it between them.
    std::vector<DWORD> dialogErrors;
    // No hook at the start; whatever a test installs goes with it.
    ScopedDialogHook dialogHook;
    ScopedWaitHook waitHook;
};

TEST_F(ClientTest, GetReportsEveryStepAndKeepsBothHeaderBlocks) {
    LoopbackServer server;
    // At 300 bytes the body stays far below the size at which progress is reported, so the list of
    // reports below is complete without any "Downloaded" line.
    const std::string body = patterned(300);
    server.routes().Get("/path", [&](const httplib::Request& request, httplib::Response& response) {
        seen.take(request);
        response.set_content(body, "text/plain");
    });
    server.start();
    const std::string url = server.url("/path");

    EXPECT_EQ(client.getData(url), body);
    // This order is the client's contract with whoever shows the reports: the connection is
    // announced before it is tried, the address after it was opened, then the two header blocks,
    // and the length last, before the body is read.
    EXPECT_EQ(reports.texts, (Texts{"Initializing wininet",
                                    "Connecting to 127.0.0.1 on port " + portText(server), "Opened: " + url,
                                    "Request headers read", "Response headers read", "Content-Length: 300"}));
    EXPECT_EQ(client.infomessage, "Content-Length: 300");
    EXPECT_EQ(client.errorcode, 0);
    EXPECT_EQ(client.errormessage, "");
    EXPECT_EQ(client.httpcommand, "GET");

    // An assertion rather than an expectation, because the next line reads the first element and
    // the test must stop if there is none.
    ASSERT_GT(client.ARequestHeaders.count(), 1);
    EXPECT_EQ(client.ARequestHeaders[0], "GET /path HTTP/1.1");
    EXPECT_TRUE(hasLine(client.ARequestHeaders, "User-Agent: Vantry HTTP Client"));
    EXPECT_TRUE(hasLine(client.ARequestHeaders, "Accept: */*, text/xml"));
    // A GET carries no Content-Type. The same is checked further down from the server's record, so
    // neither side can hide a difference from the other.
    EXPECT_EQ(countLinesStartingWith(client.ARequestHeaders, "Content-Type:"), 0);
    ASSERT_GT(client.AResponseHeaders.count(), 1);
    EXPECT_EQ(client.AResponseHeaders[0], "HTTP/1.1 200 OK");
    EXPECT_TRUE(hasLine(client.AResponseHeaders, "Content-Length: 300"));
    // The blank line that ends a header block is kept as a last, empty line. Code that walks the
    // block has to expect it.
    EXPECT_EQ(client.AResponseHeaders[client.AResponseHeaders.count() - 1], "");
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.headerCount("Content-Type"), 0u);
}

// Covers both settings of keepResponseStream on one client. The caller gets the body from getData
// either way; the setting decides only whether a second copy stays behind in AResponseStream.
TEST_F(ClientTest, TheBodyIsKeptAsReadUnlessItIsHandedOver) {
    LoopbackServer server;
    const std::string body = patterned(3000);
    server.routes().Get("/path", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "text/plain");
    });
    server.start();
    EXPECT_EQ(client.getData(server.url("/path")), body);
    EXPECT_EQ(client.AResponseStream, body);
    client.keepResponseStream = false;
    EXPECT_EQ(client.getData(server.url("/path")), body);
    // The earlier body must not linger: after a request with the setting off the stream is empty,
    // rather than still holding the 3000 bytes of the first request.
    EXPECT_EQ(client.AResponseStream, "");
}

// Sends two posts with the same client to show how its header lines add up. Because the client
// appends its Content-Type line to the caller's list and leaves it there, the second post starts
// from the list the first one left behind.
TEST_F(ClientTest, PostSendsBodyAndContentTypeLines) {
    LoopbackServer server;
    serveEcho(server);
    const std::string url = server.url("/echo");
    client.headers.add("X-Partner: tester");

    EXPECT_EQ(client.postData(url, "<a>1</a>"), "<a>1</a>");
    EXPECT_EQ(reports.texts, (Texts{"Initializing wininet",
                                    "Connecting to 127.0.0.1 on port " + portText(server), "Opened: " + url,
                                    "Request headers read", "Response headers read", "Content-Length: 8"}));
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, "<a>1</a>");
    EXPECT_EQ(seen.header("X-Partner"), "tester");
    EXPECT_EQ(seen.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(client.ARequestHeaders[0], "POST /echo HTTP/1.1");
    EXPECT_TRUE(hasLine(client.ARequestHeaders, "Content-Type: application/x-www-form-urlencoded"));
    // the caller's lines come first, and the client keeps what it added
    EXPECT_EQ(client.headers.text(),
              "X-Partner: tester\r\nContent-Type: application/x-www-form-urlencoded\r\n");

    // The new type is appended, not put in place of the old one: the list now holds the caller's
    // line, the form type from the first post and this one. The server accordingly sees two
    // Content-Type lines, and so does the kept request block.
    client.contentType = "text/xml";
    EXPECT_EQ(client.postData(url, "<b/>"), "<b/>");
    EXPECT_EQ(client.headers.count(), 3);
    EXPECT_EQ(client.headers[2], "Content-Type: text/xml");
    EXPECT_EQ(seen.headerCount("Content-Type"), 2u);
    EXPECT_EQ(countLinesStartingWith(client.ARequestHeaders, "Content-Type:"), 2);
    EXPECT_TRUE(hasLine(client.ARequestHeaders, "Content-Type: text/xml"));
}

// A post with an empty body is still a post with a type: the Content-Type line goes out although
// nothing follows it.
TEST_F(ClientTest, EmptyBodyAndNoHeaderLinesSendNothingExtra) {
    LoopbackServer server;
    serveEcho(server);
    client.contentType = "text/xml";

    EXPECT_EQ(client.postData(server.url("/echo"), ""), "empty");
    EXPECT_EQ(seen.body, "");
    EXPECT_EQ(seen.header("Content-Type"), "text/xml");

    // A separate client, so that the Content-Type line the post left in the other one's list
    // cannot leak into this GET. It also has no report listener, which must not disturb a request.
    TvtHTTPClient plain;
    EXPECT_EQ(plain.getData(server.url("/echo")), "empty");
    EXPECT_EQ(plain.headers.count(), 0);
    EXPECT_EQ(seen.headerCount("Content-Type"), 0u);
    EXPECT_EQ(seen.body, "");
}

// An empty agent setting is replaced by a built-in browser string instead of sending an empty
// header; any other text goes out as it is. The kept request block has to agree with what the
// server received.
TEST_F(ClientTest, SendsEitherAgentString) {
    LoopbackServer server;
    serveEcho(server);
    const std::vector<std::pair<std::string, std::string>> agents = {
        {"Vantry HTTP Client", "Vantry HTTP Client"},
        {"", "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"},
        {"Other Agent/2", "Other Agent/2"},
    };
    for (const auto& [useragent, sent] : agents) {
        TvtHTTPClient agentClient;
        agentClient.useragent = useragent;
        (void)agentClient.getData(server.url("/echo"));
        EXPECT_EQ(seen.header("User-Agent"), sent);
        EXPECT_TRUE(hasLine(agentClient.ARequestHeaders, "User-Agent: " + sent));
    }
}

// One client goes from TLS to plain and back to TLS, so the choice has to be made afresh from the
// scheme of each address and must not stick from the request before.
TEST_F(ClientTest, SecureFlagFollowsTheSchemeInAnyCase) {
    LoopbackServer plain;
    serveEcho(plain);
    LoopbackServer secure(
        TlsSettings{certificates().serverCert, certificates().serverKey, ClientCertificates::NotAsked, {}});
    secure.routes().Get("/echo", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("secure", "text/plain");
    });
    secure.start();
    client.popforcert = false;

    // The address is put together by hand to get a scheme in capitals. The server answers "secure"
    // only over TLS, so the body proves which way the request went.
    EXPECT_EQ(client.getData("HTTPS://127.0.0.1:" + portText(secure) + "/echo"), "secure");
    EXPECT_EQ(client.errorcode, 0);
    // https:// further on in the address is no scheme
    EXPECT_EQ(client.getData("http://127.0.0.1:" + portText(plain) + "/echo?back=https://x"), "empty");
    EXPECT_EQ(client.errorcode, 0);
    EXPECT_EQ(client.getData(secure.url("/echo")), "secure");
    EXPECT_EQ(client.errorcode, 0);
}

TEST_F(ClientTest, AddressesThatAreNoRequestAreRefusedBeforeAnythingIsSent) {
    LoopbackServer server;
    serveEcho(server);
    // Points at a server that really is listening and would answer. If a bad address slipped
    // through in some repaired form, the request would arrive there and the count at the end would
    // show it.
    const std::string at = "127.0.0.1:" + portText(server) + "/echo";
    struct Case {
        std::string url;
        int32_t code;
        std::string report;
    };
    const std::vector<Case> cases = {
        {"htps://" + at, 12006,
         "The address begins with the scheme \"htps://\": only http:// and https:// can be requested. "
         "Nothing was sent."},
        {"FTP://" + at, 12006,
         "The address begins with the scheme \"FTP://\": only http:// and https:// can be requested. "
         "Nothing was sent."},
        {"http://partner:s3cret@" + at, 12005,
         "The address holds a user name or password before '@': credentials belong in the Basic mode or a "
         "header line, never in the address. Nothing was sent."},
    };
    // The reports hold no "Connecting to" line, since the address is refused before that step. The
    // report about credentials names the problem without repeating the user name or the password,
    // as reports may be kept or shown.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        reports.texts.clear();
        EXPECT_EQ(client.postData(c.url, "body"), "");
        EXPECT_EQ(reports.texts, (Texts{"Initializing wininet", c.report}));
        EXPECT_EQ(client.errorcode, c.code);
        EXPECT_EQ(client.errormessage, internetError(static_cast<uint16_t>(c.code)));
    }
    EXPECT_EQ(seen.requests, 0);
}

// An address may go straight from the port to the query. Had the query been taken as part of the
// port, "8080?x=1" would be no number and the request would have raised a conversion error.
TEST_F(ClientTest, AuthorityEndsAtTheQuery) {
    LoopbackServer server;
    serveEcho(server);
    // The authority ends at '?', and an empty port is the scheme's.
    EXPECT_EQ(client.getData("http://127.0.0.1:" + portText(server) + "?x=1"), "");
    EXPECT_EQ(reports.texts.at(1), "Connecting to 127.0.0.1 on port " + portText(server));
    // The missing path is filled in as a slash in front of the query. The server has no route for
    // it, hence the empty body, yet errorcode stays 0: an HTTP status that signals an error is not
    // a failure of the request.
    EXPECT_TRUE(hasLine(client.ARequestHeaders, "GET /?x=1 HTTP/1.1"));
    EXPECT_EQ(client.errorcode, 0);
}

TEST_F(ClientTest, CallersFramingLinesAreLeftOutAndSaidSoOnce) {
    struct Case {
        std::string lines;
        std::string leftOut; // the report; empty: none
    };
    // Names are matched without regard to case and reported as the caller spelled them, in the
    // caller's order. Two Transfer-Encoding lines are named once. X-Content-Length merely ends in
    // a framing name and is sent normally, so the match must cover the whole name.
    const std::vector<Case> cases = {
        {"Content-Length: 5", "Content-Length"},
        {"X-A: 1\r\ntransfer-encoding: chunked\r\nContent-Length: 5", "transfer-encoding, Content-Length"},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip", "Transfer-Encoding"},
        {"X-Content-Length: 5", ""},
    };
    // This body is 37 bytes long while the callers' lines claim 5. If such a line went out, a
    // server would take the first five bytes for the message and the rest for the next request.
    const std::string body = "<m2m:request>0123456789</m2m:request>";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        ScriptedServer server({{script::readRequest(), script::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                                                                    "Connection: close\r\n\r\nok")}});
        TvtHTTPClient fresh;
        reports.texts.clear();
        reports.attach(fresh);
        fresh.headers.setText(c.lines);

        EXPECT_EQ(fresh.postData(server.url("/x"), body), "ok");
        server.stop();
        ASSERT_EQ(server.requests().size(), 1u);
        const std::string sent = server.requests()[0];
        // The body has to follow the blank line unchanged and end the request. Chunk sizes around
        // it, or a body cut to the claimed length, would break this.
        EXPECT_TRUE(sent.ends_with("\r\n\r\n" + body)) << sent;
        EXPECT_NE(sent.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
        // Exactly one length line, the request's own. The two checks after it ask for either
        // spelling of the other header because the counting helper minds case.
        EXPECT_EQ(countLinesStartingWith(fresh.ARequestHeaders, "Content-Length"), 1);
        EXPECT_EQ(countLinesStartingWith(fresh.ARequestHeaders, "Transfer-Encoding"), 0);
        EXPECT_EQ(countLinesStartingWith(fresh.ARequestHeaders, "transfer-encoding"), 0);
        const Texts said = withPrefix(reports.texts, "Header lines not sent: ");
        const Texts expected =
            c.leftOut.empty()
                ? Texts{}
                : Texts{"Header lines not sent: " + c.leftOut + " (the request frames its body itself)"};
        EXPECT_EQ(said, expected);
        EXPECT_EQ(fresh.errorcode, 0);
    }
}

// Sends clear text first to a TLS server and then to a plain server that resets the connection.
// Both requests fail, and serverSpeaksHttps is what lets a caller tell a wrong scheme from a
// server that just hung up.
TEST_F(ClientTest, HttpsServerAskedInClearTextIsNamedSo) {
    LoopbackServer secure(
        TlsSettings{certificates().serverCert, certificates().serverKey, ClientCertificates::NotAsked, {}});
    secure.start();
    ScriptedServer plainThatResets({{script::readRequest(), script::reset()}});
    client.popforcert = false;
    client.downloadTimeOut = 5;

    EXPECT_EQ(client.postData("http://127.0.0.1:" + portText(secure) + "/x", "msisdn=1"), "");
    EXPECT_NE(client.errorcode, 0);
    EXPECT_TRUE(client.serverSpeaksHttps);
    // The second request on the same client must not inherit the answer of the first, so the flag
    // has to be false again after it.
    EXPECT_EQ(client.postData(plainThatResets.url("/x"), "msisdn=1"), "");
    EXPECT_EQ(client.errorcode, 12031);
    EXPECT_FALSE(client.serverSpeaksHttps);
    plainThatResets.stop();
    EXPECT_EQ(plainThatResets.requests().size(), 1u);
}

// The colons inside the brackets belong to the address; only the one after the closing bracket
// starts the port. The brackets remain in the report. The exact error code is left open because it
// depends on whether the machine has IPv6.
TEST_F(ClientTest, BracketedIpv6LiteralIsAHostAndAPort) {
    const std::string port = std::to_string(unusedLoopbackPort());
    client.popforcert = false;
    // Nothing listens there (or the machine has no IPv6): a network failure, not a conversion error.
    EXPECT_EQ(client.getData("http://[::1]:" + port + "/x"), "");
    EXPECT_EQ(reports.texts.at(1), "Connecting to [::1] on port " + port);
    EXPECT_NE(client.errorcode, 0);
}

// The body is read in chunks of 1025 bytes, and a report follows every 101st chunk, that is after
// 103525 bytes.
TEST_F(ClientTest, ProgressEveryHundredAndOneChunks) {
    LoopbackServer server;
    server.routes().Get(R"(/size/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(patterned(std::stoul(request.matches[1].str())), "application/octet-stream");
    });
    server.start();
    struct SizeCase {
        size_t size;
        Texts progress;
    };
    // 102500 bytes are 100 chunks and give no report. One byte more makes a 101st chunk of a
    // single byte, and that one reports 102501. In the last row 207057 bytes give reports after
    // 101 and 202 chunks; the remaining 7 bytes start a new count and are not reported, so the
    // final report may fall short of the true size while showing 100%.
    const std::vector<SizeCase> cases = {
        {100 * 1025, {}},
        {100 * 1025 + 1, {"Downloaded 102501 bytes (100%)"}}, // a short last chunk counts too
        {101 * 1025, {"Downloaded 103525 bytes (100%)"}},
        {202 * 1025 + 7, {"Downloaded 103525 bytes (50%)", "Downloaded 207050 bytes (100%)"}},
    };
    for (const SizeCase& c : cases) {
        reports.texts.clear();
        const std::string body = client.getData(server.url("/size/" + std::to_string(c.size)));
        EXPECT_EQ(body, patterned(c.size));
        EXPECT_EQ(withPrefix(reports.texts, "Downloaded "), c.progress) << c.size;
    }
}

// Pins the rounding of the percentage, which plain half-up rounding would not meet in the second
// part of the test.
TEST_F(ClientTest, ProgressPercentRoundsHalvesToEven) {
    LoopbackServer server;
    server.routes().Get(R"(/size/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(patterned(std::stoul(request.matches[1].str())), "application/octet-stream");
    });
    server.start();

    (void)client.getData(server.url("/size/200000"));
    // 103525 of 200000 is 51.76%, shown as 52. The other 96475 bytes are 95 chunks, short of the
    // 101 needed for a second report.
    EXPECT_EQ(withPrefix(reports.texts, "Downloaded "), Texts{"Downloaded 103525 bytes (52%)"});

    // 2.5% after the first report, 7.5% after the third; the body is exactly 40 reports long
    reports.texts.clear();
    // One report covers a fortieth of this body. The first is at exactly 2.5% and shows 2, the
    // third at exactly 7.5% and shows 8: halves go to the even neighbour. Rounding halves up would
    // give 3 for the first.
    EXPECT_EQ(client.getData(server.url("/size/4141000")).size(), 4141000u);
    const Texts progress = withPrefix(reports.texts, "Downloaded ");
    ASSERT_EQ(progress.size(), 40u);
    EXPECT_EQ(progress[0], "Downloaded 103525 bytes (2%)");
    EXPECT_EQ(progress[1], "Downloaded 207050 bytes (5%)");
    EXPECT_EQ(progress[2], "Downloaded 310575 bytes (8%)");
    EXPECT_EQ(progress[39], "Downloaded 4141000 bytes (100%)");
}

// A chunked answer announces no length, so progress can give only the bytes so far, and there is
// no length to report after the header blocks either.
TEST_F(ClientTest, WithoutContentLengthProgressHasNoPercentAndTheMissingHeaderIsRecorded) {
    LoopbackServer server;
    // 104025 bytes: one report after 103525 and a rest of 500 that is not reported.
    const std::string body = patterned(101 * 1025 + 500);
    server.routes().Get("/chunked", [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
            // The provider is called with the offset reached so far and sends at most 4000 bytes a
            // call: 26 full pieces and a last one of 25. Marking the end after that last piece is
            // what finishes a chunked body; without it the client would go on waiting.
            const size_t piece = std::min<size_t>(4000, body.size() - offset);
            sink.write(body.data() + offset, piece);
            if (offset + piece == body.size())
                sink.done();
            return true;
        });
    });
    server.start();
    const std::string url = server.url("/chunked");

    EXPECT_EQ(client.getData(url), body);
    EXPECT_EQ(reports.texts,
              (Texts{"Initializing wininet", "Connecting to 127.0.0.1 on port " + portText(server),
                     "Opened: " + url, "Request headers read", "Response headers read",
                     "Downloaded 103525 bytes"}));
    // The body arrived whole, and still the missing header is left as error 12150. A caller must
    // therefore not take a nonzero errorcode alone as proof that a download failed; there is no
    // "Download error" report in this case.
    EXPECT_EQ(client.errormessage, "ERROR_HTTP_HEADER_NOT_FOUND");
    EXPECT_EQ(client.errorcode, 12150);
}

// One request line of over 5000 bytes and one answer line of over 6000 make both kept blocks long.
// The whole lines are compared, so a block that was cut at some buffer size would fail even if its
// beginning were right.
TEST_F(ClientTest, HeaderBlocksLongerThanTheQueryBufferAreReadWhole) {
    LoopbackServer server;
    const std::string big(6000, 'b');
    server.routes().Get("/big", [&](const httplib::Request& request, httplib::Response& response) {
        seen.take(request);
        response.set_header("X-Big", big);
        response.set_content("ok", "text/plain");
    });
    server.start();
    const std::string longLine = "X-Long: " + std::string(5000, 'l');
    client.headers.add(longLine);

    EXPECT_EQ(client.getData(server.url("/big")), "ok");
    EXPECT_TRUE(withPrefix(reports.texts, "Headers could not be read").empty());
    EXPECT_TRUE(hasLine(client.AResponseHeaders, "X-Big: " + big));
    EXPECT_TRUE(hasLine(client.ARequestHeaders, longLine));
    EXPECT_EQ(client.errorcode, 0);
    EXPECT_EQ(seen.header("X-Long"), std::string(5000, 'l'));
}

// The redirect is followed inside one getData call. The header block kept is that of the final
// answer, and the status report names the full next address although the server sent only a path.
TEST_F(ClientTest, FollowsARedirect) {
    LoopbackServer server;
    server.routes().Get("/from", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/to", 302);
    });
    server.routes().Get("/to", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("arrived", "text/plain");
    });
    server.start();
    client.reportwininet = true;

    EXPECT_EQ(client.getData(server.url("/from")), "arrived");
    EXPECT_EQ(client.AResponseHeaders[0], "HTTP/1.1 200 OK");
    const Texts redirects = withPrefix(reports.texts, "[WININET] 110 ");
    EXPECT_EQ(redirects,
              Texts{"[WININET] 110 An HTTP request is redirecting the request to: " + server.url("/to")});
}

TEST_F(ClientTest, PlatformStatusTextsComeBetweenTheClientsOwnWhenAsked) {
    LoopbackServer server;
    serveEcho(server);
    client.reportwininet = true;
    const std::string url = server.url("/echo");

    (void)client.getData(url);
    // Without the platform's lines, the client's own reports must be the same sequence as when
    // reportwininet is off: switching it on adds lines and changes none.
    Texts own;
    for (const std::string& text : reports.texts)
        if (text.rfind("[WININET] ", 0) != 0)
            own.push_back(text);
    EXPECT_EQ(
        own, (Texts{"Initializing wininet", "Connecting to 127.0.0.1 on port " + portText(server),
                    "Opened: " + url, "Request headers read", "Response headers read", "Content-Length: 5"}));

    // Gives the position of a text in the list, or the size of the list when it is missing. The
    // two assertions below rule that out for the platform's lines before positions are compared.
    const auto at = [&](const std::string& text) {
        return std::find(reports.texts.begin(), reports.texts.end(), text) - reports.texts.begin();
    };
    const auto connecting = at("[WININET] 20 Connecting to the server.");
    const auto sent = at("[WININET] 31 Request sent to the server.");
    ASSERT_LT(connecting, static_cast<long>(reports.texts.size()));
    ASSERT_LT(sent, static_cast<long>(reports.texts.size()));
    // The platform's connecting and sending statuses have to fall between the client's own
    // announcement of the connection and its "Opened" report, in that order.
    EXPECT_GT(connecting, at("Connecting to 127.0.0.1 on port " + portText(server)));
    EXPECT_LT(connecting, sent);
    EXPECT_LT(sent, at("Opened: " + url));
    // The marker with its blank is ten characters long, so the search starts at the status number.
    // A blank after that point means the number is followed by a wording and does not stand alone.
    for (const std::string& text : withPrefix(reports.texts, "[WININET] "))
        EXPECT_NE(text.find(' ', 10), std::string::npos) << text;
}

// Asks a port on which nothing listens, once with popforcert off and once with it on. The setting
// adds one more failure report, three instead of two, but the code, the text and the empty result
// are the same.
TEST_F(ClientTest, UnreachablePortReportsTheFailure) {
    const std::string url = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/";
    const std::string failure = "Download error: 12029 (Cannot connect to host)";
    // A line put there beforehand shows that a request which fails to connect leaves the old
    // request block alone. The block of response headers, in contrast, is expected to be empty.
    client.ARequestHeaders.add("kept");
    int hookCalls = 0;
    SetInternetErrorDialogHook([&](const InternetErrorDialogRequest&) {
        ++hookCalls;
        return InternetErrorDialogAnswer{};
    });

    struct Case {
        bool popforcert;
        int failures;
    };
    for (const Case c : {Case{false, 2}, Case{true, 3}}) {
        reports.texts.clear();
        client.popforcert = c.popforcert;
        EXPECT_EQ(client.getData(url), "");
        EXPECT_EQ(withPrefix(reports.texts, "Download error: "),
                  Texts(static_cast<size_t>(c.failures), failure));
        EXPECT_EQ(reports.texts.back(), failure);
        EXPECT_EQ(client.errormessage, "Cannot connect to host");
        EXPECT_EQ(client.errorcode, 12029);
        EXPECT_EQ(client.ARequestHeaders.text(), "kept\r\n");
        EXPECT_EQ(client.AResponseHeaders.count(), 0);
    }
    // this code has no dialog
    EXPECT_EQ(hookCalls, 0);
}

// The server accepts the request but does not answer in time. The client has to give up by itself;
// the server's own limit of 30 seconds only keeps a failing test from hanging for good.
TEST_F(ClientTest, StalledServerTimesOut) {
    Gate release;
    LoopbackServer server;
    server.routes().Get("/stall", [&](const httplib::Request&, httplib::Response& response) {
        (void)release.waitOpen(std::chrono::seconds(30));
        response.set_content("late", "text/plain");
    });
    server.start();
    // One second. The handler is still waiting at the gate when that has passed, so the late
    // answer cannot reach the client first.
    client.downloadTimeOut = 1;
    client.popforcert = false;

    EXPECT_EQ(client.getData(server.url("/stall")), "");
    // Lets the handler return, so that taking the server down at the end of the test need not wait
    // for the handler's 30 seconds.
    release.open();
    EXPECT_EQ(withPrefix(reports.texts, "Download error: "),
              Texts(2, "Download error: 12002 (ERROR_INTERNET_TIMEOUT)"));
    EXPECT_EQ(client.errorcode, 12002);
    EXPECT_EQ(client.errormessage, "ERROR_INTERNET_TIMEOUT");
}

// Here the headers and ten bytes of the body arrive before the silence. In contrast to a server
// that sends nothing, the request returns what it has and reports the failure once, not twice.
TEST_F(ClientTest, BodyThatStallsEndsTheReadWithWhatArrived) {
    Gate release;
    LoopbackServer server;
    server.routes().Get("/half", [&](const httplib::Request&, httplib::Response& response) {
        // Announces 1000 bytes and delivers 10 on the first call. The next call blocks at the
        // gate, so the client sees an open connection with no data; returning false afterwards
        // tells the server to give up on the answer.
        response.set_content_provider(1000, "text/plain",
                                      [&](size_t offset, size_t, httplib::DataSink& sink) {
                                          if (offset == 0) {
                                              sink.write("0123456789", 10);
                                              return true;
                                          }
                                          (void)release.waitOpen(std::chrono::seconds(30));
                                          return false;
                                      });
    });
    server.start();
    client.downloadTimeOut = 1;

    EXPECT_EQ(client.getData(server.url("/half")), "0123456789");
    release.open();
    // The body that ended early is kept, and the failure told once.
    EXPECT_EQ(withPrefix(reports.texts, "Download error: "),
              Texts{"Download error: 12002 (ERROR_INTERNET_TIMEOUT)"});
    EXPECT_EQ(client.errorcode, 12002);
    EXPECT_EQ(client.errormessage, "ERROR_INTERNET_TIMEOUT");
}

// A server that takes the request and never answers; counts what reached it.
class SilentServer {
public:
    SilentServer() {
        // The request is recorded before the wait, so it counts even though it never gets an
        // answer. The handler refers to this object, which is why copying is ruled out below.
        auto silent = [this](const httplib::Request& request, httplib::Response&) {
            seen.take(request);
            (void)release.waitOpen(std::chrono::seconds(30));
        };
        server.routes().Get("/silent", silent);
        server.routes().Post("/silent", silent);
        server.start();
    }
    // Runs before the members are destroyed, so a handler still waiting is let go first and the
    // server can then stop without waiting for it.
    ~SilentServer() { release.open(); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    [[nodiscard]] std::string url() const { return server.url("/silent"); }
    // Takes the record's lock, as a handler may be adding to the count at the same moment.
    [[nodiscard]] int requests() {
        std::lock_guard lock(seen.mutex);
        return seen.requests;
    }

    TSeen seen;

private:
    Gate release;
    LoopbackServer server; // stops before the gate and the record go
};

// Once a post has been sent, a timeout leaves open whether the server acted on it, and a second
// copy might act twice. The count of one request at the server is the point of this test; the
// reports are two, as for a GET that times out.
TEST_F(ClientTest, PostThatMayHaveArrivedIsNeverSentAgain) {
    SilentServer server;
    client.downloadTimeOut = 1;
    int hookCalls = 0;
    SetInternetErrorDialogHook([&](const InternetErrorDialogRequest&) {
        ++hookCalls;
        return InternetErrorDialogAnswer{};
    });

    EXPECT_EQ(client.postData(server.url(), "msisdn=1"), "");
    EXPECT_EQ(withPrefix(reports.texts, "Download error: "),
              Texts(2, "Download error: 12002 (ERROR_INTERNET_TIMEOUT)"));
    EXPECT_EQ(client.errorcode, 12002);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(hookCalls, 0);
}

// Cancelling from the wait hook ends a request whose server stays silent. The result looks like
// any other failure, with code 12017 reported twice, and the post that was already out is not
// repeated.
TEST_F(ClientTest, CancelledRequestIsReportedAndNeverSentAgain) {
    SilentServer server;
    const auto start = std::chrono::steady_clock::now();
    // The hook is called again and again while the request waits. The first 100 milliseconds pass
    // without a cancel, which leaves the post time to reach the server. The start time is captured
    // by value and so stays fixed.
    SetInternetWaitHook([start] {
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(100))
            InternetCancelPendingRequests();
    });

    EXPECT_EQ(client.postData(server.url(), "msisdn=1"), "");
    const std::string cancelled = "Download error: 12017 (ERROR_INTERNET_OPERATION_CANCELLED)";
    EXPECT_EQ(withPrefix(reports.texts, "Download error: "), Texts(2, cancelled));
    EXPECT_EQ(reports.texts.back(), cancelled);
    EXPECT_EQ(client.errorcode, 12017);
    EXPECT_EQ(client.errormessage, "ERROR_INTERNET_OPERATION_CANCELLED");
    EXPECT_EQ(server.requests(), 1);
}

// A port that is not a number is a mistake in the address, not a network failure: it raises
// EConvertError instead of setting errorcode. The report comes first and shows the port as typed.
// "8o" begins with a digit, so reading only the leading digits would wrongly pass.
TEST_F(ClientTest, PortThatIsNoNumberRaisesAfterReportingTheConnect) {
    for (const std::string port : {"abc", "+", "8o"}) {
        reports.texts.clear();
        TvtHTTPClient fresh;
        reports.attach(fresh);
        EXPECT_THROW((void)fresh.getData("http://127.0.0.1:" + port + "/x"), EConvertError) << port;
        EXPECT_EQ(reports.texts, (Texts{"Initializing wininet", "Connecting to 127.0.0.1 on port " + port}));
        EXPECT_EQ(fresh.errorcode, 0);
    }
}

TEST_F(ClientTest, HandlesThatCannotBeMadeEndTheRequest) {
    struct Case {
        std::string url;
        std::string referer;
        Texts reports;
    };
    const std::string port = std::to_string(unusedLoopbackPort());
    // Cut to 16 bits, 70000 would become port 4464 and 65536 would become 0, so the request might
    // reach a quite different service. Such numbers therefore have to end the request before a
    // connection is made.
    const std::vector<Case> cases = {
        // a number that is no port must not be cut down to some other port
        {"http://127.0.0.1:70000/x",
         "",
         {"Initializing wininet", "Connecting to 127.0.0.1 on port 70000",
          "Could not open connection handle to 127.0.0.1 on port 70000"}},
        {"http://127.0.0.1:65536/x",
         "",
         {"Initializing wininet", "Connecting to 127.0.0.1 on port 65536",
          "Could not open connection handle to 127.0.0.1 on port 65536"}},
        {"http://:" + port + "/x",
         "",
         {"Initializing wininet", "Connecting to  on port " + port,
          "Could not open connection handle to  on port " + port}},
        // the request handle: no report of its own
        {"http://127.0.0.1:" + port + "/x",
         "bad\r\nreferer",
         {"Initializing wininet", "Connecting to 127.0.0.1 on port " + port}},
    };
    for (const Case& c : cases) {
        TvtHTTPClient fresh;
        reports.texts.clear();
        reports.attach(fresh);
        // The last row's referer holds a line break, which inside a header would begin a new line
        // of its own. The request handle is refused for it, so the reports stop after "Connecting
        // to" and no "Opened" follows.
        fresh.referer = c.referer;
        EXPECT_EQ(fresh.getData(c.url), "");
        EXPECT_EQ(reports.texts, c.reports) << c.url;
        // In these rows errorcode and errormessage stay empty although nothing was requested. The
        // empty body and the reports are the only signs the caller gets.
        EXPECT_EQ(fresh.errorcode, 0);
        EXPECT_EQ(fresh.errormessage, "");
    }
}

TEST_F(ClientTest, AnswerThatComesWellInsideTheTimeoutArrives) {
    using namespace std::chrono_literals;
    // Half a second passes before the headers and another half before the second five bytes, one
    // second in all against a timeout of two. A timeout counted in the wrong unit, or one that
    // fired on a first short silence, would fail here.
    ScriptedServer server({{script::readRequest(), script::pause(500ms),
                            script::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234"),
                            script::pause(500ms), script::send("56789")}});
    client.downloadTimeOut = 2;

    EXPECT_EQ(client.getData(server.url("/slow")), "0123456789");
    EXPECT_EQ(client.errorcode, 0);
    EXPECT_EQ(withPrefix(reports.texts, "Download error: "), Texts{});
}

// A post answered with 301, 302 or 303 goes on as a GET without a body; 307 and 308 repeat the
// method and the body. The echo puts both into its answer, so "GET:" proves at once that the
// method changed and that the body was dropped.
TEST_F(ClientTest, RedirectsKeepOrDropTheMethodAndBodyAsTheirCodeSays) {
    LoopbackServer server;
    server.routes().Post(R"(/old/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
        // The number in the path picks the status, so one route serves all rows.
        response.status = std::stoi(request.matches[1]);
        response.set_header("Location", "/new");
    });
    const auto echo = [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.method + ":" + request.body, "text/plain");
    };
    server.routes().Get("/new", echo);
    server.routes().Post("/new", echo);
    server.start();

    struct Case {
        int status;
        std::string answer;
    };
    for (const Case& c : {Case{301, "GET:"}, Case{302, "GET:"}, Case{303, "GET:"}, Case{307, "POST:msisdn=1"},
                          Case{308, "POST:msisdn=1"}}) {
        SCOPED_TRACE(c.status);
        TvtHTTPClient fresh;
        TReports seenReports;
        // The fresh client gets a collector of its own, so each row counts only its own redirect.
        // One report is expected per row, naming the full address although Location holds just a
        // path.
        seenReports.attach(fresh);
        fresh.reportwininet = true;
        EXPECT_EQ(fresh.postData(server.url("/old/" + std::to_string(c.status)), "msisdn=1"), c.answer);
        EXPECT_EQ(
            withPrefix(seenReports.texts, "[WININET] 110 "),
            Texts{"[WININET] 110 An HTTP request is redirecting the request to: " + server.url("/new")});
        EXPECT_EQ(fresh.AResponseHeaders[0], "HTTP/1.1 200 OK");
    }
}

// A redirect whose length says its body is over is followed at once, even on a connection
// the server keeps open; its method follows its code, and the credentials stay with their
// origin: another host or port never sees the Authorization line or the login.
TEST_F(ClientTest, RedirectOnAConnectionKeptOpenIsFollowedAtOnceKeepingCredentialsAtHome) {
    using namespace script;
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // elsewhere sends the hop to another port, which counts as another origin; method and withBody
    // are what the hop must look like when it arrives.
    struct Case {
        int status;
        bool elsewhere;
        std::string method;
        bool withBody;
    };
    for (const Case& c :
         {Case{303, false, "GET", false}, Case{302, false, "GET", false}, Case{307, false, "POST", true},
          Case{307, true, "POST", true}, Case{308, true, "POST", true}, Case{303, true, "GET", false}}) {
        SCOPED_TRACE(std::to_string(c.status) + (c.elsewhere ? " elsewhere" : " at home"));
        // The target keeps its connection open after the answer. A client that waited for the
        // close instead of trusting the length of 2 would run into its timeout and leave a nonzero
        // errorcode.
        ScriptedServer target({{readRequest(), send(ok), hang()}});
        const std::string location = c.elsewhere ? target.url("/next") : "/next";
        // The first script gives the redirect and then keeps the connection open; the second one
        // serves the hop when it stays at home, since the client comes back on a new connection.
        ScriptedServer first({{readRequest(),
                               send("HTTP/1.1 " + std::to_string(c.status) +
                                    " Moved\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n"),
                               hang()},
                              {readRequest(), send(ok), hang()}});
        TvtHTTPClient fresh;
        fresh.downloadTimeOut = 5;
        fresh.username = "partner";
        fresh.password = "secret";
        fresh.headers.add("Authorization: Bearer token");
        EXPECT_EQ(fresh.postData(first.url("/old"), "msisdn=1"), "ok");
        EXPECT_EQ(fresh.errorcode, 0);
        first.stop();
        target.stop();
        // The hop is the last request on the server it went to. At home that server has read two
        // requests, the post and the hop; elsewhere the target has read only the hop.
        const std::vector<std::string> hops = c.elsewhere ? target.requests() : first.requests();
        ASSERT_EQ(hops.size(), c.elsewhere ? 1u : 2u);
        const std::string& hop = hops.back();
        EXPECT_TRUE(hop.starts_with(c.method + " /next ")) << hop;
        EXPECT_EQ(hop.ends_with("msisdn=1"), c.withBody) << hop;
        // Holds in both directions: the hop at home must carry the line and the hop elsewhere must
        // not. This covers the caller's own header line as well as the login set through username
        // and password.
        EXPECT_EQ(hop.find("Authorization:") != std::string::npos, !c.elsewhere) << hop;
    }
}

// The guard is asked only about a redirect that posts the message again; a refusal stops the
// request before anything reaches the next address.
TEST_F(ClientTest, OnlyARedirectThatPostsAgainIsAskedAbout) {
    using namespace script;
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        ScriptedServer target(
            {{readRequest(), send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), hang()}});
        ScriptedServer first({{readRequest(),
                               send("HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " +
                                    target.url("/next") + "\r\nContent-Length: 0\r\n\r\n"),
                               hang()}});
        TvtHTTPClient fresh;
        fresh.downloadTimeOut = 5;
        std::vector<std::string> asked;
        // The guard refuses whatever it is asked and notes the address. The 301, 302 and 303 rows
        // still end in "ok", which is possible only if the guard was not consulted for them.
        fresh.mayRedirectPost = [&asked](const std::string& next) {
            asked.push_back(next);
            return false;
        };
        const bool reposts = status == 307 || status == 308;
        EXPECT_EQ(fresh.postData(first.url("/old"), "msisdn=1"), reposts ? "" : "ok");
        EXPECT_EQ(asked,
                  reposts ? std::vector<std::string>{target.url("/next")} : std::vector<std::string>{});
        // A refusal by the guard ends like a cancelled request, with code 12017. For the rows that
        // post again the target must have read nothing, since the refusal comes before the hop is
        // sent.
        EXPECT_EQ(fresh.errorcode, reposts ? 12017 : 0);
        first.stop();
        target.stop();
        EXPECT_EQ(target.requests().size(), reposts ? 0u : 1u);
    }
}

// The time the user takes to answer the question is not the server's: an answer that comes
// after the receive timeout still lets the request go on.
TEST_F(ClientTest, AQuestionAnsweredLateIsNoStall) {
    using namespace script;
    ScriptedServer target({{readRequest(), send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), hang()}});
    ScriptedServer first(
        {{readRequest(),
          send("HTTP/1.1 307 Moved\r\nLocation: " + target.url("/next") + "\r\nContent-Length: 0\r\n\r\n"),
          hang()}});
    TvtHTTPClient fresh;
    fresh.downloadTimeOut = 1;
    // The guard takes 1.5 seconds while the receive timeout is 1 second. The clock for the server
    // must not run during the call, or the hop would count as timed out before it began.
    fresh.mayRedirectPost = [](const std::string&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return true;
    };
    EXPECT_EQ(fresh.postData(first.url("/old"), "msisdn=1"), "ok");
    EXPECT_EQ(fresh.errorcode, 0);
}

// 65535 is the highest number a port can have and the counterpart of the 65536 refused above. A
// limit set one too low would show here.
TEST_F(ClientTest, HighestPortIsAPort) {
    std::unique_ptr<ScriptedServer> server;
    try {
        server = std::make_unique<ScriptedServer>(
            std::vector<ConnectionScript>{
                {script::readRequest(), script::send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nedge")}},
            65535);
    } catch (const std::runtime_error&) {
        // The port is fixed, so another program may hold it. That says nothing about the client,
        // and the test is skipped instead of failed.
        GTEST_SKIP() << "port 65535 is taken on this machine";
    }
    client.downloadTimeOut = 5;

    EXPECT_EQ(client.getData("http://127.0.0.1:65535/x"), "edge");
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(client.errorcode, 0);
}

// The header block of an answer whose Content-Length is no number is read whole; the client's
// conversion of the value raises, for a GET as for a POST the server received once.
TEST_F(ClientTest, ContentLengthThatIsNoNumberRaises) {
    // Seven values, each as a GET and as a post. They include an empty value, a number with a
    // letter behind or in front, doubled signs and a hexadecimal form: a conversion that stops at
    // the first odd character would accept "5x" as 5.
    for (const bool post : {false, true})
        for (const std::string value : {"5x", "abc", "", "x5", "+-5", "-+5", "0x10"}) {
            SCOPED_TRACE((post ? "POST " : "GET ") + value);
            // The line behind the bad one shows that the block is read to its end and that the bad
            // value does not stop the reading of headers.
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + value + "\r\nX-After: 1\r\n\r\n";
            ScriptedServer server({{script::readRequest(), script::send(head + "hello"), script::hang()}});
            TvtHTTPClient fresh;
            reports.texts.clear();
            reports.attach(fresh);
            try {
                (void)(post ? fresh.postData(server.url(), "msisdn=1") : fresh.getData(server.url()));
                // Records the failure without leaving the loop, so the server is still stopped and
                // the remaining values are tried.
                ADD_FAILURE() << "no conversion error";
            } catch (const EConvertError& error) {
                EXPECT_EQ(std::string(error.what()), "'" + value + "' is not a valid integer value");
            }
            // The raw value is reported before it is converted, so it is the last thing said when
            // the conversion raises. There is no failure report, because the caller gets an
            // exception instead.
            EXPECT_EQ(reports.texts.back(), "Content-Length: " + value);
            EXPECT_EQ(withPrefix(reports.texts, "Download error: "), Texts{});
            EXPECT_EQ(fresh.AResponseHeaders.text(), head);
            // The five bytes behind the headers are not kept, as the conversion raises before the
            // body is handed over. The block of headers, in contrast, is complete and can be
            // looked at after the exception.
            EXPECT_EQ(fresh.AResponseStream, "");
            server.stop();
            EXPECT_EQ(server.requests().size(), 1u);
        }
}

// A server that says Cancel is not waited for while the client asks whether it speaks TLS.
TEST_F(ClientTest, CancelIsSeenWhileAskingWhetherTheServerSpeaksHttps) {
    // The first connection reads the post and closes without an answer, which makes the client
    // open a second one to find out whether the server expects TLS. That second one stays silent,
    // so only the cancel can end the wait early.
    ScriptedServer server({{script::readRequest(), script::close()}, {script::hang()}});
    // Waits for the second connection, so the cancel falls into the question and not into the
    // request itself.
    SetInternetWaitHook([&server] {
        if (server.connections() >= 2) // the question's own connection
            InternetCancelPendingRequests();
    });
    client.popforcert = false;

    EXPECT_EQ(client.postData(server.url("/x"), "msisdn=1"), "");
    const std::string cancelled = "Download error: 12017 (ERROR_INTERNET_OPERATION_CANCELLED)";
    EXPECT_EQ(withPrefix(reports.texts, "Download error: "), Texts(2, cancelled));
    EXPECT_EQ(client.errorcode, 12017);
    // The question was broken off without an answer, and an unanswered question must not be read
    // as a yes.
    EXPECT_FALSE(client.serverSpeaksHttps);
    server.stop();
    EXPECT_EQ(server.requests().size(), 1u);
}

// ---- servers that misbehave ---------------------------------------------------------

// Header lines "X-Fill-<n>: ....." adding up to about `bytes`.
std::string headerFill(size_t bytes, size_t lineBytes = 1000) {
    std::string out;
    // Stops as soon as the wanted size is reached, so the result is too long by less than one
    // line: 8192 bytes asked for become nine lines, 9000 bytes.
    for (size_t n = 0; out.size() < bytes; ++n) {
        const std::string name = "X-Fill-" + std::to_string(n) + ": ";
        // Each line is exactly lineBytes long with its line end: "X-Fill-0: " takes 10, the line
        // end 2, which leaves 988 for the value. lineBytes must be at least the length of the name
        // plus 2, or the unsigned subtraction wraps around to a huge count.
        out += name + std::string(lineBytes - name.size() - 2, 'v') + "\r\n";
    }
    return out;
}

// Ends after a header line and not after a blank one, so that rows can add their own framing
// lines. Each user has to supply the blank line that closes the block.
const std::string okHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
// "not cut at four, not cut at all" in gzip: 43 bytes.
const std::string
    gzippedNotCut("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\xcb\x2f\x51\x48\x2e\x2d\x51\x48\x2c\x51\x48"
                  "\xcb\x2f\x2d\xd2\x51\xc8\x43\x08\x24\xe6\xe4\x00\x00\x9f\xcd\xa0\x4d\x1f\x00\x00\x00",
                  43);
// This one does close the block, so whatever is appended begins with the first chunk size.
const std::string chunkedHead = okHead + "Transfer-Encoding: chunked\r\n\r\n";

// One server that breaks off, stalls or lies, together with what the request must come to. The
// defaults at the end stand for a GET over a plain connection that reaches the server once.
struct Misbehaviour {
    const char* name;
    // One script per connection, in the order in which the client connects. A second script exists
    // only where a redirect leads back to the same server.
    std::vector<ConnectionScript> scripts;
    int code;         // errorcode afterwards (0: none)
    // Two when the request ends without a usable answer, one when it breaks off inside the body
    // and the part that arrived is still returned.
    size_t failures;  // "Download error: " reports
    std::string body; // what getData returns
    int requests = 1; // requests that reached the server
    bool tls = false;
    bool post = false;
};

// Scripts can be megabytes long: a failing row names itself only.
void PrintTo(const Misbehaviour& c, std::ostream* out) {
    *out << c.name;
}

// In rows with an unfinished body, the bytes that came are kept: "truncatedChunks" announces a
// chunk of 5, sends "de" and closes, so the body is "abcde" with code 12152. A code of 12150 with
// no failure report means a complete answer without a Content-Length. Header blocks of 250 KiB
// pass while 2 MiB are refused; the same size refused in trailers comes after the body, which is
// therefore still returned.
std::vector<Misbehaviour> misbehaviours() {
    using namespace script;
    using namespace std::chrono_literals;
    // Reads the request, sends the bytes and ends, upon which the connection closes. Rows about
    // connections kept open write their script out and end it with a hang, so there a client that
    // waited for the close would time out.
    const auto answer = [](std::string bytes) {
        return ConnectionScript{readRequest(), send(std::move(bytes))};
    };
    // The claims lie on both sides of a limit. 9223372036854775807, the largest signed 64-bit
    // number, is taken as a length, and the request then ends with 12030 because five bytes came.
    // One more is refused with 12152 before the body. Twenty digits would still fit an unsigned
    // number and are refused as well. Sixteen interim answers pass; with seventeen and more to
    // follow the request ends. Equal lengths given twice are one length, differing ones refuse the
    // answer in either order.
    return {
        {"complete", {answer(okHead + "Content-Length: 5\r\n\r\nhello")}, 0, 0, "hello"},
        {"shortBodyThenClose", {answer(okHead + "Content-Length: 10\r\n\r\nabc")}, 12030, 1, "abc"},
        {"resetInTheBody",
         {{readRequest(), send(okHead + "Content-Length: 10\r\n\r\nabc"), pause(300ms), reset()}},
         12031,
         1,
         "abc"},
        {"malformedChunk", {answer(chunkedHead + "3\r\nabc\r\nzz\r\nmore")}, 12152, 1, "abc"},
        {"truncatedChunks", {answer(chunkedHead + "3\r\nabc\r\n5\r\nde")}, 12152, 1, "abcde"},
        {"stallInTheBody",
         {{readRequest(), send(okHead + "Content-Length: 10\r\n\r\nabc"), hang()}},
         12002,
         1,
         "abc"},
        {"tlsCloseWithoutNotify",
         {{readRequest(), send(okHead + "Content-Length: 10\r\n\r\nabc"), pause(300ms),
           closeWithoutNotify()}},
         12030,
         1,
         "abc",
         1,
         true},
        {"tlsCloseWithNotifyBeforeTheEnd",
         {{readRequest(), send(okHead + "Content-Length: 10\r\n\r\nabc"), close()}},
         12030,
         1,
         "abc",
         1,
         true},
        {"claimsFarMoreThanItSends",
         {answer("HTTP/1.1 200 OK\r\nContent-Length: 200000000000\r\n\r\nhello")},
         12030,
         1,
         "hello"},
        {"redirectFromHttpsToHttp",
         {answer("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n")},
         12040,
         2,
         "",
         1,
         true},
        {"claimsMoreThanAnyNumber",
         {answer("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nhello")},
         12152,
         2,
         ""},
        {"claimsTwentyDigits",
         {answer("HTTP/1.1 200 OK\r\nContent-Length: 10000000000000000000\r\n\r\nhello")},
         12152,
         2,
         ""},
        {"postToAServerClaimingNineteenDigitsBeyondAnySize",
         {answer("HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nhello")},
         12152,
         2,
         "",
         1,
         false,
         true},
        {"claimsANegativeLength",
         {answer("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello")},
         12152,
         2,
         ""},
        {"sendsPastItsLengthAndKeepsTheConnection",
         {{readRequest(), send(okHead + "Content-Length: 5\r\n\r\nhello and more"), hang()}},
         0,
         0,
         "hello"},
        {"lengthZeroAndKeepsTheConnection",
         {{readRequest(), send(okHead + "Content-Length: 0\r\n\r\n"), hang()}},
         0,
         0,
         ""},
        {"claimsTheMostThereIs",
         {answer("HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\nhello")},
         12030,
         1,
         "hello"},
        {"sixteenInterimAnswersThenTheFinalOne",
         {{readRequest(), send("HTTP/1.1 100 Continue\r\n\r\n", 16),
           send(okHead + "Content-Length: 2\r\n\r\nok")}},
         0,
         0,
         "ok"},
        {"interimAnswersWithoutEnd",
         {{readRequest(), send("HTTP/1.1 100 Continue\r\n\r\n", 17), pause(200ms),
           send("HTTP/1.1 102 Processing\r\n\r\n", 100), hang()}},
         12152,
         2,
         "",
         1,
         false,
         true},
        {"postNeverAnswered", {{readRequest(), hang()}}, 12002, 2, "", 1, false, true},
        {"notHttp", {answer("SSH-2.0-OpenSSH_9.2\r\n\r\n")}, 12152, 2, ""},
        {"statusLineNotHttp", {answer("HTTQ/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}, 12152, 2, ""},
        {"statusCodeOfFourDigits", {answer("HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok")}, 12152, 2, ""},
        {"statusCodeOfManyDigits",
         {answer("HTTP/1.1 99999999999999999999 OK\r\nContent-Length: 2\r\n\r\nok")},
         12152,
         2,
         ""},
        {"httpHeaderLineInsideTheBlock",
         {answer(okHead + "HTTP/1.1 302 Found: x\r\nLocation: /elsewhere\r\nContent-Length: 2\r\n\r\nok")},
         0,
         0,
         "ok"},
        {"lineWithoutColonInsideTheBlock",
         {answer(okHead + "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 2\r\n\r\nok")},
         12152,
         2,
         ""},
        {"headersOf250KiBPass",
         {answer(okHead + headerFill(250 * 1024) + "Content-Length: 2\r\n\r\nok")},
         0,
         0,
         "ok"},
        {"headerLineOf5MiB",
         {answer(okHead + "X-Long: " + std::string(5 << 20, 'x') + "\r\nContent-Length: 2\r\n\r\nok")},
         12152,
         2,
         ""},
        {"headerBlockOf2MiB",
         {answer(okHead + headerFill(2 << 20) + "Content-Length: 2\r\n\r\nok")},
         12152,
         2,
         ""},
        {"trailersOf2MiB",
         {answer(chunkedHead + "3\r\nabc\r\n0\r\n" + headerFill(2 << 20) + "\r\n")},
         12152,
         1,
         "abc"},
        // Framing: a bodyless answer, then Transfer-Encoding, then Content-Length decide.
        {"redirectWithLengthZeroOnAConnectionKeptOpen",
         {{readRequest(), send("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"), hang()},
          answer(okHead + "Content-Length: 2\r\n\r\nok")},
         0,
         0,
         "ok",
         2},
        {"seeOtherWithABodyOnAConnectionKeptOpen",
         {{readRequest(), send("HTTP/1.1 303 See Other\r\nLocation: /next\r\nContent-Length: 4\r\n\r\nmove"),
           hang()},
          answer(okHead + "Content-Length: 2\r\n\r\nok")},
         0,
         0,
         "ok",
         2,
         false,
         true},
        {"redirectWithLengthsThatDisagree",
         {answer("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\nContent-Length: 3\r\n\r\n"),
          answer(okHead + "Content-Length: 2\r\n\r\nok")},
         12152,
         2,
         ""},
        {"chunkedLastOfTheCodingLinesOverridesTheLength",
         {answer(okHead +
                 "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n" +
                 "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")},
         0,
         0,
         "hello world"},
        {"codingOtherThanChunkedRunsToTheClose",
         {answer(okHead + "Transfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\n" + gzippedNotCut)},
         0,
         0,
         "not cut at four, not cut at all"},
        {"lengthsThatDisagree",
         {answer(okHead + "Content-Length: 5\r\nContent-Length: 11\r\n\r\nhello world")},
         12152,
         2,
         ""},
        {"lengthsThatDisagreeTheOtherWay",
         {answer(okHead + "Content-Length: 11\r\nContent-Length: 5\r\n\r\nhello world")},
         12152,
         2,
         ""},
        {"lengthsInOneLineThatDisagree",
         {answer(okHead + "Content-Length: 5, 11\r\n\r\nhello world")},
         12152,
         2,
         ""},
        {"aLengthBesideNoNumber",
         {answer(okHead + "Content-Length: 5\r\nContent-Length: abc\r\n\r\nhello")},
         12152,
         2,
         ""},
        {"aLengthBesideANegativeOne",
         {answer(okHead + "Content-Length: 5\r\nContent-Length: -1\r\n\r\nhello")},
         12152,
         2,
         ""},
        {"theSameLengthTwice",
         {{readRequest(), send(okHead + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello"), hang()}},
         0,
         0,
         "hello"},
        {"theSameLengthTwiceInOneLine",
         {{readRequest(), send(okHead + "Content-Length: 5, 5\r\n\r\nhello"), hang()}},
         0,
         0,
         "hello"},
        {"blankBeforeTheColonIsNoLength",
         {answer(okHead + "Content-Length : 3\r\n\r\nhello")},
         12150, // no Content-Length: the body runs to the close
         0,
         "hello"},
        {"bareCarriageReturnHidesNoLength",
         {answer(okHead + "X-A: a\rContent-Length: 3\r\n\r\nhello")},
         12150,
         0,
         "hello"},
        {"foldedLineIsNoLength",
         {answer(okHead + "X-A: a\r\n Content-Length: 3\r\n\r\nhello")},
         12150,
         0,
         "hello"},
        {"notModifiedWithALengthOnAConnectionKeptOpen",
         {{readRequest(), send("HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n"), hang()}},
         0,
         0,
         ""},
        {"noContentWithALengthOnAConnectionKeptOpen",
         {{readRequest(), send("HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"), hang()}},
         0,
         0,
         ""},
        {"resetAfterTheLastByte",
         {{readRequest(), send(okHead + "Content-Length: 5\r\n\r\nhello"), pause(300ms), reset()}},
         0,
         0,
         "hello"},
        {"trailersWithinTheLimit",
         {answer(chunkedHead + "3\r\nabc\r\n0\r\n" + headerFill(8 * 1024) + "\r\n")},
         12150, // no Content-Length, as after any chunked body
         0,
         "abc"},
    };
}

// Adds only the table row to the client fixture, so its tests start with the same client, reports
// and hooks as the others.
class MisbehavingServer : public ClientTest, public ::testing::WithParamInterface<Misbehaviour> {};

// Plays one row and checks all that a caller could go by. The returned body, the code, its text,
// the number of failure reports and the last report have to tell the same story about how the
// request ended.
TEST_P(MisbehavingServer, EndsAsTheRequestReallyEnded) {
    const Misbehaviour& c = GetParam();
    // A TLS row uses the good server certificate, so a failure in it comes from the way the
    // connection ends and not from the certificate.
    std::unique_ptr<ScriptedServer> server =
        c.tls
            ? std::make_unique<ScriptedServer>(c.scripts, certificates().serverCert, certificates().serverKey)
            : std::make_unique<ScriptedServer>(c.scripts);
    // Bounds the rows whose server hangs. Those that expect success must finish by their framing
    // alone, since waiting for the close would end in 12002 after this second.
    client.downloadTimeOut = 1;

    const std::string body =
        c.post ? client.postData(server->url("/x"), "msisdn=1") : client.getData(server->url("/x"));
    // Stopped before the count is read, so the number of requests is final when it is compared.
    // More than the row allows means that the client sent something again.
    server->stop();
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(client.errorcode, c.code);
    // Works for the good rows too, because internetError gives an empty text for 0.
    EXPECT_EQ(client.errormessage, internetError(static_cast<uint16_t>(c.code)));
    const Texts failures = withPrefix(reports.texts, "Download error: ");
    EXPECT_EQ(failures.size(), c.failures) << ::testing::PrintToString(failures);
    // The failure has to be the last thing reported. A successful row has no such line, so the
    // check applies to failures only.
    if (c.failures != 0) {
        EXPECT_EQ(reports.texts.back(),
                  "Download error: " + std::to_string(c.code) + " (" + client.errormessage + ")");
    }
    EXPECT_EQ(server->requests().size(), static_cast<size_t>(c.requests));
}

// The row's name becomes part of the test's name, where only letters and digits are valid and
// duplicates are rejected. New rows need a name that keeps to this.
INSTANTIATE_TEST_SUITE_P(Cases, MisbehavingServer, ::testing::ValuesIn(misbehaviours()),
                         [](const ::testing::TestParamInfo<Misbehaviour>& info) {
                             return std::string(info.param.name);
                         });

// Where libcurl frames a body soundly by itself, the layer's own framing (which has libcurl
// ignore lengths) must give the very same bytes for the same answer.
std::string bodyAsLibcurlFramesIt(const std::string& url) {
    // The deleter frees the handle on the way out, whatever the transfer came to.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    std::string body;
    // The plus turns the lambda into a plain function pointer. curl_easy_setopt takes its argument
    // through an ellipsis, so no conversion would happen there. Returning anything other than the
    // number of bytes handed in makes libcurl end the transfer as a write error.
    const auto collect = +[](char* data, size_t size, size_t count, void* into) {
        static_cast<std::string*>(into)->append(data, size * count);
        return size * count;
    };
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 1L);
    // Ends the transfer after three seconds. A row on which libcurl itself waited for a close
    // would then fail the check of its result instead of silently giving a shorter body to compare
    // with.
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 3000L);
    curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
    EXPECT_EQ(curl_easy_perform(easy.get()), CURLE_OK);
    return body;
}

TEST_F(ClientTest, FramesEveryBodyAsLibcurlDoesWhereItFramesSoundly) {
    using namespace script;
    // Used for answers whose end follows from their framing. The connection stays open, so a
    // client that does not recognise the end has to wait and is found out.
    const auto keptOpen = [](std::string answer) {
        return ConnectionScript{readRequest(), send(std::move(answer)), hang()};
    };
    // Used for answers without a usable length, where the close is the only mark of the end.
    const auto closed = [](std::string answer) {
        return ConnectionScript{readRequest(), send(std::move(answer))};
    };
    const std::vector<std::pair<const char*, std::vector<ConnectionScript>>> answers = {
        {"length", {keptOpen(okHead + "Content-Length: 5\r\n\r\nhello")}},
        {"bytesPastTheLength", {keptOpen(okHead + "Content-Length: 5\r\n\r\nhello and more")}},
        {"lengthZero", {keptOpen(okHead + "Content-Length: 0\r\n\r\n")}},
        {"sameLengthTwice", {keptOpen(okHead + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello")}},
        {"chunked", {keptOpen(chunkedHead + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")}},
        {"chunkedOverALength",
         {keptOpen(okHead +
                   "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n" +
                   "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")}},
        {"noContent", {keptOpen("HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n")}},
        {"notModified", {keptOpen("HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n")}},
        {"toTheClose", {closed(okHead + "\r\nhello to the close")}},
        {"blankBeforeTheColon", {closed(okHead + "Content-Length : 3\r\n\r\nhello")}},
        {"bareCarriageReturn", {closed(okHead + "X-A: a\rContent-Length: 3\r\n\r\nhello")}},
        // libcurl asks the hop on the same connection, the layer on a new one.
        {"redirectKeptOpen",
         {{readRequest(), send("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"),
           readRequest(), send(okHead + "Content-Length: 2\r\n\r\nok"), hang()},
          keptOpen(okHead + "Content-Length: 2\r\n\r\nok")}},
    };
    // Two servers with the same scripts take turns, one for libcurl and one for the client, since
    // a script is played connection by connection and a shared server would give the second asker
    // a later one.
    for (const auto& [name, scripts] : answers) {
        SCOPED_TRACE(name);
        ScriptedServer forLibcurl(scripts);
        const std::string expected = bodyAsLibcurlFramesIt(forLibcurl.url("/x"));
        forLibcurl.stop();
        ScriptedServer forTheLayer(scripts);
        TvtHTTPClient fresh;
        fresh.downloadTimeOut = 3;
        EXPECT_EQ(fresh.getData(forTheLayer.url("/x")), expected);
        // Equal bytes are not enough: a client that returned the right body only after its timeout
        // would pass the comparison above, and this line catches it.
        EXPECT_NE(fresh.errorcode, 12002); // never waited out
        forTheLayer.stop();
    }
}

// Bodies past the 64 MiB that a claim alone reserves: the rest of the claim is reserved then,
// and a claim that memory cannot give changes nothing about how the request ends.
TEST_F(ClientTest, BodiesBeyondWhatAClaimAloneReservesArriveWhole) {
    using namespace script;
    // One mebibyte of the repeating alphabet. Its length is no multiple of 26, so a seam between
    // two pieces is visible in the content.
    const std::string piece = [] {
        std::string text(std::size_t{1} << 20, '\0');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>('a' + i % 26);
        return text;
    }();
    // 65 pieces of one mebibyte pass the 64 MiB mark by one piece; with the nine bytes of the tail
    // the body is 68157449 bytes long.
    constexpr std::size_t pieces = 65;
    const std::string tail = "end of it";
    const std::size_t size = pieces * piece.size() + tail.size();
    struct Case {
        const char* name;
        std::string contentLength;
        int code;
    };
    // Both rows get the same bytes. In the second one the claim is a thousand tebibytes, so
    // reserving the rest of it cannot succeed; the request still returns all that came and ends
    // with 12030, because the connection closes long before the claimed length.
    for (const Case& c : {Case{"announced exactly", std::to_string(size), 0},
                          Case{"announced beyond any memory", "1099511627776000", 12030}}) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(
            {{readRequest(), send(okHead + "Content-Length: " + c.contentLength + "\r\n\r\n"),
              send(piece, pieces), send(tail)}});
        const std::string body = client.getData(server.url("/large"));
        server.stop();
        EXPECT_EQ(client.errorcode, c.code);
        // Stops the row if the size is wrong, because the comparison below counts back from the
        // end and would go wrong on a shorter body.
        ASSERT_EQ(body.size(), size);
        // Looks at the first piece, the last piece and the tail. Writing it as a plain truth value
        // keeps a failure from printing megabytes of text.
        EXPECT_TRUE(body.compare(0, piece.size(), piece) == 0 &&
                    body.compare(body.size() - piece.size() - tail.size(), piece.size(), piece) == 0 &&
                    body.ends_with(tail));
        EXPECT_TRUE(body == client.AResponseStream);
    }
}

// A proxy that refuses the tunnel to an https server is named with its answer; nothing went
// to the server, and the failure is no broken connection.
TEST_F(ClientTest, ProxyThatRefusesTheTunnelIsNamedWithItsAnswer) {
    using namespace script;
    // The three answers are all refusals, with different codes. The client must treat them alike
    // and pass on the wording of each.
    for (const std::string answer :
         {"407 Proxy Authentication Required", "403 Forbidden", "503 Service Unavailable"}) {
        SCOPED_TRACE(answer);
        ScriptedServer proxy({{readRequest(),
                               send("HTTP/1.1 " + answer +
                                    "\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n"),
                               hang()}});
        const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.port());
        std::vector<std::unique_ptr<ScopedEnv>> environment;
        // The variables listed here are unset before the one under test is set, so that a proxy
        // configured on the machine cannot take the request elsewhere.
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            environment.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
        environment.push_back(std::make_unique<ScopedEnv>("https_proxy", "http://" + proxyAddress));
        TvtHTTPClient fresh;
        fresh.popforcert = false;
        fresh.downloadTimeOut = 5;
        // The host need not exist: an https request through a proxy hands over name and port in
        // the CONNECT line, and looking up the name is the proxy's affair.
        EXPECT_EQ(fresh.getData("https://gw.example.test:8443/x"), "");
        EXPECT_EQ(fresh.errorcode, 12029);
        // Names the proxy, the target and the proxy's own answer. A caller can thus see that the
        // refusal did not come from the server.
        EXPECT_EQ(fresh.proxyRefusal,
                  "the proxy " + proxyAddress + " refused the tunnel to gw.example.test:8443: " + answer);
        proxy.stop();
        // A single CONNECT and nothing after it: the refusal is final, and the request for the
        // path does not go to the proxy in any other form.
        ASSERT_EQ(proxy.requests().size(), 1u);
        EXPECT_TRUE(proxy.requests().front().starts_with("CONNECT gw.example.test:8443 "))
            << proxy.requests().front();
        const TOutcome outcome =
            describeOutcome(exchangeFacts(fresh, "https://gw.example.test:8443/x", 0, 5, false));
        // The outcome text shown to the user must build on the same reason, so that the refusal is
        // not described as a connection that broke.
        EXPECT_NE(outcome.text.find("Nothing was sent to the server: " + fresh.proxyRefusal),
                  std::string::npos)
            << outcome.text;
    }
}

// The environment's proxy variables, read as libcurl reads them: the request goes to the proxy
// (a scripted one that answers itself) or straight to the server, and the reports name the
// proxy, never its password.
TEST_F(ClientTest, ProxyFromTheEnvironmentIsNamedInTheReports) {
    using namespace script;
    const ConnectionScript answer{readRequest(), send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")};
    // Both ends give the same answer, so the body cannot tell which way a request took. The test
    // relies on the two request counters for that.
    ScriptedServer proxy({answer});
    ScriptedServer server({answer});
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.port());
    const std::string serverPort = std::to_string(server.port());
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> environment;
        bool throughProxy;
    };
    const std::vector<Case> cases = {
        {"http_proxy", {{"http_proxy", "http://" + proxyAddress}}, true},
        {"ALL_PROXY without a scheme", {{"ALL_PROXY", proxyAddress}}, true},
        {"a password in the setting",
         {{"http_proxy", "http://user:Sekrit-Proxy-Pw@" + proxyAddress + "/"}},
         true},
        {"http_proxy before all_proxy",
         {{"http_proxy", "http://" + proxyAddress}, {"all_proxy", "http://127.0.0.1:1"}},
         true},
        {"HTTP_PROXY is not read", {{"HTTP_PROXY", "http://" + proxyAddress}}, false},
        {"an empty setting is none", {{"http_proxy", ""}, {"ALL_PROXY", proxyAddress}}, true},
        {"an empty no_proxy is none",
         {{"http_proxy", proxyAddress}, {"no_proxy", ""}, {"NO_PROXY", "*"}},
         false},
        {"https_proxy is for https", {{"https_proxy", "http://" + proxyAddress}}, false},
        {"no_proxy names the host",
         {{"http_proxy", proxyAddress}, {"no_proxy", "example.com, 127.0.0.1"}},
         false},
        {"NO_PROXY by network", {{"http_proxy", proxyAddress}, {"NO_PROXY", "127.0.0.0/8"}}, false},
        {"no_proxy for everything", {{"ALL_PROXY", proxyAddress}, {"no_proxy", "*"}}, false},
        {"no_proxy for other hosts",
         {{"http_proxy", proxyAddress}, {"no_proxy", "localhost,.example.com"}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one turn of the loop, so the settings of one row are undone before the next
        // begins. The proxy variables are unset first and then the row's own are set.
        std::vector<std::unique_ptr<ScopedEnv>> environment;
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"})
            environment.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
        for (const auto& [name, value] : c.environment)
            environment.push_back(std::make_unique<ScopedEnv>(name, value));
        // The servers serve all rows and their counts keep growing, so each row compares with the
        // counts taken just before it. Exactly one of the two may rise by one.
        const size_t proxied = proxy.requests().size();
        const size_t direct = server.requests().size();
        reports.texts.clear();
        client.reportwininet = true;

        EXPECT_EQ(client.getData(server.url("/x")), "ok");
        EXPECT_EQ(proxy.requests().size(), proxied + (c.throughProxy ? 1 : 0));
        EXPECT_EQ(server.requests().size(), direct + (c.throughProxy ? 0 : 1));
        const std::string via = c.throughProxy ? " through the proxy " + proxyAddress : "";
        EXPECT_EQ(withPrefix(reports.texts, "Connecting to "),
                  Texts{"Connecting to 127.0.0.1 on port " + serverPort + via});
        // With a proxy, the name to be resolved is the proxy's, and the status text says on whose
        // behalf. A direct request names the server itself.
        const std::string resolving = "[WININET] 10 Attempting to resolve IP address of name: ";
        EXPECT_EQ(
            withPrefix(reports.texts, resolving),
            Texts{resolving + (c.throughProxy ? proxyAddress + " (the proxy for 127.0.0.1)" : "127.0.0.1")});
        // One row has a password inside the proxy setting. The search runs in every row over the
        // whole list, platform statuses included, since each of those lines could carry the
        // address.
        for (const std::string& text : reports.texts)
            EXPECT_EQ(text.find("Sekrit"), std::string::npos) << text;
    }
    // The first row's request. A proxy is sent the full address in the request line, whereas a
    // server is sent only the path, so this shows that the client spoke to it as to a proxy.
    EXPECT_EQ(proxy.requests().front().rfind("GET http://127.0.0.1:" + serverPort + "/x HTTP/1.1\r\n", 0),
              0u);
}

// ---- certificates -------------------------------------------------------------------

class CertificateTest : public ClientTest {
protected:
    // Starts a TLS server with the given certificate and keeps it in the fixture. Calling it again
    // in one test would replace the server and change the port. The CA file lets the server check
    // certificates that clients present.
    void serve(const std::filesystem::path& cert, const std::filesystem::path& key,
               ClientCertificates clientCertificates = ClientCertificates::NotAsked) {
        server = std::make_unique<LoopbackServer>(
            TlsSettings{cert, key, clientCertificates, certificates().caCert});
        server->routes().Get("/secret", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("secret", "text/plain");
        });
        server->start();
    }
    std::unique_ptr<LoopbackServer> server;
};

// A faulty server certificate together with the code it must lead to. The two tests that use it
// differ only in the answer given in the dialog.
struct RefusedCase {
    const char* name;
    DWORD code;
    size_t failureReports;
    // A pointer to a member names a certificate without needing the object that holds it. The
    // table is built while tests are being registered, so the certificates themselves are first
    // looked up when a test runs.
    std::filesystem::path TestCertificates::*cert;
    std::filesystem::path TestCertificates::*key;
};

class RefusedCertificate : public CertificateTest, public ::testing::WithParamInterface<RefusedCase> {
protected:
    // Applies the row's two member pointers to the shared certificates, which yields the paths of
    // the certificate and its key.
    void serveFaulty(const RefusedCase& c) { serve(certificates().*c.cert, certificates().*c.key); }
};

// The dialog is answered with a refusal. The code stays in errorcode, and although the failure is
// reported two or three times, the user is asked only once.
TEST_P(RefusedCertificate, EndsTheRequestWithTheFailureRecorded) {
    const RefusedCase& c = GetParam();
    serveFaulty(c);
    answerDialogs(InternetErrorDialogAnswer{false, {}});
    const std::string failure = "Download error: " + std::to_string(c.code) + " (" +
                                internetError(static_cast<uint16_t>(c.code)) + ")";

    EXPECT_EQ(client.getData(server->url("/secret")), "");
    EXPECT_EQ(withPrefix(reports.texts, "Download error: "), Texts(c.failureReports, failure));
    EXPECT_EQ(reports.texts.back(), failure);
    EXPECT_EQ(client.errorcode, static_cast<int32_t>(c.code));
    EXPECT_EQ(client.errormessage, internetError(static_cast<uint16_t>(c.code)));
    EXPECT_EQ(dialogErrors, std::vector<DWORD>{c.code});
}

// After the problem is accepted the request goes on within the same getData call. The first
// failure remains in the reports, but errorcode must be back at 0, or a caller would take the good
// answer for a failed one.
TEST_P(RefusedCertificate, AcceptedInTheDialogTheRequestGoesThrough) {
    const RefusedCase& c = GetParam();
    serveFaulty(c);
    answerDialogs(InternetErrorDialogAnswer{true, {}});

    EXPECT_EQ(client.getData(server->url("/secret")), "secret");
    EXPECT_EQ(withPrefix(reports.texts, "Download error: "),
              Texts{"Download error: " + std::to_string(c.code) + " (" +
                    internetError(static_cast<uint16_t>(c.code)) + ")"});
    EXPECT_EQ(client.errorcode, 0);
    EXPECT_EQ(dialogErrors, std::vector<DWORD>{c.code});
}

// Expired and not yet valid certificates share one code, since both are problems of the date. The
// wrong name is reported twice when refused, the others three times; the rows record these counts
// as they are.
INSTANTIATE_TEST_SUITE_P(
    Codes, RefusedCertificate,
    ::testing::Values(RefusedCase{"WrongName", ERROR_INTERNET_SEC_CERT_CN_INVALID, 2,
                                  &TestCertificates::wrongNameCert, &TestCertificates::wrongNameKey},
                      RefusedCase{"UnknownIssuer", ERROR_INTERNET_INVALID_CA, 3,
                                  &TestCertificates::untrustedCert, &TestCertificates::untrustedKey},
                      RefusedCase{"Expired", ERROR_INTERNET_SEC_CERT_DATE_INVALID, 3,
                                  &TestCertificates::expiredCert, &TestCertificates::expiredKey},
                      RefusedCase{"NotYetValid", ERROR_INTERNET_SEC_CERT_DATE_INVALID, 3,
                                  &TestCertificates::notYetValidCert, &TestCertificates::notYetValidKey}),
    [](const auto& info) { return std::string(info.param.name); });

// A POST to a plain server A that redirects to a second server B, which fails.
struct RedirectHopCase {
    // Used as the test's name, so it has to be unique and made of letters and digits.
    const char* name;
    int status;               // of A's redirect
    std::string failingHop;   // "wrongName": B's certificate names another host; "reset": B reads
                              // the request and resets; "closed": nothing listens at B
    bool accept;              // the answer to the certificate dialog
    std::string body;         // what postData returns
    int32_t code;             // errorcode afterwards
    size_t failureReports;    // "Download error: " reports
    int bRequests;            // requests B read
    std::string bRequestLine; // of B's last request; empty: none
    bool bodyAtB;             // B's request carried the body
};

void PrintTo(const RedirectHopCase& c, std::ostream* out) {
    *out << c.name;
}

class RedirectHop : public CertificateTest, public ::testing::WithParamInterface<RedirectHopCase> {};

// The redirecting server has already received the post, so whatever goes wrong at the second one
// must be settled there. Starting over from the first address would deliver the message twice.
TEST_P(RedirectHop, OnlyTheHopThatFailedIsAskedAgain) {
    const RedirectHopCase& c = GetParam();
    using namespace script;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    std::unique_ptr<ScriptedServer> b;
    std::string location;
    if (c.failingHop == "wrongName") {
        // The server itself would answer properly; only its certificate names another host. The
        // first handshake therefore fails before the request is read, and an accepted dialog can
        // still let the one request through.
        b = std::make_unique<ScriptedServer>(std::vector<ConnectionScript>{{readRequest(), send(answer)}},
                                             certificates().wrongNameCert, certificates().wrongNameKey);
        location = b->url("/y");
    } else if (c.failingHop == "reset") {
        b = std::make_unique<ScriptedServer>(std::vector<ConnectionScript>{{readRequest(), reset()}});
        location = b->url("/y");
    } else {
        // No server object exists in this case. The code below must allow for the empty pointer
        // when it stops the server and counts its requests.
        location = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/y";
    }
    ScriptedServer a({{readRequest(), send("HTTP/1.1 " + std::to_string(c.status) + " Moved\r\nLocation: " +
                                           location + "\r\nContent-Length: 0\r\n\r\n")}});
    answerDialogs(InternetErrorDialogAnswer{c.accept, {}});
    const std::string body = "<m2m:request>1</m2m:request>";

    EXPECT_EQ(client.postData(a.url("/x"), body), c.body);
    a.stop();
    if (b)
        b->stop();
    // Checked in all rows: the first server sees the post once, whether the hop succeeds, is
    // refused or breaks off.
    EXPECT_EQ(a.requests().size(), 1u);
    EXPECT_EQ(client.errorcode, c.code);
    EXPECT_EQ(withPrefix(reports.texts, "Download error: ").size(), c.failureReports);
    const std::vector<std::string> atB = b ? b->requests() : std::vector<std::string>{};
    ASSERT_EQ(atB.size(), static_cast<size_t>(c.bRequests));
    if (!atB.empty()) {
        EXPECT_TRUE(atB.back().starts_with(c.bRequestLine + "\r\n")) << atB.back();
        // The body must follow the headers in full where the method was kept, and must be missing
        // after a 303.
        EXPECT_EQ(atB.back().ends_with("\r\n\r\n" + body), c.bodyAtB) << atB.back();
    }
    if (c.code == 0) { // the Request view shows the request as B had it
        EXPECT_TRUE(hasLine(client.ARequestHeaders, c.bRequestLine));
    }
}

// The hop is repeated only if it cannot have arrived. Nothing listens at the closed port, so that
// row has a further attempt and three reports; the server that resets has read the post, so there
// it ends after two reports with one request read. A refused certificate leaves no request at the
// target.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectHop,
    ::testing::Values(
        RedirectHopCase{"keptPostGoesOnAtTheTargetOnce", 307, "wrongName", true, "ok", 0, 1, 1,
                        "POST /y HTTP/1.1", true},
        RedirectHopCase{"permanentKeptPost", 308, "wrongName", true, "ok", 0, 1, 1, "POST /y HTTP/1.1", true},
        RedirectHopCase{"seeOtherGoesOnWithGet", 303, "wrongName", true, "ok", 0, 1, 1, "GET /y HTTP/1.1",
                        false},
        RedirectHopCase{"refusedCertificateEndsIt", 307, "wrongName", false, "", 12038, 2, 0, "", false},
        RedirectHopCase{"hopThatReachedItsServerIsNotRepeated", 307, "reset", true, "", 12031, 2, 1,
                        "POST /y HTTP/1.1", true},
        RedirectHopCase{"unreachableTargetIsTriedAgainAlone", 307, "closed", true, "", 12029, 3, 0, "",
                        false}),
    [](const ::testing::TestParamInfo<RedirectHopCase>& info) { return std::string(info.param.name); });

// The code is 12045, the same as for an unknown issuer, which the user may accept. Here the hook
// is ready to accept, yet it must not be called, so the code alone does not decide whether a
// question makes sense.
TEST_F(CertificateTest, ProblemThatNoAnswerLiftsIsNeverAskedAbout) {
    serve(certificates().nonCaIssuedChain, certificates().nonCaIssuedKey);
    answerDialogs(InternetErrorDialogAnswer{true, {}});

    EXPECT_EQ(client.getData(server->url("/secret")), "");
    EXPECT_TRUE(dialogErrors.empty());
    EXPECT_EQ(client.errorcode, 12045);
    EXPECT_EQ(reports.texts.back(), "Download error: 12045 (ERROR_INTERNET_INVALID_CA)");
}

// With popforcert off the hook is not called even though it would accept. The request returns
// nothing and leaves errorcode at 0, so the single report is what tells the caller about the
// certificate.
TEST_F(CertificateTest, WrongNameWithoutTheDialogReportsOnce) {
    serve(certificates().wrongNameCert, certificates().wrongNameKey);
    client.popforcert = false;
    answerDialogs(InternetErrorDialogAnswer{true, {}});

    EXPECT_EQ(client.getData(server->url("/secret")), "");
    EXPECT_EQ(withPrefix(reports.texts, "Download error: "),
              Texts{"Download error: 12038 (ERROR_INTERNET_SEC_CERT_CN_INVALID)"});
    EXPECT_EQ(client.errorcode, 0);
    EXPECT_EQ(client.errormessage, "");
    EXPECT_TRUE(dialogErrors.empty());
}

// The server would like a certificate but does not insist. The request is reported with 12044,
// goes on without one and succeeds, and errorcode is 0 again at the end.
TEST_F(CertificateTest, AskedForACertificateGoesOnWithoutOne) {
    serve(certificates().serverCert, certificates().serverKey, ClientCertificates::Optional);
    client.popforcert = false;

    EXPECT_EQ(client.getData(server->url("/secret")), "secret");
    EXPECT_EQ(withPrefix(reports.texts, "Download error: "),
              Texts{"Download error: 12044 (ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED)"});
    EXPECT_EQ(client.errorcode, 0);
}

// The same start as with an optional certificate: 12044 is reported and the client goes on without
// one. This time the server refuses that, so a second, different failure follows and is the one
// left in errorcode.
TEST_F(CertificateTest, RequiredCertificateWithoutOneEndsTheRequest) {
    serve(certificates().serverCert, certificates().serverKey, ClientCertificates::Required);
    client.popforcert = false;

    EXPECT_EQ(client.getData(server->url("/secret")), "");
    // the server then ends the handshake: an ordinary failure, reported twice
    EXPECT_EQ(withPrefix(reports.texts, "Download error: "),
              (Texts{"Download error: 12044 (ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED)",
                     "Download error: 12157 (ERROR_INTERNET_SECURITY_CHANNEL_ERROR)",
                     "Download error: 12157 (ERROR_INTERNET_SECURITY_CHANNEL_ERROR)"}));
    EXPECT_EQ(client.errorcode, 12157);
}

TEST_F(CertificateTest, CertificateChosenInTheDialogIsPresented) {
    serve(certificates().serverCert, certificates().serverKey, ClientCertificates::Required);
    struct Choice {
        const char* name;
        InternetClientCertificate certificate;
    };
    // Two forms of the same identity: a certificate file with a separate key file and no
    // passphrase, or one container file that holds both and needs its passphrase.
    const std::vector<Choice> choices = {
        {"pem", {certificates().clientCert.string(), certificates().clientKey.string(), ""}},
        {"p12", {certificates().clientP12.string(), "", certificates().clientP12Passphrase}},
    };
    for (const Choice& choice : choices) {
        dialogErrors.clear();
        reports.texts.clear();
        // A new client for each form, so that the certificate chosen in the first turn cannot
        // answer the server in the second and hide a form that does not load.
        TvtHTTPClient fresh;
        reports.attach(fresh);
        answerDialogs(InternetErrorDialogAnswer{true, choice.certificate});
        EXPECT_EQ(fresh.getData(server->url("/secret")), "secret") << choice.name;
        EXPECT_EQ(dialogErrors, std::vector<DWORD>{ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED}) << choice.name;
        EXPECT_EQ(withPrefix(reports.texts, "Download error: "),
                  Texts{"Download error: 12044 (ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED)"});
        EXPECT_EQ(fresh.errorcode, 0);
    }
}

// A chosen certificate that cannot be loaded ends the request with one report that says why,
// and nothing of the passphrase.
TEST_F(CertificateTest, CertificateThatCannotBeLoadedIsReportedOnceWithTheReason) {
    serve(certificates().serverCert, certificates().serverKey, ClientCertificates::Required);
    const TempDir dir;
    const std::string fifo = dir.file("fifo").string();
    // A named pipe stands for a path that is no regular file. Opening one for reading waits until
    // somebody writes to it, so the client has to look at the kind of file first or the request
    // would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string passphrase = "Sekrit-Passphrase-42";
    const std::string p12 = certificates().clientP12.string();
    struct Case {
        std::string file;
        std::string why;
    };
    for (const Case& c :
         {Case{p12, "the passphrase is wrong, or none was given"}, Case{fifo, "not a regular file"}}) {
        SCOPED_TRACE(c.file);
        dialogErrors.clear();
        reports.texts.clear();
        TvtHTTPClient fresh;
        reports.attach(fresh);
        // The passphrase is passed in both rows, though it is of use in neither: wrong for the
        // container and pointless for the pipe. Both reports are then searched for it.
        answerDialogs(InternetErrorDialogAnswer{true, {c.file, "", passphrase}});
        EXPECT_EQ(fresh.getData(server->url("/secret")), "");
        EXPECT_EQ(
            withPrefix(reports.texts, "Download error: "),
            (Texts{
                "Download error: 12044 (ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED)",
                "Download error: 12046 (ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP): the chosen certificate could "
                "not be loaded: " +
                    c.file + ": " + c.why}));
        // 12046 takes the place of 12044, which separates a certificate that could not be used
        // from one that was not given.
        EXPECT_EQ(fresh.errorcode, 12046);
        EXPECT_EQ(fresh.errormessage, "ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP");
        for (const std::string& text : reports.texts)
            EXPECT_EQ(text.find(passphrase), std::string::npos) << text;
    }
}

// Refusing to choose a certificate keeps the code of the question, 12044, and the request is not
// tried without one. The code 12157 seen with popforcert off does not come up here.
TEST_F(CertificateTest, CertificateDialogRefusedEndsTheRequest) {
    serve(certificates().serverCert, certificates().serverKey, ClientCertificates::Required);
    answerDialogs(InternetErrorDialogAnswer{false, {}});

    EXPECT_EQ(client.getData(server->url("/secret")), "");
    EXPECT_EQ(withPrefix(reports.texts, "Download error: "),
              Texts(2, "Download error: 12044 (ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED)"));
    EXPECT_EQ(client.errorcode, 12044);
    EXPECT_EQ(dialogErrors, std::vector<DWORD>{ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED});
}

// A TLS 1.2 server that reads the POST and then asks for a certificate: the POST went out,
// so no answer to the question may send it once more, nor is the question asked.
TEST_F(CertificateTest, ACertificateAskedForAfterThePostWentOutSendsNothingAgain) {
    using namespace script;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    for (const bool dialog : {false, true}) {
        SCOPED_TRACE(dialog ? "with the dialog" : "without it");
        // The second script would answer a repeated post with "ok", so a repeat would show in the
        // body, in the count of requests and in the count of connections. TLS 1.2 is needed
        // because it lets a server start a new handshake in mid-connection to ask for a
        // certificate; TLS 1.3 has no renegotiation.
        ScriptedServer server(
            {{readRequest(), askForCertificate(), send(answer)}, {readRequest(), send(answer)}},
            certificates().serverCert, certificates().serverKey,
            ScriptedTlsOptions{.maxVersion = TLS1_2_VERSION});
        dialogErrors.clear();
        reports.texts.clear();
        TvtHTTPClient fresh;
        reports.attach(fresh);
        fresh.popforcert = dialog;
        fresh.downloadTimeOut = 5;
        // The hook would agree to go on. That it is not called with popforcert on either shows
        // that the sent post, and not the setting, rules out the question.
        answerDialogs(InternetErrorDialogAnswer{true, {}});
        EXPECT_EQ(fresh.postData(server.url("/receiver"), "<m2m:request>1</m2m:request>"), "");
        server.stop();
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.connections(), 1);
        EXPECT_EQ(fresh.errorcode, 12044);
        EXPECT_EQ(withPrefix(reports.texts, "Download error: "),
                  Texts{"Download error: 12044 (ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED)"});
        EXPECT_TRUE(dialogErrors.empty());
    }
}

// A pin the layer cannot take would let through certificates the caller meant to refuse: the
// request ends before anything is sent.
TEST_F(CertificateTest, APinThatIsNoFingerprintEndsTheRequestBeforeItGoesOut) {
    using namespace script;
    const std::string fingerprint = TestCertificates::sha256Fingerprint(certificates().serverCert);
    // Right length, but the last character is no hexadecimal digit. The other bad pins are too
    // short, one digit short and one byte too long, so both length and content are tested.
    std::string notHex = fingerprint;
    notHex.back() = 'G';
    for (const std::string& pin : {std::string("zz"), fingerprint.substr(1), fingerprint + "00", notHex}) {
        SCOPED_TRACE(pin);
        ScriptedServer server({{readRequest(), send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}},
                              certificates().serverCert, certificates().serverKey);
        TvtHTTPClient fresh;
        // A good pin stands beside the bad one. One unusable entry must end the request, even
        // though the good pin alone would match the server.
        fresh.pinnedCertificates = {fingerprint, pin};
        EXPECT_EQ(fresh.getData(server.url("/x")), "");
        server.stop();
        EXPECT_EQ(fresh.errorcode, static_cast<int32_t>(ERROR_INVALID_PARAMETER));
        // Not even a connection is opened, so the list is checked before any handshake and not
        // while comparing with the server's certificate.
        EXPECT_EQ(server.connections(), 0);
    }
    // The fingerprint alone is a pin that holds.
    ScriptedServer server({{readRequest(), send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}},
                          certificates().serverCert, certificates().serverKey);
    TvtHTTPClient fresh;
    // The counterpart to the loop: the same fingerprint without a bad neighbour lets the request
    // through, which shows that the failures above came from the other entry.
    fresh.pinnedCertificates = {fingerprint};
    EXPECT_EQ(fresh.getData(server.url("/x")), "ok");
    EXPECT_EQ(fresh.errorcode, 0);
}

TEST_F(CertificateTest, ExceptionFromTheCertificateDialogIsReported) {
    serve(certificates().serverCert, certificates().serverKey, ClientCertificates::Required);
    // The return type has to be written out, because a body that only throws would otherwise be
    // deduced to return nothing and would not fit the hook.
    SetInternetErrorDialogHook([](const InternetErrorDialogRequest&) -> InternetErrorDialogAnswer {
        throw std::runtime_error("dialog broke");
    });

    // The exception does not reach the caller of getData. Its text becomes the last report and the
    // result is empty, while errorcode remains 0, so here too the report is the only explanation.
    EXPECT_EQ(client.getData(server->url("/secret")), "");
    EXPECT_EQ(reports.texts.back(), "dialog broke");
    EXPECT_EQ(client.errorcode, 0);
}

} // namespace

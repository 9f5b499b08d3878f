// The gateway simulator driven over real HTTPS on 127.0.0.1, trusting its own certificate.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <pugixml.hpp>

#include "AuthCheck.h"
#include "Fault.h"
#include "Gateway.h"
#include "GatewaySimProcess.h"
#include "HttpSyntax.h"
#include "Identity.h"
#include "Library/unMessage.h"
#include "RawTlsClient.h"
#include "ReplyXml.h"
#include "Scenario.h"
#include "ScopedEnv.h"
#include "SimServer.h"
#include "XmlCheck.h"

namespace {

using namespace gatewaysim;

// Checks the simulator from its parsing functions up to the finished executable. The plain tests
// call the auth, XML, HTTP, scenario and fault code directly; GatewaySimTest runs a SimServer on a
// thread of this process and talks to it over TLS, while it also looks at the Gateway's queue and
// the collected log lines; IdentityTest covers the certificate store and starts the real program.
// Messages come from the tester's own composition with a fixed clock and fixed letters, so ids,
// hashes and log lines can be written out as expected values. Most tables hold a name, an input
// and the outcome to compare.
const std::string partnerName = "VantrySMS_01";
const std::string partnerPassword = "S3cr3t-pw!";

// The moment every message of these tests is composed at: 1734567890 local seconds, with TZ=UTC.
std::chrono::system_clock::time_point composedAt() {
    // The digits of the id are local seconds, so the time zone must be fixed for them to read
    // 1734567890 on any machine. Being static, the setting is made at the first call and stays
    // until the process ends; C++ makes that first call sound even when several threads compose at
    // once, as ServesManyClientsAtOnce does.
    static const ScopedEnv utc("TZ", "UTC");
    return std::chrono::system_clock::time_point{std::chrono::seconds(1734567890)};
}

// `text` with the value of its first attribute `name` set to `value`.
std::string withAttribute(std::string text, const std::string& name, const std::string& value) {
    // The leading space ties the match to the start of an attribute name: looking for "id" must
    // not hit the tail of "from-id". The opening quotation mark is part of the match, so what
    // follows is the value's first byte.
    const std::string head = " " + name + "=\"";
    const size_t start = text.find(head);
    EXPECT_NE(start, std::string::npos) << name;
    // EXPECT only records the failure, so the text goes back unchanged instead of being cut at a
    // position that was not found.
    if (start == std::string::npos) {
        return text;
    }
    const size_t valueStart = start + head.size();
    // The old value runs up to the next quotation mark. For type="hash" that is four bytes, and an
    // empty value gives a length of zero, so the new one is simply inserted.
    return text.replace(valueStart, text.find('"', valueStart) - valueStart, value);
}

// Where the content of m2m:auth starts and how long it is.
std::pair<size_t, size_t> authValueSpan(const std::string& text) {
    // The start tag is closed by the first '>' after its name, so attributes do not matter. In
    // <m2m:auth type="hash">abc</m2m:auth> that '>' is at 21, the content starts at 22, the end
    // tag at 25, and the result is {22, 3}. The text must hold the element with the m2m prefix;
    // there is no check for a missing one.
    const size_t start = text.find('>', text.find("<m2m:auth")) + 1;
    return {start, text.find("</m2m:auth>") - start};
}

// One message as the tester composes it (id 1734567890 followed by `letters`); authType other
// than hash and basic, and authValue, are written over the composed text.
struct Message {
    std::string partner = partnerName;
    std::string letters = "QWERT";
    std::string authType = "hash";
    std::string password = partnerPassword;
    std::string suffix = "112233";
    std::string msisdn = "+42012345789";
    std::optional<std::string> authValue;

    // Composes through the tester's own code and then writes over the result what that code cannot
    // produce. With the defaults the id is 1734567890QWERT, and repeated calls give the same text,
    // so a value taken from one call fits a message from another.
    [[nodiscard]] std::string compose() const {
        // The last field chooses hash or basic. Any other type, such as "digest", is composed as a
        // hash and renamed afterwards, so that the type is the one thing wrong with it.
        const TMessageFields fields{partner, password, suffix, msisdn, authType != "basic"};
        // The composition asks for random letters with a count; the count is ignored and the fixed
        // letters are returned, which is what makes the id predictable.
        std::string text = composeMessage(fields, composedAt(), [this](int32_t) { return letters; }).message;
        if (authType != "hash" && authType != "basic") {
            text = withAttribute(text, "type", authType);
        }
        if (authValue) {
            // The span is measured after the type was rewritten, because a type of another length
            // moves the value. The replacement goes in unescaped, which lets the cases place
            // markup inside the element.
            const auto [start, length] = authValueSpan(text);
            text.replace(start, length, *authValue);
        }
        return text;
    }

    // The value this message would carry: the hash, the password in basic mode, or authValue when
    // that is set. Tests use it both as a building block for faulty values and as a secret that
    // must not turn up in replies or logs.
    [[nodiscard]] std::string auth() const {
        const std::string text = compose();
        const auto [start, length] = authValueSpan(text);
        return text.substr(start, length);
    }
};

Message withLetters(std::string letters) {
    Message message;
    message.letters = std::move(letters);
    return message;
}

// The root element of a reply, parsed.
struct ParsedReply {
    // A pugixml document cannot be copied, which is why parseReply hands the struct out in a
    // unique_ptr. The nodes returned by root() point into this document, so the reply must outlive
    // them.
    pugi::xml_document doc;

    [[nodiscard]] pugi::xml_node root() const { return doc.document_element(); }
    [[nodiscard]] std::string attribute(const char* name) const { return root().attribute(name).value(); }
    [[nodiscard]] std::vector<std::string> reportIds() const {
        std::vector<std::string> ids;
        for (const pugi::xml_node& report : root().children("report")) {
            ids.emplace_back(report.attribute("message-id").value());
        }
        return ids;
    }
};

// A body that does not parse is recorded as a failure, but the pointer is still valid. pugixml
// answers lookups on missing nodes with empty nodes and empty strings, so the caller's comparisons
// then fail in the ordinary way and do not crash.
std::unique_ptr<ParsedReply> parseReply(const std::string& body) {
    auto reply = std::make_unique<ParsedReply>();
    EXPECT_TRUE(reply->doc.load_string(body.c_str())) << body;
    return reply;
}

std::filesystem::path makeTemporaryFolder() {
    // mkdtemp writes the chosen letters over the six X in place, so it needs a string of its own
    // that it may change; that same string is then the folder's path.
    std::string pattern = (std::filesystem::temp_directory_path() / "gateway-sim-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

// Runs one server per test, with the default account from SetUp, or again with other settings when
// the test calls start() itself. The certificate and its folder are made once for the suite and
// shared, while gateway, server, port and log belong to the single test. Log lines arrive on the
// server's threads, so reading them goes through logMutex_.
class GatewaySimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = makeTemporaryFolder();
        identity_ = std::make_unique<ServerIdentity>(loadOrCreateIdentity(folder_ / "identity"));
    }

    static void TearDownTestSuite() {
        identity_.reset();
        std::filesystem::remove_all(folder_);
    }

    void SetUp() override { start(PartnerAccount{partnerName, partnerPassword}); }

    void TearDown() override { shutDown(); }

    // Replaces the running server by one with other settings. The queue and the sessions are new
    // as well, since they live in the Gateway, but log_ is kept: a test that starts several
    // servers clears it between them.
    void start(PartnerAccount partner, GatewayLimits limits = {}, const ServerLimits& serverLimits = {},
               const ScenarioSettings& scenarios = {}, ReportTiming timing = {}) {
        // The old server refers to the old gateway, so it has to be stopped, joined and destroyed
        // before gateway_ is assigned below.
        shutDown();
        gateway_ = std::make_unique<Gateway>(std::move(partner), limits, std::move(timing));
        server_ = std::make_unique<SimServer>(
            *gateway_, *identity_,
            [this](const std::string& line) {
                {
                    // Called from whichever server thread finished an exchange. The lock ends with
                    // the inner block, so a waiter woken by the notification does not run straight
                    // into a mutex that is still held.
                    std::lock_guard lock(logMutex_);
                    log_.push_back(line);
                }
                logArrived_.notify_all();
            },
            serverLimits, scenarios);
        // Port 0 lets the system pick a free one, so tests running side by side do not collide.
        // bind() reports the number before the serving thread starts, and the clients read it from
        // port_.
        port_ = server_->bind("127.0.0.1", 0);
        ASSERT_GT(port_, 0);
        serving_ = std::thread([this] { EXPECT_TRUE(server_->run()); });
    }

    // The order matters: stop() makes run() return, join() waits for that, and then nothing uses
    // the server when it is destroyed. With no server it does nothing, so start(), a test and
    // TearDown may all call it. The gateway is left in place.
    void shutDown() {
        if (server_) {
            server_->stop();
            serving_.join();
            server_.reset();
        }
    }

    // Makes a new client, and with it a new connection, for each call. The server's certificate is
    // self-signed, so the file itself serves as the certificate authority and verification stays
    // switched on.
    [[nodiscard]] std::unique_ptr<httplib::SSLClient> client() const {
        auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
        client->set_ca_cert_path(identity_->certificateFile.c_str());
        client->enable_server_certificate_verification(true);
        return client;
    }

    httplib::Result post(const std::string& body, const std::string& path = "/premiumsms/receiver") {
        return client()->Post(path.c_str(), body, "text/xml");
    }

    httplib::Result get(const std::string& path) { return client()->Get(path.c_str()); }

    // Posts and expects the status; returns the parsed receipt.
    std::unique_ptr<ParsedReply> postExpecting(const std::string& body, int status) {
        // The result has to be tested before it is read, because without an answer there is no
        // status or body. In that case an empty reply is returned: its attributes read as "", so
        // callers can chain attribute() without a null check and simply fail their comparison.
        const httplib::Result result = post(body);
        EXPECT_TRUE(result) << httplib::to_string(result.error());
        if (!result) {
            return std::make_unique<ParsedReply>();
        }
        EXPECT_EQ(result->status, status) << result->body;
        return parseReply(result->body);
    }

    std::unique_ptr<ParsedReply> getExpecting(const std::string& path, int status) {
        // The GET twin of postExpecting: a wrong status is recorded but the body is still parsed,
        // so the reason in it can be compared as well.
        const httplib::Result result = get(path);
        EXPECT_TRUE(result) << httplib::to_string(result.error());
        if (!result) {
            return std::make_unique<ParsedReply>();
        }
        EXPECT_EQ(result->status, status) << result->body;
        return parseReply(result->body);
    }

    // A raw client on the server, its TLS handshake done.
    [[nodiscard]] std::unique_ptr<TRawTlsClient> rawClient() const {
        auto raw = std::make_unique<TRawTlsClient>(port_);
        EXPECT_TRUE(raw->handshake());
        return raw;
    }

    [[nodiscard]] std::vector<std::string> logLines() {
        // Returns a copy made under the lock, as a server thread may append while the caller goes
        // through the lines. It does not wait, so it suits tests whose lines are already written.
        std::lock_guard lock(logMutex_);
        return log_;
    }

    // The server may write an exchange's line just after its client saw the answer end.
    [[nodiscard]] std::vector<std::string> logLinesOnceThere(size_t count) {
        std::unique_lock lock(logMutex_);
        // The wait ends at `count` lines or after ten seconds, whichever comes first, and hands
        // back what is there. It does not fail by itself, so callers assert the size.
        logArrived_.wait_for(lock, std::chrono::seconds(10), [&] { return log_.size() >= count; });
        return log_;
    }

    // Static because the suite-level set-up fills them before the first test object exists;
    // `inline` lets them be defined inside the class.
    static inline std::filesystem::path folder_;
    static inline std::unique_ptr<ServerIdentity> identity_;
    std::unique_ptr<Gateway> gateway_;
    std::unique_ptr<SimServer> server_;
    std::thread serving_;
    int port_ = 0;
    std::mutex logMutex_;
    std::condition_variable logArrived_;
    std::vector<std::string> log_;
};

TEST(AuthCheckTest, HashValueIsBase64OfHmacSha1KeyedWithThePassword) {
    // A published HMAC-SHA1 test vector, and the empty key the tester starts with.
    EXPECT_EQ(hashAuthValue("Jefe", "what do ya want for nothing?"), "7/zfauXrL6LSdBbV8YTfnCWafHk=");
    // Both are whole-value comparisons against fixed text, so they check the HMAC, the key
    // handling and the base64 form together; the empty pair stands for a partner without a
    // password.
    EXPECT_EQ(hashAuthValue("", ""), "+9sdGxiqbAgyS31ktx+3Y3BpDh0=");
    EXPECT_TRUE(verifyHashAuth(hashAuthValue("pw", "name:id"), "name", "id", "pw"));
    EXPECT_FALSE(verifyHashAuth(hashAuthValue("pw", "name:id"), "name", "id", "pW"));
    // A SHA-1 value is 20 bytes, which is 28 base64 characters with one '=' at the end. Cutting to
    // 27 takes off just the padding, and even that must be refused: the value is compared as text,
    // not as decoded bytes.
    EXPECT_FALSE(verifyHashAuth(hashAuthValue("pw", "name:id").substr(0, 27), "name", "id", "pw"));
    EXPECT_FALSE(verifyHashAuth("", "name", "id", "pw"));
}

// The pairs differ in the last letter, by one letter less, by a space more and by being empty, so
// a comparison that stops at the shorter length, trims or ignores case would fail one of them.
TEST(AuthCheckTest, BasicComparesTheWholePassword) {
    EXPECT_TRUE(verifyBasicAuth("secret", "secret"));
    EXPECT_TRUE(verifyBasicAuth("", ""));
    EXPECT_FALSE(verifyBasicAuth("secret", "secreT"));
    EXPECT_FALSE(verifyBasicAuth("secre", "secret"));
    EXPECT_FALSE(verifyBasicAuth("secret ", "secret"));
    EXPECT_FALSE(verifyBasicAuth("", "secret"));
}

struct XmlCase {
    const char* name;
    std::string text;
    bool wellFormed;
};

TEST(XmlCheckTest, RefusesWhatAStrictParserRefuses) {
    // Accepted and refused texts lie close together on purpose: '&' is fine inside CDATA and
    // comments but not in text, &#9; is a character XML allows while &#x1; is not, and a prefix
    // counts if declared on the element or above it, not on a sibling. The refused byte sequences
    // are broken or forbidden UTF-8.
    const std::vector<XmlCase> cases = {
        {"plain", "<a x=\"1\"><b/>text</a>", true},
        {"declaration, BOM and trailing space", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<a/>\r\n", true},
        {"entities", "<a x=\"&lt;&amp;&quot;\">&gt;&apos;&#65;&#x41;</a>", true},
        {"ampersand inside CDATA and comment", "<a><![CDATA[A&B<c>]]><!-- & < --></a>", true},
        {"single-quoted attribute with '>'", "<a x='1>2'/>", true},
        {"comment after the root", "<a/><!-- done -->", true},
        {"stray ampersand in text", "<a>A&B</a>", false},
        {"stray ampersand in attribute", "<a x=\"A&B\"/>", false},
        {"undefined entity", "<a>&nbsp;</a>", false},
        {"'<' in attribute", "<a x=\"A<B\"/>", false},
        {"quote ends attribute early", "<a x=\"A\"B\"/>", false},
        {"two roots", "<a/><b/>", false},
        {"text after root", "<a/>junk", false},
        {"text before root", "junk<a/>", false},
        {"mismatched tags", "<a></b>", false},
        {"unclosed root", "<a><b></b>", false},
        {"repeated attribute", "<a><b x=\"1\" x=\"2\"/></a>", false},
        {"document type declaration", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", false},
        {"characters and references XML allows",
         "<a x=\"&#9;&#x10FFFF;\xC5\xBD\">&#xE000;\xF0\x9F\x98\x80\xEF\xBF\xBD</a>", true},
        {"reference beyond Unicode", "<a x=\"&#99999999999;\"/>", false},
        {"reference to NUL", "<a>&#0;</a>", false},
        {"reference to a control character", "<a>&#x1;</a>", false},
        {"reference to a surrogate", "<a>&#xD800;</a>", false},
        {"reference to U+FFFE", "<a>&#xFFFE;</a>", false},
        {"reference without digits", "<a>&#x;</a>", false},
        {"byte that starts no UTF-8 character", "<a>\xFF</a>", false},
        {"overlong UTF-8", "<a>\xC0\xAF</a>", false},
        {"UTF-8 of a surrogate", "<a>\xED\xA0\x80</a>", false},
        {"truncated UTF-8", "<a>\xE2\x82</a>", false},
        {"raw control character", "<a>\x01</a>", false},
        {"empty", "", false},
        {"only a declaration", "<?xml version=\"1.0\"?>", false},
        {"declared prefixes",
         "<p:a xmlns:p=\"urn:a\"><p:b p:x=\"1\" xml:lang=\"cs\"/><c xmlns=\"urn:c\"/></p:a>", true},
        {"prefix declared on a sibling only", "<a><b xmlns:p=\"urn:p\"/><p:c/></a>", false},
        {"undeclared element prefix", "<p:a/>", false},
        {"undeclared attribute prefix", "<a p:x=\"1\"/>", false},
        {"two colons in a name", "<p:a:b xmlns:p=\"urn:a\"/>", false},
        {"empty local name", "<p: xmlns:p=\"urn:a\"/>", false},
        {"prefix undeclared with an empty URI", "<p:a xmlns:p=\"\"/>", false},
        {"reserved prefix xmlns on an element", "<xmlns:a/>", false},
    };
    for (const XmlCase& c : cases) {
        // A new document for each case, so nothing parsed earlier can influence the verdict. The
        // problem is empty for a well-formed text, hence the negation in the comparison below.
        pugi::xml_document doc;
        const std::optional<XmlProblem> problem = parseWellFormed(c.text, doc);
        EXPECT_EQ(!problem.has_value(), c.wellFormed) << c.name << (problem ? ": " + problem->what : "");
    }
}

TEST(HttpSyntaxTest, RequestHeadIsReadAsStrictlyAsHttpAsks) {
    using namespace std::string_literals;
    struct HeadCase {
        const char* name;
        std::string head;
        std::string problem; // a part of the problem, or empty for a sound head
    };
    // An HTTP/1.1 request line without a Host field behind it. Rows that are about something else
    // add "Host: x", since a missing Host is itself a problem and would hide the one being tested.
    const std::string line = "POST /premiumsms/receiver HTTP/1.1\r\n";
    // Rows in which a NUL must survive use the `s` suffix: it makes a string of the literal's full
    // length, while a plain literal would end at the NUL when converted. Rows with an empty
    // problem show the permitted neighbours, such as white space around a value against white
    // space before the colon.
    const std::vector<HeadCase> cases = {
        {"ordinary", line + "Host: 127.0.0.1:8888\r\nContent-Length: 5\r\n\r\n", ""},
        {"value with inner and outer white space", line + "Host: x\r\nX-A:\t a b \t\r\n\r\n", ""},
        {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", ""},
        {"empty Host", line + "Host:\r\n\r\n", ""},
        {"bracketed IPv6 Host", line + "Host: [::1]:8888\r\n\r\n", ""},
        {"space before the colon", line + "Host: x\r\nContent-Length : 5\r\n\r\n", "white space between"},
        {"tab before the colon", line + "Host: x\r\nContent-Length\t: 5\r\n\r\n", "white space between"},
        {"folded line", line + "Host: x\r\nX-A: a\r\n\tb\r\n\r\n", "obsolete line folding"},
        {"white space before the first field", line + " Host: x\r\n\r\n", "obsolete line folding"},
        {"bare CR in a value", line + "Host: x\r\nX-A: a\rb\r\n\r\n", "a CR"},
        {"bare CR in the request line", "GET /a\rb HTTP/1.1\r\nHost: x\r\n\r\n", "a CR"},
        {"NUL in a value", line + "Host: x\r\nX-A: a\0b\r\n\r\n"s, "a NUL byte"},
        {"line ended by LF alone", line + "Host: x\nX-A: a\r\n\r\n", "does not end in CR LF"},
        {"no colon", line + "Host: x\r\nX-A\r\n\r\n", "without a colon"},
        {"empty field name", line + "Host: x\r\n: a\r\n\r\n", "without a field name"},
        {"field name with a slash", line + "Host: x\r\nX/A: a\r\n\r\n", "field name with a character"},
        {"HTTP/1.1 without Host", line + "\r\n", "without a Host header"},
        {"two Host fields, any case", "GET / HTTP/1.0\r\nHost: x\r\nhOST: x\r\n\r\n", "more than one Host"},
        {"Host with a space inside", line + "Host: a b\r\n\r\n", "not a host and port"},
        {"Host with a path", line + "Host: a/b\r\n\r\n", "not a host and port"},
    };
    for (const HeadCase& c : cases) {
        const RequestHead head = readRequestHead(c.head);
        // An empty expected text needs a branch of its own, because find("") succeeds in any
        // string and would let a refused head pass as sound.
        if (c.problem.empty()) {
            EXPECT_EQ(head.problem, "") << c.name;
        } else {
            EXPECT_NE(head.problem.find(c.problem), std::string::npos) << c.name << ": " << head.problem;
        }
    }
    // The head's fields point into the text it was read from.
    const std::string text = line + "Host: x\r\ncontent-length:  %35 \r\n\r\n";
    const RequestHead head = readRequestHead(text);
    EXPECT_EQ(head.version, "HTTP/1.1");
    // The field was written in lower case and is asked for in mixed case, so this also shows that
    // names are matched without regard to case.
    EXPECT_EQ(head.values("Content-Length"), std::vector<std::string_view>{"%35"});
}

TEST(HttpSyntaxTest, ChunkedBodyIsFollowedByteByByte) {
    struct ChunkCase {
        const char* name;
        std::string body;
        std::string problem; // a part of the problem, or empty for a sound body
    };
    // Sizes are hexadecimal: "A" announces 10 bytes and "000F" 15. In the row with CR LF inside
    // the data, the four bytes after "4" are two line ends that belong to the data, so the check
    // must count and not search for a line end. The limit is 15 digits without leading zeros: a 1
    // with 15 zeros is 16 digits and refused, with or without "000" in front.
    const std::vector<ChunkCase> cases = {
        {"two chunks", "5\r\nhello\r\nA\r\n0123456789\r\n0\r\n\r\n", ""},
        {"hex digits in any case, leading zeros", "00a\r\n0123456789\r\n000F\r\n0123456789abcde\r\n0\r\n\r\n",
         ""},
        {"extension and trailer", "5;name=value\r\nhello\r\n0 ; last\r\nX-Sum: 1\r\n\r\n", ""},
        {"CR LF inside chunk data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", ""},
        {"0x prefix", "0x5\r\nhello\r\n0\r\n\r\n", "not a hexadecimal number"},
        {"minus sign", "-5\r\nhello\r\n0\r\n\r\n", "not a hexadecimal number"},
        {"plus sign", "+5\r\nhello\r\n0\r\n\r\n", "not a hexadecimal number"},
        {"no digits", "\r\nhello\r\n0\r\n\r\n", "not a hexadecimal number"},
        {"white space before the size", " 5\r\nhello\r\n0\r\n\r\n", "not a hexadecimal number"},
        {"a second number after a space", "5 5\r\nhello\r\n0\r\n\r\n", "not a hexadecimal number"},
        {"size beyond 15 digits", "1000000000000000\r\n", "too large"},
        {"leading zeros are no digits of the size",
         "0000000000000000005\r\nhello\r\n0000000000000000000\r\n\r\n", ""},
        {"size beyond 15 digits after leading zeros", "0001000000000000000\r\n", "too large"},
        {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", "longer than its size"},
        {"size line ended by LF alone", "5\nhello\r\n0\r\n\r\n", "not a hexadecimal number"},
        {"bare CR after the size", "5\rhello\r\n0\r\n\r\n", "does not end a line"},
        {"trailer line ended by LF alone", "0\r\nX-Sum: 1\n\r\n", "does not end in CR LF"},
    };
    for (const ChunkCase& c : cases) {
        // Fed whole and a byte at a time: where the reads split the body must not matter.
        ChunkedBodyCheck whole;
        // Kept apart from the first check because feeding changes the state: how much of the
        // current chunk is still to come, or whether a line is half read.
        ChunkedBodyCheck bytewise;
        std::optional<std::string> problemWhole = whole.feed(c.body);
        std::optional<std::string> problemBytewise;
        for (const char b : c.body) {
            // The result is overwritten with each byte, so the comparison below holds only if the
            // check goes on reporting its first problem after it has found one. A view of one char
            // is enough, since it is used up within the call.
            problemBytewise = bytewise.feed(std::string_view(&b, 1));
        }
        EXPECT_EQ(problemWhole, problemBytewise) << c.name;
        if (c.problem.empty()) {
            EXPECT_FALSE(problemWhole) << c.name << ": " << *problemWhole;
        } else {
            // Fatal, because the next line reads the problem's text. In the branch above the text
            // is streamed only if the expectation failed, and then there is one.
            ASSERT_TRUE(problemWhole) << c.name;
            EXPECT_NE(problemWhole->find(c.problem), std::string::npos) << c.name << ": " << *problemWhole;
        }
    }
}

TEST(XmlCheckTest, DeepNestingIsHandledWithoutRecursion) {
    // Deep enough that one stack frame per element would exhaust an ordinary stack. The attribute
    // makes the check do its per-element work at each level too, not just match tags.
    constexpr int depth = 200000;
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text.append("<a x=\"1\">");
    }
    for (int i = 0; i < depth; ++i) {
        text.append("</a>");
    }
    pugi::xml_document doc;
    EXPECT_FALSE(parseWellFormed(text, doc).has_value());
}

TEST_F(GatewaySimTest, AcceptsHashAndBasicAuthentication) {
    // The two messages carry different letters and so different ids: both must be queued, which
    // the count of 2 at the end confirms.
    Message hashed = withLetters("AAAAA");
    const auto first = postExpecting(hashed.compose(), 200);
    EXPECT_EQ(first->root().name(), std::string("receipt"));
    EXPECT_EQ(first->attribute("status"), "accepted");
    EXPECT_EQ(first->attribute("message-id"), "1734567890AAAAA");

    Message basic = withLetters("BBBBB");
    basic.authType = "basic";
    const auto second = postExpecting(basic.compose(), 200);
    EXPECT_EQ(second->attribute("status"), "accepted");
    EXPECT_EQ(second->attribute("message-id"), "1734567890BBBBB");
    EXPECT_EQ(gateway_->waitingReports(), 2u);
}

TEST_F(GatewaySimTest, AcceptsTheTestersDefaultsWithAnEmptyPassword) {
    // Restarted with an empty password. In hash mode that means an HMAC with an empty key, in
    // basic mode an empty element; neither may be taken for a missing value.
    start(PartnerAccount{partnerName, ""});
    Message hashed;
    hashed.password = "";
    EXPECT_EQ(postExpecting(hashed.compose(), 200)->attribute("status"), "accepted");
    Message basic = withLetters("CCCCC");
    basic.authType = "basic";
    basic.password = "";
    EXPECT_EQ(postExpecting(basic.compose(), 200)->attribute("status"), "accepted");
}

struct RejectionCase {
    const char* name;
    std::string body;
    int status;
    std::string reason;
    // Compared with the text inside the reply's root element, the part meant for a person, while
    // `reason` is the fixed word in the attribute.
    std::string hint; // a word the explanation must hold
};

// Lets a table row state just what differs from a good message, so the rest of the request stays
// valid and the expected reason can come from that one change.
Message mutated(const std::function<void(Message&)>& change) {
    Message message;
    change(message);
    return message;
}

std::string removed(std::string text, const std::string& part) {
    const size_t at = text.find(part);
    // A part that is not there is a test failure. Otherwise a change in the composed layout would
    // turn a "missing field" case into an ordinary request without anyone seeing why.
    EXPECT_NE(at, std::string::npos) << part;
    return at == std::string::npos ? text : text.erase(at, part.size());
}

std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
    EXPECT_NE(text.find(from), std::string::npos) << from;
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text, such as one that only adds to it, does not loop for ever.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string withAuthValue(const std::string& value) {
    return mutated([&](Message& m) { m.authValue = value; }).compose();
}

std::string basicWithAuthValue(const std::string& value) {
    return mutated([&](Message& m) {
               m.authType = "basic";
               m.authValue = value;
           })
        .compose();
}

TEST_F(GatewaySimTest, RejectsFaultyRequestsWithAReasonToActOn) {
    const std::string longId(300, 'X');
    // The value that belongs to the default message. The cases below put it back with a space, a
    // comment or an element added, so they would pass if the server trimmed the text or looked at
    // the first piece alone.
    const std::string rightHash = Message().auth();
    // Status and reason go together: 403 is for a request that could be read but whose partner,
    // hash or password is wrong, 400 for one with a faulty form. Several rows break the XML
    // through a field value, such as "11&22", which the composition writes into the request as it
    // is.
    const std::vector<RejectionCase> cases = {
        {"wrong password, hash", mutated([](Message& m) { m.password = "wrong"; }).compose(), 403, "bad-hash",
         "password"},
        {"wrong password, basic", mutated([](Message& m) {
                                      m.authType = "basic";
                                      m.password = "wrong";
                                  }).compose(),
         403, "bad-password", "password"},
        {"hash of another id", mutated([](Message& m) {
                                   // The right key over the wrong challenge: this signs
                                   // "VantrySMS_01:other" while the request names 1734567890QWERT,
                                   // so a hash taken from one message cannot serve for another.
                                   m.authValue = hashAuthValue(partnerPassword, partnerName + ":other");
                               }).compose(),
         403, "bad-hash", "HMAC-SHA1"},
        {"password sent in hash mode", mutated([](Message& m) { m.authValue = partnerPassword; }).compose(),
         403, "bad-hash", "password"},
        {"unknown partner", mutated([](Message& m) { m.partner = "Stranger_02"; }).compose(), 403,
         "unknown-partner", "Stranger_02"},
        {"ampersand in a field", mutated([](Message& m) { m.suffix = "11&22"; }).compose(), 400, "bad-xml",
         "'&'"},
        {"quotation mark in a field", mutated([](Message& m) { m.msisdn = "+420\"1"; }).compose(), 400,
         "bad-xml", "byte"},
        {"angle bracket in a field", mutated([](Message& m) { m.partner = "Vantry<SMS"; }).compose(), 400,
         "bad-xml", "'<'"},
        {"truncated", Message().compose().substr(0, 200), 400, "bad-xml", "byte"},
        {"character reference to no character", withLetters("&#99999999999;").compose(), 400, "bad-xml",
         "character reference"},
        {"bytes that are not UTF-8", mutated([](Message& m) { m.msisdn = "+420\xFF\xFE"; }).compose(), 400,
         "bad-xml", "UTF-8"},
        {"empty body", "", 400, "bad-xml", "XML"},
        {"not a message request",
         "<?xml version=\"1.0\"?><m2m:response xmlns:m2m=\"" + std::string(m2mNamespace) + "\"/>", 400,
         "not-a-message-request", "m2m:request"},
        {"id missing", removed(Message().compose(), "from-id=\"1734567890QWERT\" "), 400, "missing-field",
         "from-id"},
        {"timestamp empty", withAttribute(Message().compose(), "timestamp", ""), 400, "missing-field",
         "timestamp"},
        {"partner missing", mutated([](Message& m) { m.partner = ""; }).compose(), 400, "missing-field",
         "from-client"},
        {"auth missing",
         removed(Message().compose(), "\t<m2m:auth type=\"hash\">" + Message().auth() + "</m2m:auth>\r\n"),
         400, "missing-field", "m2m:auth"},
        {"auth type unknown", mutated([](Message& m) { m.authType = "digest"; }).compose(), 400,
         "unsupported-auth-type", "basic"},
        {"template sent unfilled", messageRequestTemplate(), 400, "unfilled-template", "Post a message"},
        {"id too long", withAttribute(Message().compose(), "from-id", longId), 400, "field-too-long",
         "from-id"},
        {"right hash, then a space", withAuthValue(rightHash + " "), 403, "bad-hash", "HMAC-SHA1"},
        {"right hash, then a newline", withAuthValue(rightHash + "\n"), 403, "bad-hash", "HMAC-SHA1"},
        {"right hash, then an x", withAuthValue(rightHash + "x"), 403, "bad-hash", "HMAC-SHA1"},
        {"an encoded surrogate", mutated([](Message& m) { m.suffix = "1\xED\xA0\x80"; }).compose(), 400,
         "bad-xml", "UTF-8"},
        {"suffix one byte over the limit",
         mutated([](Message& m) { m.suffix = std::string(maxFieldLength + 1, '1'); }).compose(), 400,
         "field-too-long", "suffix"},
        {"right hash, then a comment and more text", withAuthValue(rightHash + "<!---->x"), 400,
         "malformed-auth", "one piece"},
        {"right hash, then an element", withAuthValue(rightHash + "<b/>junk"), 400, "malformed-auth",
         "element b"},
        {"right hash, then a CDATA section", withAuthValue(rightHash + "<![CDATA[x]]>"), 400,
         "malformed-auth", "one piece"},
        {"right hash split by a comment",
         withAuthValue(rightHash.substr(0, 10) + "<!---->" + rightHash.substr(10)), 400, "malformed-auth",
         "one piece"},
        {"right password, then an element", basicWithAuthValue(partnerPassword + "<b/>"), 400,
         "malformed-auth", "element b"},
        {"auth with an undeclared prefix", replacedAll(Message().compose(), "m2m:auth", "m4m:auth"), 400,
         "bad-xml", "undeclared namespace prefix 'm4m'"},
        {"auth in another namespace",
         replacedAll(replacedAll(Message().compose(), "<m2m:auth ", "<o:auth xmlns:o=\"urn:other\" "),
                     "</m2m:auth>", "</o:auth>"),
         400, "missing-field", "m2m:auth"},
        {"root in another namespace",
         replacedAll(Message().compose(), "xmlns:m2m=\"" + std::string(m2mNamespace),
                     "xmlns:m2m=\"urn:other"),
         400, "not-a-message-request", "m2m:request"},
    };
    for (const RejectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The parsed reply must outlive the comparisons below, which read names and text that lie
        // inside its document.
        const auto reply = postExpecting(c.body, c.status);
        EXPECT_EQ(reply->root().name(), std::string("receipt"));
        EXPECT_EQ(reply->attribute("status"), "rejected");
        EXPECT_EQ(reply->attribute("reason"), c.reason);
        EXPECT_NE(std::string(reply->root().text().get()).find(c.hint), std::string::npos)
            << reply->root().text().get();
    }
    // None of the refused requests may leave a report, and the line after it asks for exactly one
    // log line for each of them.
    EXPECT_EQ(gateway_->waitingReports(), 0u);
    EXPECT_EQ(logLines().size(), cases.size());
}

// Elements are known by namespace and local name, and the value by its text, however it is written.
TEST_F(GatewaySimTest, AcceptsTheValueWrittenAnyWayXmlAllows) {
    // The default message's hash, written into the request in other forms. A comment beside it is
    // accepted, while a comment that splits it is refused in the test above: the value has to be
    // one piece of text.
    const std::string hash = Message().auth();
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"value as one CDATA section", withAuthValue("<![CDATA[" + hash + "]]>")},
        {"value beside a comment", withAuthValue(hash + "<!-- signed -->")},
        {"suffix of exactly the length limit",
         mutated([](Message& m) { m.suffix = std::string(maxFieldLength, '1'); }).compose()},
        {"another prefix for the same namespace",
         replacedAll(replacedAll(Message().compose(), "<m2m:auth ",
                                 "<g:auth xmlns:g=\"" + std::string(m2mNamespace) + "\" "),
                     "</m2m:auth>", "</g:auth>")},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(postExpecting(body, 200)->attribute("status"), "accepted");
        // The cases share the id 1734567890QWERT, so a download and a confirmation come between
        // them. Just the status 200 is asked for here; counts are the business of the tests below.
        getExpecting("/premiumsms/sender?session=CLEARSESSN", 200);
        getExpecting("/premiumsms/confirm?session=CLEARSESSN", 200);
    }
}

TEST_F(GatewaySimTest, RejectionNeverRevealsTheExpectedValue) {
    Message wrong;
    wrong.password = "wrong";
    const httplib::Result result = post(wrong.compose());
    ASSERT_TRUE(result);
    // `wrong` differs from the default message in its password alone, so the default's auth value
    // is exactly what the server had to expect for this partner and id. Neither it nor the
    // password may be in the answer.
    EXPECT_EQ(result->body.find(Message().auth()), std::string::npos);
    EXPECT_EQ(result->body.find(partnerPassword), std::string::npos);
}

TEST_F(GatewaySimTest, EchoedValuesStayValidXml) {
    // Markup and characters beyond ASCII, as a partner writes them: escaped, and as UTF-8.
    Message message;
    // Written with references because the composition copies fields unescaped. Parsed, the value
    // is +420<1&2" followed by the two-byte character C5 BD and U+1F600, which is F0 9F 98 80 in
    // UTF-8: the bytes compared at the end.
    message.msisdn = "+420&lt;1&amp;2&quot;\xC5\xBD&#x1F600;";
    message.suffix = "&apos;\xE2\x82\xAC>";
    postExpecting(message.compose(), 200);

    const httplib::Result download = get("/premiumsms/sender?session=ECHOSESSN");
    ASSERT_TRUE(download);
    pugi::xml_document doc;
    // Read with the strict check and not the plain parser, because pugixml alone accepts some
    // texts that are not well-formed, and a badly escaped echo could slip through.
    const std::optional<XmlProblem> problem = parseWellFormed(download->body, doc);
    ASSERT_FALSE(problem) << problem->what << "\n" << download->body;
    const pugi::xml_node report = doc.document_element().child("report");
    EXPECT_EQ(std::string(report.attribute("msisdn").value()), "+420<1&2\"\xC5\xBD\xF0\x9F\x98\x80");
    EXPECT_EQ(std::string(report.attribute("suffix").value()), "'\xE2\x82\xAC>");
}

TEST_F(GatewaySimTest, DownloadHoldsReportsUntilConfirmed) {
    postExpecting(withLetters("AAAAA").compose(), 200);
    postExpecting(withLetters("BBBBB").compose(), 200);

    // Walks two messages through three sessions. Downloading does not take reports away:
    // FIRSTSESSN and SECONDSESS both get the same two, in the order they were posted. Confirming
    // FIRSTSESSN removes them, after which THIRDSESSN gets none.
    const auto first = getExpecting("/premiumsms/sender?session=FIRSTSESSN", 200);
    EXPECT_EQ(first->root().name(), std::string("reports"));
    EXPECT_EQ(first->attribute("session"), "FIRSTSESSN");
    EXPECT_EQ(first->attribute("count"), "2");
    EXPECT_EQ(first->reportIds(), (std::vector<std::string>{"1734567890AAAAA", "1734567890BBBBB"}));
    const pugi::xml_node report = first->root().child("report");
    EXPECT_EQ(std::string(report.attribute("msisdn").value()), "+42012345789");
    EXPECT_EQ(std::string(report.attribute("suffix").value()), "112233");
    EXPECT_EQ(std::string(report.attribute("status").value()), "delivered");

    // Not confirmed, so a new download hands out the same reports again.
    const auto again = getExpecting("/premiumsms/sender?session=SECONDSESS", 200);
    EXPECT_EQ(again->reportIds(), first->reportIds());

    const auto confirmed = getExpecting("/premiumsms/confirm?session=FIRSTSESSN", 200);
    EXPECT_EQ(confirmed->root().name(), std::string("confirmation"));
    EXPECT_EQ(confirmed->attribute("status"), "confirmed");
    EXPECT_EQ(confirmed->attribute("count"), "2");
    EXPECT_EQ(gateway_->waitingReports(), 0u);

    const auto empty = getExpecting("/premiumsms/sender?session=THIRDSESSN", 200);
    EXPECT_EQ(empty->attribute("count"), "0");
    EXPECT_TRUE(empty->reportIds().empty());
    EXPECT_EQ(getExpecting("/premiumsms/confirm?session=THIRDSESSN", 200)->attribute("count"), "0");

    // The second session's reports were taken by the first confirmation.
    EXPECT_EQ(getExpecting("/premiumsms/confirm?session=SECONDSESS", 200)->attribute("count"), "0");
    const auto twice = getExpecting("/premiumsms/confirm?session=FIRSTSESSN", 200);
    EXPECT_EQ(twice->attribute("status"), "already-confirmed");
    EXPECT_EQ(twice->attribute("count"), "0");
}

TEST_F(GatewaySimTest, ConfirmationRemovesOnlyWhatThatSessionReceived) {
    postExpecting(withLetters("AAAAA").compose(), 200);
    getExpecting("/premiumsms/sender?session=EARLYSESSN", 200);
    // Posted between the download and its confirmation. Had the confirmation cleared the whole
    // queue, this message's report would be lost without any client having seen it.
    postExpecting(withLetters("LATER").compose(), 200);

    EXPECT_EQ(getExpecting("/premiumsms/confirm?session=EARLYSESSN", 200)->attribute("count"), "1");
    EXPECT_EQ(getExpecting("/premiumsms/sender?session=LATESESSIO", 200)->reportIds(),
              std::vector<std::string>{"1734567890LATER"});
}

TEST_F(GatewaySimTest, RepeatedDownloadUnderOneSessionHandsOutTheSameAgain) {
    postExpecting(withLetters("AAAAA").compose(), 200);
    // One session used twice: the second answer must match the first, and must not hold the report
    // double because the session already had it.
    const auto first = getExpecting("/premiumsms/sender?session=SAMESESSIO", 200);
    const auto second = getExpecting("/premiumsms/sender?session=SAMESESSIO", 200);
    EXPECT_EQ(second->reportIds(), first->reportIds());
    EXPECT_EQ(second->reportIds().size(), 1u);
}

TEST_F(GatewaySimTest, UnknownOrMissingSessionConfirmsNothingAndSaysSo) {
    postExpecting(Message().compose(), 200);
    // A session that was not handed out is 404 with a confirmation element, while a missing or
    // malformed one is 400 with a reason. The tests of the tester's window rely on the second
    // kind.
    const auto unknown = getExpecting("/premiumsms/confirm?session=NEVERSEENX", 404);
    EXPECT_EQ(unknown->attribute("status"), "unknown-session");
    EXPECT_EQ(unknown->attribute("count"), "0");
    EXPECT_NE(std::string(unknown->root().text().get()).find("nothing was confirmed"), std::string::npos);

    // What the tester sends when Confirm comes before any Download.
    EXPECT_EQ(getExpecting("/premiumsms/confirm?session=", 400)->attribute("reason"), "missing-session");
    EXPECT_EQ(getExpecting("/premiumsms/confirm", 400)->attribute("reason"), "missing-session");
    // %20 is decoded before the check, so the session judged is "a b". The next line sends 65
    // letters, which is refused as too long under the same reason.
    EXPECT_EQ(getExpecting("/premiumsms/sender?session=a%20b", 400)->attribute("reason"), "bad-session");
    EXPECT_EQ(getExpecting("/premiumsms/sender?session=" + std::string(65, 'A'), 400)->attribute("reason"),
              "bad-session");
    // The message posted at the start is still queued: neither the unknown session nor the refused
    // requests touched it.
    EXPECT_EQ(gateway_->waitingReports(), 1u);
}

TEST_F(GatewaySimTest, RefusesBodiesOverOneMebibyte) {
    // Exactly the limit is read (and then judged as XML); one byte more is refused unread.
    const auto atLimit = postExpecting(std::string(maxBodyBytes, ' '), 400);
    EXPECT_EQ(atLimit->attribute("reason"), "bad-xml");

    const auto over = postExpecting(std::string(maxBodyBytes + 1, ' '), 413);
    EXPECT_EQ(over->root().name(), std::string("error"));
    EXPECT_EQ(over->attribute("reason"), "body-too-large");

    // A chunked body has no length up front; it is cut off all the same.
    const std::string chunk(64 * 1024, ' ');
    const httplib::Result chunked = client()->Post(
        "/premiumsms/receiver",
        [&chunk, sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
            // The provider is called again and again, so `sent` lives in the lambda, which must be
            // mutable. With a limit of one mebibyte it writes 33 chunks of 64 KiB before it ends:
            // after 32 the sum equals two mebibytes and is not yet above it. The server has to
            // refuse long before that.
            if (sent > 2 * maxBodyBytes) {
                sink.done();
                return true;
            }
            sent += chunk.size();
            return sink.write(chunk.data(), chunk.size());
        },
        "text/xml");
    ASSERT_TRUE(chunked) << httplib::to_string(chunked.error());
    { EXPECT_EQ(chunked->status, 413) << chunked->body.substr(0, 300); }
    EXPECT_EQ(gateway_->waitingReports(), 0u);
}

TEST_F(GatewaySimTest, WrongAddressOrMethodGetsAnXmlError) {
    struct MethodCase {
        std::string method;
        std::string path;
        int status;
        std::string allow;
    };
    const std::vector<MethodCase> cases = {
        {"GET", "/premiumsms/nothing", 404, ""},
        {"PUT", "/premiumsms/nothing", 404, ""},
        {"GET", "/premiumsms/receiver", 405, "POST"},
        {"POST", "/premiumsms/sender?session=ABC", 405, "GET, HEAD"},
        {"POST", "/premiumsms/confirm?session=ABC", 405, "GET, HEAD"},
    };
    // The five rows above, plus four further methods on each of the three addresses: 17 requests.
    // HEAD is not among them because it is allowed on two of the addresses.
    std::vector<MethodCase> all = cases;
    for (const char* method : {"PUT", "PATCH", "DELETE", "OPTIONS"}) {
        all.push_back({method, "/premiumsms/receiver", 405, "POST"});
        all.push_back({method, "/premiumsms/sender?session=ABC", 405, "GET, HEAD"});
        all.push_back({method, "/premiumsms/confirm?session=ABC", 405, "GET, HEAD"});
    }
    for (const MethodCase& c : all) {
        SCOPED_TRACE(c.method + " " + c.path);
        const auto cli = client();
        // The library has one function per method, so the name has to be mapped by hand; a name
        // that is not listed would end up as OPTIONS. Bodies are small and go with the methods
        // that take one.
        const httplib::Result result = c.method == "GET"      ? cli->Get(c.path.c_str())
                                       : c.method == "POST"   ? cli->Post(c.path.c_str(), "<x/>", "text/xml")
                                       : c.method == "PUT"    ? cli->Put(c.path.c_str(), "<x/>", "text/xml")
                                       : c.method == "PATCH"  ? cli->Patch(c.path.c_str(), "<x/>", "text/xml")
                                       : c.method == "DELETE" ? cli->Delete(c.path.c_str())
                                                              : cli->Options(c.path.c_str());
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_EQ(result->status, c.status);
        // A header that is not there reads as "", so the 404 rows, with an empty `allow`, also
        // check that no Allow header is sent for an unknown address.
        EXPECT_EQ(result->get_header_value("Allow"), c.allow);
        EXPECT_EQ(parseReply(result->body)->attribute("reason"),
                  c.status == 404 ? "not-found" : "method-not-allowed");
    }
}

TEST_F(GatewaySimTest, HeadHandsOutNothing) {
    postExpecting(Message().compose(), 200);
    const httplib::Result head = client()->Head("/premiumsms/sender?session=HEADSESSN");
    ASSERT_TRUE(head) << httplib::to_string(head.error());
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    // HEAD does not work out the report list, so it cannot say how long the body would be and
    // leaves the length out, where a 0 would be wrong.
    EXPECT_FALSE(head->has_header("Content-Length")) << head->get_header_value("Content-Length");
    ASSERT_TRUE(client()->Head("/premiumsms/confirm?session=HEADSESSN"));

    // The session was neither recorded nor confirmed.
    EXPECT_EQ(getExpecting("/premiumsms/confirm?session=HEADSESSN", 404)->attribute("status"),
              "unknown-session");
    EXPECT_EQ(gateway_->waitingReports(), 1u);
    // The post's line is at 0, so the download's HEAD is at 1 and the confirmation's behind it.
    EXPECT_NE(logLines().at(1).find(" 127.0.0.1 HEAD /premiumsms/sender session=HEADSESSN 200 headers only"),
              std::string::npos)
        << logLines().at(1);
}

// Each request announces a body that is refused or cannot be framed; a request hidden after it
// on the same connection must never be read, let alone answered.
TEST_F(GatewaySimTest, NothingAfterARefusedOrMalformedRequestIsRead) {
    using namespace std::string_literals;
    // A complete request of its own, with a session name used nowhere else: if the server ever ran
    // it, the session would be recorded and the name would show in an answer or the log.
    const std::string hidden = "GET /premiumsms/sender?session=SMUGGLED HTTP/1.1\r\nHost: x\r\n\r\n";
    // Several cases announce a body of exactly this length, so the hidden request is at once their
    // body. A server that refuses without reading the body and keeps the connection would take
    // those bytes for the next request.
    const std::string length = std::to_string(hidden.size());
    const std::string overLimitChunks = [] {
        std::string chunks;
        for (int i = 0; i < 3; ++i) {
            // The size line is hexadecimal, the same number as the bytes appended: 0x80000 is
            // 524288. Two chunks make one mebibyte and the third, with 1572864 in all, goes over
            // it, though no single chunk does.
            chunks.append("80000\r\n").append(0x80000, ' ').append("\r\n");
        }
        return chunks.append("0\r\n\r\n");
    }();
    struct SmuggleCase {
        const char* name;
        std::string request;
        std::string status;
        std::string method; // as the log shows it
        std::string reason; // a part of the reason the log line gives
    };
    // Two kinds of rows: requests that are sound HTTP but refused, with 404, 405, 411 or 413, and
    // requests whose body or head cannot be read for certain, with 400. In the second kind the
    // start of a following request is unknown, so closing is the one answer that cannot go wrong.
    const std::vector<SmuggleCase> cases = {
        {"declared length over the limit",
         "POST /premiumsms/receiver HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", "413", "POST",
         "body-too-large"},
        {"chunked body over the limit",
         "POST /premiumsms/receiver HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
             overLimitChunks,
         "413", "POST", "body-too-large"},
        {"body to a wrong address",
         "POST /no/such/path HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\n", "404", "POST",
         "not-found"},
        {"body to an address that takes none",
         "GET /premiumsms/confirm?session=A HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\n",
         "413", "GET", "body-too-large"},
        {"body with a wrong method",
         "PUT /premiumsms/sender HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\n", "405", "PUT",
         "method-not-allowed"},
        {"unreadable request line", "NOT HTTP AT ALL\r\n\r\n", "400", "NOT",
         "bad-request: the request or its body could not be read as HTTP"},
        {"both length and chunked",
         "POST /premiumsms/receiver HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: "
         "5\r\n\r\n0\r\n\r\n",
         "400", "POST", "bad-request: a body is sent either with one Content-Length"},
        {"coding other than chunked",
         "POST /premiumsms/receiver HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         "400", "POST", "Transfer-Encoding: chunked alone"},
        {"length that is no number",
         "POST /premiumsms/receiver HTTP/1.1\r\nHost: x\r\nContent-Length: 0x10\r\n\r\n", "400", "POST",
         "Content-Length must be one decimal number"},
        {"length %-escaped",
         "POST /premiumsms/receiver HTTP/1.1\r\nHost: x\r\nContent-Length: %35\r\n\r\nhello", "400", "POST",
         "Content-Length must be one decimal number"},
        {"white space before the colon",
         "POST /premiumsms/receiver HTTP/1.1\r\nHost: x\r\nContent-Length : 5\r\n\r\nhello", "400", "POST",
         "white space between a header field name and its colon"},
        {"folded Transfer-Encoding",
         "POST /premiumsms/receiver HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
         "400", "POST", "obsolete line folding"},
        {"bare CR in a header value",
         "GET /premiumsms/sender?session=A HTTP/1.1\r\nHost: x\r\nX-Note: a\rb\r\n\r\n", "400", "GET",
         "a CR in the request head that does not end a line"},
        {"NUL in a header value",
         "GET /premiumsms/sender?session=A HTTP/1.1\r\nHost: x\r\nX-Note: a\0b\r\n\r\n"s, "400", "GET",
         "a NUL byte"},
        {"HTTP/1.1 without Host", "GET /premiumsms/sender?session=A HTTP/1.1\r\n\r\n", "400", "GET",
         "without a Host header"},
        {"two Host headers", "GET /premiumsms/sender?session=A HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400",
         "GET", "more than one Host header"},
        {"chunk size with 0x",
         "POST /premiumsms/receiver HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n",
         "400", "POST", "a chunk size that is not a hexadecimal number"},
        {"negative chunk size",
         "POST /premiumsms/receiver HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
         "chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n",
         "400", "POST", "a chunk size that is not a hexadecimal number"},
        {"POST without a length", "POST /premiumsms/receiver HTTP/1.1\r\nHost: x\r\n\r\n", "411", "POST",
         "length-required"},
    };
    for (const SmuggleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto raw = rawClient();
        // Sent in one call, so the hidden request can already be in the server's buffer when the
        // first is refused; that is the situation in which it might be read by mistake.
        ASSERT_TRUE(raw->send(c.request + hidden));
        const std::string answer = raw->receiveUntilClosed(std::chrono::seconds(20));
        EXPECT_TRUE(raw->closedByServer());
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " ")) << answer.substr(0, 200);
        // The search starts at 1 to pass over the first status line, which is at 0; any other
        // status line would belong to an answer to the hidden request.
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << answer;
        // The client must be told that the connection ends here, and a Keep-Alive header would
        // contradict it.
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer.substr(0, 300);
        EXPECT_EQ(answer.find("Keep-Alive"), std::string::npos) << answer.substr(0, 300);
        EXPECT_NE(answer.find("<error reason="), std::string::npos) << answer.substr(0, 300);
    }
    EXPECT_EQ(getExpecting("/premiumsms/confirm?session=SMUGGLED", 404)->attribute("status"),
              "unknown-session");

    // One line for each, with the peer and the method as sent, also where the request was unreadable.
    const std::vector<std::string> lines = logLines();
    // The extra line is from the confirmation just above. Each connection was followed to its end
    // before the next one opened, so lines[i] belongs to cases[i].
    ASSERT_EQ(lines.size(), cases.size() + 1);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_NE(lines[i].find(" 127.0.0.1 " + cases[i].method + " "), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find(" " + cases[i].status + " rejected "), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find(cases[i].reason), std::string::npos) << lines[i];
        // The hidden request's session must not be logged either, not even as part of an
        // unreadable rest.
        EXPECT_EQ(lines[i].find("SMUGGLED"), std::string::npos) << lines[i];
    }
}

TEST_F(GatewaySimTest, PipelinedRequestsAreAnsweredInTurn) {
    // The case above, where the second request is fair: it is read and answered. A length of
    // zero announces no body, also where none is taken.
    for (const auto& [session, framing] : std::vector<std::pair<std::string, std::string>>{
             {"FIRSTSESS", ""}, {"ZEROLENGTH", "Content-Length: 0\r\n"}}) {
        SCOPED_TRACE(session);
        const auto raw = rawClient();
        // Both requests go out before any answer is read. The confirmation succeeds only if the
        // download ahead of it has been carried out and its session recorded, so "confirmed" also
        // proves the order. Its "Connection: close" ends the stream, which receiveUntilClosed
        // waits for.
        ASSERT_TRUE(raw->send("GET /premiumsms/sender?session=" + session + " HTTP/1.1\r\nHost: x\r\n" +
                              framing + "\r\nGET /premiumsms/confirm?session=" + session +
                              " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        const std::string answers = raw->receiveUntilClosed(std::chrono::seconds(20));
        EXPECT_TRUE(raw->closedByServer());
        EXPECT_TRUE(answers.starts_with("HTTP/1.1 200 ")) << answers;
        EXPECT_NE(answers.find("<reports session=\"" + session + "\""), std::string::npos) << answers;
        EXPECT_NE(answers.find("<confirmation session=\"" + session + "\" status=\"confirmed\""),
                  std::string::npos)
            << answers;
    }
}

// Clients that connect and then take their time: each step of theirs is cut off after its limit.
TEST_F(GatewaySimTest, SlowHandshakeHeadersAndIdleAreCutOff) {
    ServerLimits limits;
    // One short value for the three limits, so each of the clients below is cut off soon,
    // whichever step it is stuck in.
    limits.handshakeTime = limits.headerTime = limits.idleTime = std::chrono::milliseconds(300);
    start(PartnerAccount{partnerName, partnerPassword}, {}, limits);

    TRawTlsClient silent(port_);
    TRawTlsClient halfHello(port_);
    // The length is given because the last byte is NUL; without it the string would stop there.
    // The bytes go out unencrypted, as the client's first part of a handshake that it then leaves
    // unfinished.
    ASSERT_TRUE(halfHello.sendPlain(std::string("\x16\x03\x01\x02\x00", 5)));
    const auto idle = rawClient();
    ASSERT_TRUE(idle->send("GET /premiumsms/sender?session=IDLESESSN HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto dripping = rawClient();
    ASSERT_TRUE(dripping->send("GET /premiumsms/sender?session=SLOWSESSN HTTP/1.1\r\nX-Slow: "));
    std::string dripped;
    // Sends one more byte about every 50 ms, up to 400 times, which is 20 seconds. A limit on the
    // time between two reads would start anew with each byte; only a limit on the whole head can
    // end this. The loop stops as soon as the server closes.
    for (int i = 0; i < 400 && !dripping->closedByServer(); ++i) {
        dripping->send("x");
        dripped += dripping->receiveUntilClosed(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(dripping->closedByServer());
    // The handshake was done here, so the server can still say why it gives up: 408. The two
    // clients below never got that far and receive nothing at all.
    EXPECT_TRUE(dripped.starts_with("HTTP/1.1 408 ")) << dripped.substr(0, 200);

    for (TRawTlsClient* client : {&silent, &halfHello}) {
        EXPECT_EQ(client->receiveUntilClosed(std::chrono::seconds(20)), "");
        EXPECT_TRUE(client->closedByServer());
    }
    // Its request was complete and is answered; the closing comes afterwards, from the idle limit,
    // and so without a second answer.
    EXPECT_TRUE(idle->receiveUntilClosed(std::chrono::seconds(20)).starts_with("HTTP/1.1 200 "));
    EXPECT_TRUE(idle->closedByServer());

    const std::vector<std::string> lines = logLines();
    // Searched for, not indexed, because the connections run side by side and the order of their
    // lines is not fixed. The session is known although the head was never finished, as the
    // request line had arrived.
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) {
                               return line.find(
                                          " 127.0.0.1 GET /premiumsms/sender session=SLOWSESSN 408 rejected "
                                          "request-timeout") != std::string::npos;
                           }),
              lines.end());
}

// More connections than the server has threads and places: one stopped within its TLS handshake
// and one kept alive after its request hold no thread, and the first gives its place up to an
// ordinary request; one inside its request (here dripping its headers within their time) keeps both.
TEST_F(GatewaySimTest, WaitingClientsGiveWayButARequestUnderWayKeepsItsPlace) {
    ServerLimits limits;
    // Five minutes, far longer than the test, so a connection that closes here was pushed out by
    // another and did not run into a time limit.
    limits.handshakeTime = limits.headerTime = limits.idleTime = std::chrono::minutes(5);
    limits.workers = 2;
    // The unfinished handshake, the kept-alive client and the dripping one fill the three places,
    // so ORDINARY1 gets in only if one of them is given up. With two threads it also needs that
    // the waiting ones do not hold them.
    limits.maxConnections = 3;
    start(PartnerAccount{partnerName, partnerPassword}, {}, limits);

    TRawTlsClient halfHello(port_);
    ASSERT_TRUE(halfHello.sendPlain(std::string("\x16\x03", 2)));
    auto keptAlive = client();
    keptAlive->set_keep_alive(true);
    ASSERT_TRUE(keptAlive->Get("/premiumsms/sender?session=KEPTALIVE"));
    const auto dripper = rawClient();
    // The head stops in the middle of a field, so this request is under way from the server's view
    // and its connection is not to be chosen.
    ASSERT_TRUE(dripper->send("GET /premiumsms/sender?session=DRIPPER HTTP/1.1\r\nHost: x\r\nX-Slow: "));

    for (const char* session : {"ORDINARY1", "ORDINARY2"}) {
        // Made anew in each round, so its connection ends with the round and the second one must
        // find a place again. The long timeouts turn a server that is stuck into a failure with a
        // message.
        auto ordinary = client();
        ordinary->set_connection_timeout(std::chrono::seconds(30));
        ordinary->set_read_timeout(std::chrono::seconds(30));
        const httplib::Result result = ordinary->Get(std::string("/premiumsms/sender?session=") + session);
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_EQ(result->status, 200);
    }
    EXPECT_EQ(halfHello.receiveUntilClosed(std::chrono::seconds(20)), "");
    EXPECT_TRUE(halfHello.closedByServer());

    // Completes the field, adds the last one and ends the head with the empty line. The answer
    // proves that both the place and the request's first half were kept throughout.
    ASSERT_TRUE(dripper->send("x\r\nConnection: close\r\n\r\n"));
    const std::string answer = dripper->receiveUntilClosed(std::chrono::seconds(20));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);
    EXPECT_NE(answer.find("session=\"DRIPPER\""), std::string::npos);
}

// A flood of new connections from one address that never finish a handshake, while a client
// pauses between its handshake and its request: the client is answered, and beyond the handshakes
// one address may have under way the newcomers take each other's place.
TEST_F(GatewaySimTest, ChurnDoesNotCloseAClientThatFinishedItsHandshake) {
    ServerLimits limits;
    limits.handshakeTime = limits.headerTime = limits.idleTime = std::chrono::minutes(5);
    limits.workers = 2;
    // Half of the 20 newcomers below, so the later ones find the address's share used up and have
    // to push out earlier ones.
    limits.handshakesPerPeer = 10;
    start(PartnerAccount{partnerName, partnerPassword}, {}, limits);

    const auto pausing = rawClient();
    // Waits until the server's side of the handshake has come through. Started before that, the
    // flood could meet this client while it still counts as a handshake under way, and pushing it
    // out would be right.
    ASSERT_TRUE(pausing->awaitServerHandshake());
    std::vector<std::unique_ptr<TRawTlsClient>> newcomers;
    for (int i = 0; i < 20; ++i) {
        newcomers.push_back(std::make_unique<TRawTlsClient>(port_));
        // Two bytes and then silence: the handshake has begun and does not end. The result is not
        // checked, since the server may already have closed the connection.
        newcomers.back()->sendPlain(std::string("\x16\x03", 2));
    }
    // The pausing client speaks after the whole flood; an answer shows that its connection was not
    // given to any newcomer.
    ASSERT_TRUE(pausing->send(
        "GET /premiumsms/sender?session=PAUSING HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string answer = pausing->receiveUntilClosed(std::chrono::seconds(20));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);

    // The first newcomer was pushed out by a later one; none of them pushed out the client.
    EXPECT_EQ(newcomers.front()->receiveUntilClosed(std::chrono::seconds(20)), "");
    EXPECT_TRUE(newcomers.front()->closedByServer());
}

TEST(ScenarioTest, HeaderIsReadOrRefusedWithTheReason) {
    struct HeaderCase {
        std::string value;
        std::optional<std::string> described; // none: refused
    };
    // describe() gives a fixed order and leaves out what has no effect: " delay=0 ,refuse,
    // slow-body=7 " becomes "refuse,slow-body=7B/s". The longest delay is 600000 ms, so 600001 is
    // refused, and so is a rate of 0. Words are matched in exact case and parted by commas, not
    // semicolons.
    const std::vector<HeaderCase> cases = {
        {"refuse", "refuse"},
        {"drop", "drop"},
        {"delay=250", "delay=250ms"},
        {"slow-body=100", "slow-body=100B/s"},
        {" delay=0 ,refuse, slow-body=7 ", "refuse,slow-body=7B/s"},
        {"delay=600000", "delay=600000ms"},
        {"", ""},
        {"delay", std::nullopt},
        {"delay=", std::nullopt},
        {"delay=-1", std::nullopt},
        {"delay=1.5", std::nullopt},
        {"delay=600001", std::nullopt},
        {"slow-body=0", std::nullopt},
        {"Refuse", std::nullopt},
        {"refuse;drop", std::nullopt},
        {"explode", std::nullopt},
    };
    for (const HeaderCase& c : cases) {
        std::string problem;
        const std::optional<Scenario> scenario = parseScenarioHeader(c.value, problem);
        // Fatal on a mismatch, because the branch below reads c.described and must know that it
        // holds a value when the scenario does.
        ASSERT_EQ(scenario.has_value(), c.described.has_value()) << c.value;
        if (scenario) {
            EXPECT_EQ(scenario->describe(), *c.described) << c.value;
        } else {
            // A refusal lists what may be written, so the same piece of that list is looked for in
            // each refused row.
            EXPECT_NE(problem.find("slow-body=BYTES_PER_S"), std::string::npos) << problem;
        }
    }
}

TEST(ScenarioTest, RatesAndJitterAreDrawnWithinTheirBounds) {
    ScenarioSettings settings;
    settings.delay = std::chrono::milliseconds(10);
    settings.jitter = std::chrono::milliseconds(20);
    settings.refuseRate = 0.5;
    // A fixed seed makes the draws the same in each run with the same library, so the counts below
    // do not come and go.
    ScenarioPlanner planner(settings, 42);
    int refused = 0;
    for (int i = 0; i < 1000; ++i) {
        const Scenario scenario = planner.draw(true);
        // Jitter is added on top of the delay and not spread around it: 10 ms plus 0 to 20 ms
        // gives 10 to 30.
        EXPECT_GE(scenario.delay.count(), 10);
        EXPECT_LE(scenario.delay.count(), 30);
        refused += scenario.refuse ? 1 : 0;
        EXPECT_FALSE(planner.draw(false).refuse) << "only message requests are refused by rate";
    }
    // Of 1000 draws at 0.5 about 500 are refused, with a standard deviation near 16. Bounds of 100
    // to either side are more than six of those away, so they catch a wrong rate and not bad luck.
    EXPECT_GT(refused, 400);
    EXPECT_LT(refused, 600);
}

// Each switch and each header over the wire: what the client gets, and the log line naming it.
TEST_F(GatewaySimTest, ScenariosShapeTheAnswerAndTheLogLineNamesThem) {
    ScenarioSettings refuseAll;
    // A rate of 1 makes the draw certain, so the rows below can expect one exact outcome.
    refuseAll.refuseRate = 1;
    ScenarioSettings dropAll;
    dropAll.dropRate = 1;
    ScenarioSettings delayed;
    delayed.delay = std::chrono::milliseconds(30);
    ScenarioSettings obeying;
    obeying.obeyHeader = true;
    struct ScenarioCase {
        const char* name;
        ScenarioSettings settings;
        std::string header;   // X-Sim-Scenario, when not empty
        bool message;         // a message request, else a download
        int status;           // 0: no answer at all
        std::string reason;   // of an <error> answer
        std::string logged;   // the end of the log line
        size_t reportsQueued; // after the request
    };
    // The queue tells refusing from dropping: a refused message is not taken in and leaves 0, a
    // dropped one is accepted and only its answer is missing, which leaves 1. The refusing switch
    // spares downloads, while the header refuses them too. A header the server was not told to
    // obey changes nothing.
    const std::vector<ScenarioCase> cases = {
        {"refuse switch", refuseAll, "", true, 503, "refused", "503 rejected refused scenario=refuse", 0},
        {"refuse switch spares downloads", refuseAll, "", false, 200, "", "200 handed out 0 report(s)", 0},
        {"drop switch", dropAll, "", true, 0, "", "- dropped: closed without an answer scenario=drop", 1},
        {"drop switch on a download", dropAll, "", false, 0, "",
         "- dropped: closed without an answer scenario=drop", 0},
        {"delay switch", delayed, "", true, 200, "", "200 accepted id=1734567890QWERT scenario=delay=30ms",
         1},
        {"header ignored without --scenarios",
         {},
         "refuse, drop",
         true,
         200,
         "",
         "200 accepted id=1734567890QWERT",
         1},
        {"header refuse", obeying, "refuse", true, 503, "refused", "503 rejected refused scenario=refuse", 0},
        {"header refuse on a download", obeying, "refuse", false, 503, "refused",
         "503 rejected refused scenario=refuse", 0},
        {"header drop", obeying, "drop", false, 0, "", "- dropped: closed without an answer scenario=drop",
         0},
        {"header delay", obeying, "delay=20", true, 200, "",
         "200 accepted id=1734567890QWERT scenario=delay=20ms", 1},
        {"header slow body", obeying, "slow-body=2000", false, 200, "",
         "200 handed out 0 report(s) scenario=slow-body=2000B/s", 0},
        {"header drop with a delay: dropped at once", obeying, "drop,delay=3000", true, 0, "",
         "- dropped: closed without an answer scenario=drop", 1},
        {"header and switch together", refuseAll, "delay=10", true, 503, "refused",
         "503 rejected refused scenario=refuse", 0},
        {"header not understood", obeying, "explode", true, 400, "bad-scenario", "400 rejected bad-scenario",
         0},
    };
    for (const ScenarioCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A server of its own for each row, so the queue starts empty and the switches of one row
        // do not reach the next.
        start(PartnerAccount{partnerName, partnerPassword}, {}, {}, c.settings);
        httplib::Headers headers;
        if (!c.header.empty()) {
            headers.emplace("X-Sim-Scenario", c.header);
        }
        const auto cli = client();
        const httplib::Result result =
            c.message ? cli->Post("/premiumsms/receiver", headers, Message().compose(), "text/xml")
                      : cli->Get("/premiumsms/sender?session=SCENARIO", headers);
        if (c.status == 0) {
            // A closed connection without an answer shows up as a result without a response; the
            // status is read just for the message of a failed check.
            EXPECT_FALSE(result) << result->status;
        } else {
            ASSERT_TRUE(result) << httplib::to_string(result.error());
            EXPECT_EQ(result->status, c.status) << result->body;
            if (!c.reason.empty()) {
                EXPECT_EQ(parseReply(result->body)->attribute("reason"), c.reason);
            } else {
                EXPECT_NE(result->body.find(c.message ? "<receipt status=\"accepted\"" : "<reports session="),
                          std::string::npos)
                    << result->body;
            }
        }
        // With a dropped answer the client may be done before the server has written its line, so
        // the line is waited for. The queue is read after it, when the request is over.
        const std::vector<std::string> lines = logLinesOnceThere(1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines.front().ends_with(c.logged)) << lines.front();
        EXPECT_EQ(gateway_->waitingReports(), c.reportsQueued);
        // Stopped first, so that no server thread can still append while log_ is cleared without
        // the lock.
        shutDown();
        log_.clear();
    }
}

// What one message's road gets from a simulator playing a fault: the receipt, a download, its
// confirmation and the download after it.
struct FaultAnswer {
    int status = 0; // 0: none came
    std::string body;
};

struct FaultRoad {
    FaultAnswer receipt;
    FaultAnswer download;
    FaultAnswer confirmation;
    FaultAnswer downloadAgain;
    // The longest of the four round trips, filled in by `timed` below. Just the slow fault looks
    // at it.
    std::chrono::steady_clock::duration slowest{};
};

// Each fault, played for every request by the switch and for single requests by the header: what
// the simulator answers along the road, and the log lines that name it (those it shaped).
TEST_F(GatewaySimTest, FaultsBendTheAnswersASuiteMustCatch) {
    const auto body = [](const FaultAnswer& answer) {
        return answer.body;
    };
    const auto status = [](const FaultAnswer& answer) {
        return answer.status;
    };
    const auto attribute = [&](const FaultAnswer& result, const char* name) {
        return parseReply(body(result))->attribute(name);
    };
    const auto ids = [&](const FaultAnswer& result) {
        return parseReply(body(result))->reportIds();
    };
    const auto parses = [&](const FaultAnswer& result) {
        pugi::xml_document doc;
        return static_cast<bool>(doc.load_string(body(result).c_str()));
    };
    // The id that an unbent road shows in its receipt and its first download. Faults that change
    // an id turn the last letter, giving 1734567890QWERX.
    const std::vector<std::string> sent{"1734567890QWERT"};
    const std::vector<std::string> none;
    constexpr auto slowDelay = std::chrono::milliseconds(400);
    struct FaultCase {
        Fault fault;
        // A fault marks the lines of the places it applies to, even when it had nothing to bend
        // there: a missing or doubled report marks both downloads, although the second may have
        // been empty anyway.
        size_t loggedLines; // of the four, those the fault shaped
        size_t reportsLeft;
        std::function<void(const FaultRoad&)> check;
    };
    // reportsLeft tells what really happened behind the bent answer. With ReportMissing the
    // download shows nothing but 1 stays queued, as the session was not given it; with
    // ReportDuplicate two are shown but one is confirmed; with ConfirmIgnored the answer claims a
    // removal that did not take place.
    const std::vector<FaultCase> cases = {
        {Fault::ReceiptRejected, 1, 0,
         [&](const FaultRoad& road) {
             EXPECT_EQ(status(road.receipt), 200);
             EXPECT_EQ(attribute(road.receipt, "status"), "rejected");
             EXPECT_EQ(attribute(road.receipt, "message-id"), sent.front());
             EXPECT_EQ(ids(road.download), none);
         }},
        {Fault::ReceiptOtherId, 1, 0,
         [&](const FaultRoad& road) {
             EXPECT_EQ(attribute(road.receipt, "status"), "accepted");
             EXPECT_EQ(attribute(road.receipt, "message-id"), "1734567890QWERX");
             EXPECT_EQ(ids(road.download), sent);
         }},
        {Fault::ReportMissing, 2, 1,
         [&](const FaultRoad& road) {
             EXPECT_EQ(attribute(road.receipt, "status"), "accepted");
             EXPECT_EQ(ids(road.download), none);
             EXPECT_EQ(attribute(road.download, "count"), "0");
         }},
        {Fault::ReportDuplicate, 2, 0,
         [&](const FaultRoad& road) {
             EXPECT_EQ(ids(road.download), std::vector<std::string>(2, sent.front()));
             EXPECT_EQ(attribute(road.download, "count"), "2");
             EXPECT_EQ(attribute(road.confirmation, "count"), "1");
             EXPECT_EQ(ids(road.downloadAgain), none);
         }},
        {Fault::ReportOtherId, 2, 0,
         [&](const FaultRoad& road) {
             EXPECT_EQ(attribute(road.receipt, "message-id"), sent.front());
             EXPECT_EQ(ids(road.download), std::vector<std::string>{"1734567890QWERX"});
         }},
        {Fault::ConfirmIgnored, 1, 1,
         [&](const FaultRoad& road) {
             EXPECT_EQ(attribute(road.confirmation, "status"), "confirmed");
             EXPECT_EQ(attribute(road.confirmation, "count"), "1");
             EXPECT_EQ(ids(road.downloadAgain), sent);
         }},
        {Fault::XmlMalformed, 4, 0,
         [&](const FaultRoad& road) {
             // The four answers must still arrive with 200 and fail only at parsing, so a suite
             // cannot catch this fault by the status. The receipt's beginning stays readable,
             // which shows that the body was bent and not replaced.
             for (const FaultAnswer* answer :
                  {&road.receipt, &road.download, &road.confirmation, &road.downloadAgain}) {
                 EXPECT_EQ(status(*answer), 200);
                 EXPECT_FALSE(parses(*answer)) << body(*answer);
             }
             EXPECT_NE(body(road.receipt).find("<receipt status=\"accepted\""), std::string::npos);
         }},
        {Fault::NamespaceWrong, 4, 0,
         [&](const FaultRoad& road) {
             for (const FaultAnswer* answer : {&road.receipt, &road.download, &road.confirmation}) {
                 EXPECT_EQ(parseReply(body(*answer))->root().attribute("xmlns").value(),
                           std::string("http://www.q-fone.example/public/not-the-gateway.xs"));
             }
             EXPECT_EQ(attribute(road.receipt, "status"), "accepted");
             EXPECT_EQ(ids(road.download), sent);
         }},
        {Fault::SchemaViolation, 4, 0,
         [&](const FaultRoad& road) {
             for (const FaultAnswer* answer : {&road.receipt, &road.download, &road.confirmation}) {
                 EXPECT_STREQ(parseReply(body(*answer))->root().first_child().name(), "detail")
                     << body(*answer);
             }
             EXPECT_EQ(ids(road.download), sent);
         }},
        {Fault::Status500, 4, 0,
         [&](const FaultRoad& road) {
             for (const FaultAnswer* answer : {&road.receipt, &road.download, &road.confirmation}) {
                 // The request behind the 500 is still carried out: the table expects no report
                 // left, so the confirmation took it although its answer says otherwise.
                 EXPECT_EQ(status(*answer), 500);
                 EXPECT_EQ(attribute(*answer, "reason"), "internal-error");
             }
         }},
        {Fault::Slow, 4, 0,
         [&](const FaultRoad& road) {
             EXPECT_EQ(attribute(road.receipt, "status"), "accepted");
             EXPECT_EQ(ids(road.download), sent);
             EXPECT_GE(road.slowest, slowDelay);
         }},
    };
    // Ties the table to the program's list: a fault added there without a row here stops the test.
    // It also guards the lookup by enum value below.
    ASSERT_EQ(cases.size(), faultCount);
    for (const FaultCase& c : cases) {
        const std::string name(faultTable()[static_cast<size_t>(c.fault)].name);
        for (const bool byHeader : {false, true}) {
            SCOPED_TRACE(name + (byHeader ? " asked in the header" : " by the switch"));
            ScenarioSettings settings;
            settings.slowDelay = slowDelay;
            settings.obeyHeader = byHeader;
            httplib::Headers headers;
            if (byHeader) {
                // The name stands behind another entry and a space, so the row also shows that
                // faults and other scenario words can share one header.
                headers.emplace("X-Sim-Scenario", "delay=0, " + name);
            } else {
                add(settings.faults, c.fault);
            }
            start(PartnerAccount{partnerName, partnerPassword}, {}, {}, settings);
            const auto cli = client();
            cli->set_read_timeout(std::chrono::seconds(30));
            FaultRoad road;
            // Measures around the whole call and returns an empty answer with status 0 if none
            // came, so the checks fail by comparison. The library's result is turned into a plain
            // struct because the checks run after the road is finished.
            const auto timed = [&](const std::function<httplib::Result()>& send) {
                const auto started = std::chrono::steady_clock::now();
                const httplib::Result result = send();
                road.slowest = std::max(road.slowest, std::chrono::steady_clock::now() - started);
                EXPECT_TRUE(result) << httplib::to_string(result.error());
                return result ? FaultAnswer{result->status, result->body} : FaultAnswer{};
            };
            road.receipt = timed(
                [&] { return cli->Post("/premiumsms/receiver", headers, Message().compose(), "text/xml"); });
            road.download = timed([&] { return cli->Get("/premiumsms/sender?session=FAULTONE", headers); });
            road.confirmation =
                timed([&] { return cli->Get("/premiumsms/confirm?session=FAULTONE", headers); });
            // Another session on purpose: it shows what is still in the queue after the
            // confirmation, apart from what the first session was given.
            road.downloadAgain =
                timed([&] { return cli->Get("/premiumsms/sender?session=FAULTTWO", headers); });
            c.check(road);
            EXPECT_EQ(gateway_->waitingReports(), c.reportsLeft);

            const std::vector<std::string> lines = logLinesOnceThere(4);
            ASSERT_EQ(lines.size(), 4u);
            // The name stands at the very end of a line, so the whole ending is compared;
            // "report-other-id" cannot be counted for "receipt-other-id". Lines the fault did not
            // shape must not carry it, which is why the number has to match exactly.
            EXPECT_EQ(
                std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& line) { return line.ends_with(" fault=" + name); }),
                static_cast<std::ptrdiff_t>(c.loggedLines))
                << lines[0] << "\n"
                << lines[1] << "\n"
                << lines[2] << "\n"
                << lines[3];
            shutDown();
            log_.clear();
        }
    }
}

// Faults are named, listed and asked for one by one; two together bend the same answer.
TEST(FaultTest, NamesAreReadAndFaultsAddUp) {
    // Goes over the table itself, so a new fault is covered without a change here: its name must
    // lead back to it and it must have a description.
    for (const FaultInfo& info : faultTable()) {
        EXPECT_EQ(faultNamed(info.name), info.fault);
        EXPECT_FALSE(info.meaning.empty());
    }
    EXPECT_EQ(faultNamed("slowly"), std::nullopt);
    std::string problem;
    const std::optional<Scenario> asked = parseScenarioHeader("slow, receipt-other-id,delay=5", problem);
    ASSERT_TRUE(asked) << problem;
    // The header asked for "slow" first, but the description has its own order. At the sender just
    // "slow" is left, since the receipt's fault has no place there, and describe() leaves the
    // faults out and shows the delay.
    EXPECT_EQ(describeFaults(asked->faults), "receipt-other-id,slow");
    EXPECT_EQ(describeFaults(faultsAt(asked->faults, FaultPlace::Sender)), "slow");
    EXPECT_EQ(asked->describe(), "delay=5ms");

    Faults both;
    add(both, Fault::NamespaceWrong);
    add(both, Fault::XmlMalformed);
    // Both are to be seen in one text: the namespace is changed in the root element and the
    // document no longer parses. The first is searched for as text, as there is no document to
    // ask.
    const std::string bent = withXmlFaults(errorReply("x", "y"), both);
    EXPECT_NE(bent.find("<error xmlns=\"http://www.q-fone.example/public/not-the-gateway.xs\" reason=\"x\""),
              std::string::npos)
        << bent;
    pugi::xml_document doc;
    EXPECT_FALSE(doc.load_string(bent.c_str())) << bent;
}

// A refusal is an answer like any other: it waits the delay its header asks for.
TEST_F(GatewaySimTest, ARefusedRequestWaitsTheDelayItAskedFor) {
    ScenarioSettings obeying;
    obeying.obeyHeader = true;
    start(PartnerAccount{partnerName, partnerPassword}, {}, {}, obeying);
    struct RefusedCase {
        const char* method;
        const char* path;
        std::string logged;
    };
    // An unknown address and a wrong method: refusals that are decided without reaching the
    // gateway, where the delay could easily be left out.
    const std::vector<RefusedCase> cases = {
        {"GET", "/premiumsms/nowhere", "404 rejected not-found scenario=delay=300ms"},
        {"POST", "/premiumsms/sender", "405 rejected method-not-allowed scenario=delay=300ms"},
    };
    const httplib::Headers headers{{"X-Sim-Scenario", "delay=300"}};
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.path);
        log_.clear();
        const auto started = std::chrono::steady_clock::now();
        const auto cli = client();
        const httplib::Result result = std::string_view(c.method) == "GET"
                                           ? cli->Get(c.path, headers)
                                           : cli->Post(c.path, headers, "x", "text/plain");
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        // The clock also covers connecting and the handshake, so only the lower bound is checked;
        // a slow machine cannot fail it.
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
        const std::vector<std::string> lines = logLinesOnceThere(1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines.front().ends_with(c.logged)) << lines.front();
    }
}

// Delayed answers wait on a timer rather than on a thread: while more of them wait than the server
// has threads, an ordinary request is answered as usual, and each delayed one still gets its answer
// when its time comes, on a connection that then serves its next request.
TEST_F(GatewaySimTest, DelayedAnswersHoldNoThreadAnOrdinaryRequestNeeds) {
    ServerLimits limits;
    // Twelve long waits against four threads: if a delay held a thread, the first four would block
    // the server for ten minutes and the request in the middle would run into its timeout.
    limits.workers = 4;
    ScenarioSettings obeying;
    obeying.obeyHeader = true;
    start(PartnerAccount{partnerName, partnerPassword}, {}, limits, obeying);
    // Writes the request by hand, because the raw client has no HTTP of its own. The length is
    // counted from the composed body; were it wrong, the request sent behind it would be read from
    // the wrong byte.
    const auto messageRequest = [](const std::string& letters, const std::string& scenario,
                                   const std::string& connection) {
        const std::string body = withLetters(letters).compose();
        return "POST /premiumsms/receiver HTTP/1.1\r\nHost: x\r\nX-Sim-Scenario: " + scenario +
               "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: " + connection + "\r\n\r\n" + body;
    };
    constexpr size_t longWaits = 12;
    std::vector<std::unique_ptr<TRawTlsClient>> waiting;
    for (size_t i = 0; i < longWaits; ++i) {
        waiting.push_back(rawClient());
        // Letters A to L in front of "LONG" keep the twelve ids apart. The clients stay in
        // `waiting`, as destroying one would close its connection.
        ASSERT_TRUE(waiting.back()->send(
            messageRequest(std::string(1, static_cast<char>('A' + i)) + "LONG", "delay=600000", "close")));
    }
    // Kept alive across its delayed answer: the request after it is read and answered in turn.
    const auto shortWait = rawClient();
    // Message and confirmation go out together. The confirmation may be answered only after the
    // delayed receipt, so it shows that the connection is taken up again once the timer has run.
    ASSERT_TRUE(shortWait->send(messageRequest("SHORT", "delay=500", "keep-alive") +
                                "GET /premiumsms/confirm?session=AFTERWAIT HTTP/1.1\r\nHost: x\r\n"
                                "Connection: close\r\n\r\n"));
    // Every one of them was taken in, though only four threads serve.
    for (int i = 0; i < 2000 && gateway_->waitingReports() < longWaits + 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(gateway_->waitingReports(), longWaits + 1);

    auto ordinary = client();
    ordinary->set_read_timeout(std::chrono::seconds(30));
    const httplib::Result result = ordinary->Get("/premiumsms/sender?session=ORDINARY");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);

    const std::string answers = shortWait->receiveUntilClosed(std::chrono::seconds(20));
    EXPECT_TRUE(shortWait->closedByServer());
    EXPECT_TRUE(answers.starts_with("HTTP/1.1 200 ")) << answers;
    EXPECT_NE(answers.find("<receipt status=\"accepted\" message-id=\"1734567890SHORT\""), std::string::npos)
        << answers;
    EXPECT_NE(answers.find("<confirmation session=\"AFTERWAIT\" status=\"unknown-session\""),
              std::string::npos)
        << answers;
    for (const auto& client : waiting) {
        // A short look is enough: nothing has come and the connection is still open. The server is
        // stopped at the end with these twelve answers pending, so stopping must not wait out
        // their ten minutes.
        EXPECT_EQ(client->receiveUntilClosed(std::chrono::milliseconds(20)), "");
        EXPECT_FALSE(client->closedByServer());
    }
    // Logged as each answer went out; the long waits have none yet.
    const std::vector<std::string> lines = logLinesOnceThere(3);
    ASSERT_EQ(lines.size(), 3u);
    // 13 reports: the twelve long waits and the short one. Delayed messages count as accepted
    // although their clients have not heard so yet.
    EXPECT_TRUE(lines[0].ends_with("GET /premiumsms/sender session=ORDINARY 200 handed out 13 report(s)"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("200 accepted id=1734567890SHORT scenario=delay=500ms")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("GET /premiumsms/confirm session=AFTERWAIT 404 unknown session"))
        << lines[2];
}

// Reports wait their time before a download hands them out; the clock is the test's.
TEST_F(GatewaySimTest, ReportDelayHoldsReportsBackUntilDue) {
    const auto base = std::chrono::steady_clock::now();
    // Atomic because the test sets it while the server's threads read it through the clock below.
    // Time moves only when the test says so, and no real waiting is needed.
    std::atomic<int> secondsLater{0};
    ScenarioSettings settings;
    settings.reportDelay = std::chrono::seconds(30);
    start(PartnerAccount{partnerName, partnerPassword}, {}, {}, settings,
          ReportTiming{settings.reportDelay, [&] {
                           return base + std::chrono::seconds(secondsLater.load());
                       }});
    // Posted at 0 and due at 30; the next one is posted at 10 and due at 40. So nothing is handed
    // out at 29, EARLY at 30 exactly, and both at 40.
    postExpecting(withLetters("EARLY").compose(), 200);
    secondsLater = 10;
    postExpecting(withLetters("LATER").compose(), 200);

    secondsLater = 29;
    EXPECT_EQ(getExpecting("/premiumsms/sender?session=TOOSOON", 200)->attribute("count"), "0");
    // The session was given no report, so its confirmation takes none, and the two held back must
    // not be lost by it.
    EXPECT_EQ(getExpecting("/premiumsms/confirm?session=TOOSOON", 200)->attribute("count"), "0");
    secondsLater = 30;
    EXPECT_EQ(getExpecting("/premiumsms/sender?session=FIRSTDUE", 200)->reportIds(),
              std::vector<std::string>{"1734567890EARLY"});
    secondsLater = 40;
    // EARLY comes again because FIRSTDUE was not confirmed; the delay and the rule of holding
    // until confirmation work together.
    EXPECT_EQ(getExpecting("/premiumsms/sender?session=BOTHDUE", 200)->reportIds(),
              (std::vector<std::string>{"1734567890EARLY", "1734567890LATER"}));

    const std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(lines[2].ends_with("200 handed out 0 report(s), 2 held back scenario=report-delay=30s"))
        << lines[2];
    EXPECT_TRUE(lines[4].ends_with("200 handed out 1 report(s), 1 held back scenario=report-delay=30s"))
        << lines[4];
    EXPECT_TRUE(lines[5].ends_with("200 handed out 2 report(s)")) << lines[5];
}

TEST_F(GatewaySimTest, QueueCapRefusesMoreMessages) {
    // The first number caps the reports waiting, here 2; the second caps the sessions remembered.
    // The third message is refused with 503, as it may be sent again later, and after the
    // confirmation the very same one is accepted.
    start(PartnerAccount{partnerName, partnerPassword}, GatewayLimits{2, 8});
    postExpecting(withLetters("AAAAA").compose(), 200);
    postExpecting(withLetters("BBBBB").compose(), 200);
    const auto full = postExpecting(withLetters("CCCCC").compose(), 503);
    EXPECT_EQ(full->attribute("reason"), "queue-full");

    getExpecting("/premiumsms/sender?session=DRAINSESSN", 200);
    getExpecting("/premiumsms/confirm?session=DRAINSESSN", 200);
    postExpecting(withLetters("CCCCC").compose(), 200);
}

TEST_F(GatewaySimTest, OldestSessionsAreForgottenBeyondTheCap) {
    // Two sessions are remembered. The third download pushes out the oldest, so SESSIONONE is
    // answered like one that was never seen, while SESSIONTRE can still be confirmed.
    start(PartnerAccount{partnerName, partnerPassword}, GatewayLimits{10, 2});
    getExpecting("/premiumsms/sender?session=SESSIONONE", 200);
    getExpecting("/premiumsms/sender?session=SESSIONTWO", 200);
    getExpecting("/premiumsms/sender?session=SESSIONTRE", 200);
    getExpecting("/premiumsms/confirm?session=SESSIONONE", 404);
    getExpecting("/premiumsms/confirm?session=SESSIONTRE", 200);
}

TEST_F(GatewaySimTest, LogsOneLinePerRequestWithoutSecrets) {
    Message hashed = withLetters("AAAAA");
    Message basic = withLetters("BBBBB");
    basic.authType = "basic";
    Message wrong = withLetters("CCCCC");
    wrong.password = "Wr0ng-pw";
    postExpecting(hashed.compose(), 200);
    postExpecting(basic.compose(), 200);
    postExpecting(wrong.compose(), 403);
    getExpecting("/premiumsms/sender?session=LOGSESSION", 200);
    getExpecting("/premiumsms/confirm?session=LOGSESSION", 200);
    // %0A is a line feed once decoded. The log shows it as '?', so a client cannot start a line of
    // its own in the log.
    getExpecting("/premiumsms/confirm?session=bad%0Aline", 400);
    // A header the server has no use for, carrying the password: it must not be logged with the
    // refused request either.
    httplib::Headers secretHeader{{"Authorization", "Basic " + partnerPassword}};
    ASSERT_TRUE(client()->Get("/premiumsms/nothing", secretHeader));

    const std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), 7u);
    const std::vector<std::string> expected = {
        "POST /premiumsms/receiver 200 accepted id=1734567890AAAAA",
        "POST /premiumsms/receiver 200 accepted id=1734567890BBBBB",
        "POST /premiumsms/receiver 403 rejected bad-hash id=1734567890CCCCC",
        "GET /premiumsms/sender session=LOGSESSION 200 handed out 2 report(s)",
        "GET /premiumsms/confirm session=LOGSESSION 200 confirmed 2 report(s)",
        "GET /premiumsms/confirm session=bad?line 400 rejected bad-session",
        "GET /premiumsms/nothing 404 rejected not-found",
    };
    // The values really sent: the password, the right hash, and the wrong password with its hash.
    // A mistyped password is often close to the right one, so it is kept out of the log as well.
    const std::array<std::string, 4> secrets = {partnerPassword, hashed.auth(), wrong.password, wrong.auth()};
    for (size_t i = 0; i < lines.size(); ++i) {
        // Compared from the peer's address on, because what stands in front of it, such as a time,
        // differs from run to run.
        EXPECT_NE(lines[i].find(" 127.0.0.1 " + expected[i]), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find('\n'), std::string::npos);
        for (const std::string& secret : secrets) {
            EXPECT_EQ(lines[i].find(secret), std::string::npos) << lines[i];
        }
    }
}

TEST_F(GatewaySimTest, ServesManyClientsAtOnce) {
    constexpr int threads = 6;
    constexpr int perThread = 8;
    std::atomic<int> accepted{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by value, since the loop goes on while the thread runs; the atomic
        // counter and the fixture are shared by reference.
        senders.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const httplib::Result result =
                    post(withLetters({static_cast<char>('A' + t), static_cast<char>('A' + i)}).compose());
                if (result && result->status == 200) {
                    ++accepted;
                }
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(accepted.load(), threads * perThread);
    // A download after the threads have ended must find 48 reports: none lost and none doubled
    // while several threads queued at once. The log then has 49 lines, one for this download.
    const auto all = getExpecting("/premiumsms/sender?session=ALLSESSION", 200);
    EXPECT_EQ(all->reportIds().size(), static_cast<size_t>(threads * perThread));
    EXPECT_EQ(logLines().size(), static_cast<size_t>(threads * perThread + 1));
}

TEST_F(GatewaySimTest, ClientThatDoesNotTrustTheCertificateIsRefused) {
    httplib::SSLClient untrusting("127.0.0.1", port_);
    // The file does not exist, so the client has no authority to trust. The refusal is the
    // client's own and happens in the handshake, before a request is sent.
    untrusting.set_ca_cert_path((folder_ / "no-such-ca.pem").c_str());
    untrusting.enable_server_certificate_verification(true);
    EXPECT_FALSE(untrusting.Get("/premiumsms/sender?session=ABC"));
    EXPECT_EQ(gateway_->waitingReports(), 0u);
}

TEST_F(GatewaySimTest, StopBeforeRunReturnsAtOnce) {
    Gateway gateway(PartnerAccount{partnerName, partnerPassword});
    SimServer server(gateway, *identity_, nullptr);
    ASSERT_GT(server.bind("127.0.0.1", 0), 0);
    // The stop must be remembered: if it had an effect only on a server already running, run() on
    // the next line would not return and the test would hang. This server is built without a log,
    // and apart from the one SetUp started.
    server.stop();
    EXPECT_TRUE(server.run());
}

class IdentityTest : public ::testing::Test {
protected:
    void SetUp() override { folder_ = makeTemporaryFolder(); }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    static mode_t modeOf(const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        // The mask keeps the nine permission bits; st_mode also holds the file type, which would
        // spoil the comparison with 0700 or 0600.
        return info.st_mode & 0777;
    }

    std::filesystem::path folder_;
};

TEST_F(IdentityTest, IsMadeOncePrivatelyAndKept) {
    const std::filesystem::path store = folder_ / "data" / "Vantry" / "gateway-sim";
    // No folder on this path exists below the temporary one, so the store has to create them, and
    // the parent it creates must be as private as the store itself.
    const ServerIdentity made = loadOrCreateIdentity(store);
    EXPECT_EQ(made.certificateFile, store / "cert.pem");
    EXPECT_EQ(modeOf(store), 0700u);
    EXPECT_EQ(modeOf(folder_ / "data" / "Vantry"), 0700u);
    EXPECT_EQ(modeOf(store / "key.pem"), 0600u);

    const ServerIdentity kept = loadOrCreateIdentity(store);
    // The fingerprints are compared because a second certificate would carry the same names but
    // another key; equal ones mean that the files were read back and not made anew.
    EXPECT_EQ(sha256Fingerprint(kept.certificate.get()), sha256Fingerprint(made.certificate.get()));
    // A SHA-256 value is 32 bytes. With two hexadecimal digits each and a separator between them
    // that is 32 * 3 - 1 = 95 characters, as the last byte has no separator behind it.
    EXPECT_EQ(sha256Fingerprint(made.certificate.get()).size(), 32u * 3 - 1);
}

TEST_F(IdentityTest, DamagedStoreIsMadeAgain) {
    const std::filesystem::path store = folder_ / "store";
    const ServerIdentity made = loadOrCreateIdentity(store);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // damage is on disk before the next call reads the store.
    std::ofstream(store / "cert.pem", std::ios::trunc) << "not a certificate";
    const ServerIdentity remade = loadOrCreateIdentity(store);
    EXPECT_NE(sha256Fingerprint(remade.certificate.get()), sha256Fingerprint(made.certificate.get()));
    // The remade files must load as a pair. Writing a new certificate beside the old key would
    // give a new fingerprint too, but would fail here.
    EXPECT_NO_THROW((void)loadIdentity(store / "cert.pem", store / "key.pem"));
}

TEST_F(IdentityTest, GivenFilesMustExistAndMatch) {
    const ServerIdentity one = makeSelfSignedIdentity();
    const ServerIdentity two = makeSelfSignedIdentity();
    saveIdentity(one, folder_ / "one.pem", folder_ / "one.key");
    saveIdentity(two, folder_ / "two.pem", folder_ / "two.key");
    EXPECT_NO_THROW((void)loadIdentity(folder_ / "one.pem", folder_ / "one.key"));
    // Both files are sound in themselves; the key just does not belong to the certificate. The
    // last line passes a key where a certificate is expected. Unlike the default store, files that
    // were named are not replaced when they do not fit, but refused.
    EXPECT_THROW((void)loadIdentity(folder_ / "one.pem", folder_ / "two.key"), std::runtime_error);
    EXPECT_THROW((void)loadIdentity(folder_ / "missing.pem", folder_ / "one.key"), std::runtime_error);
    EXPECT_THROW((void)loadIdentity(folder_ / "one.key", folder_ / "one.key"), std::runtime_error);
}

TEST_F(IdentityTest, DefaultFolderFollowsXdgDataHome) {
    const ScopedEnv data("XDG_DATA_HOME", "/some/data");
    EXPECT_EQ(defaultIdentityFolder(), std::filesystem::path("/some/data/Vantry/gateway-sim"));
    // Set over the value above; the XDG rules say that a relative path is to be ignored, so the
    // folder falls back to HOME. HOME is set as well, to make the result the same for any user.
    const ScopedEnv relative("XDG_DATA_HOME", "relative/is/ignored");
    const ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(defaultIdentityFolder(),
              std::filesystem::path("/home/someone/.local/share/Vantry/gateway-sim"));
}

// The executable itself: start on a free port, answer, stop cleanly on SIGTERM.
TEST_F(IdentityTest, ExecutableServesAndStopsOnSignal) {
    // The data folder is the temporary one, so the user's own certificate is neither used nor
    // changed, and the password goes in through the environment.
    TGatewaySimProcess simulator(
        GATEWAY_SIM_EXE, {},
        {{"XDG_DATA_HOME", folder_.string()}, {"ZENTRIX_SIM_PASSWORD", partnerPassword}});
    httplib::SSLClient client("127.0.0.1", simulator.port());
    // The program makes its certificate at the start in this folder, so the client can trust the
    // file as soon as the simulator is up.
    client.set_ca_cert_path((folder_ / "Vantry" / "gateway-sim" / "cert.pem").c_str());
    client.enable_server_certificate_verification(true);
    const httplib::Result result = client.Post("/premiumsms/receiver", Message().compose(), "text/xml");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200) << result->body;

    // Banner, certificate, partner, then the request.
    const std::vector<std::string> early = simulator.waitForLines(4);
    ASSERT_EQ(early.size(), 4u);
    // The fingerprint is worked out anew from the files on disk, so the printed one is checked
    // against the certificate that is really in use and not against another printed value.
    EXPECT_NE(early[1].find(sha256Fingerprint(loadIdentity(folder_ / "Vantry" / "gateway-sim" / "cert.pem",
                                                           folder_ / "Vantry" / "gateway-sim" / "key.pem")
                                                  .certificate.get())),
              std::string::npos)
        << early[1];
    EXPECT_NE(early[3].find("POST /premiumsms/receiver 200 accepted"), std::string::npos) << early[3];

    const int status = simulator.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Read after stop(), so the farewell line is included and the search for the password covers
    // the whole output, from the banner to the end.
    const std::vector<std::string> lines = simulator.lines();
    EXPECT_EQ(lines.back(), "zentrix-gateway-sim: stopped");
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(partnerPassword), std::string::npos) << line;
    }
}

// The switches reach the gateway: a refusal by rate, a header obeyed, both named in the log.
TEST_F(IdentityTest, ExecutablePlaysTheScenariosItIsGiven) {
    TGatewaySimProcess simulator(
        GATEWAY_SIM_EXE,
        {"--refuse", "100%", "--report-delay-s", "60", "--fault", "report-other-id",
         "--fault=namespace-wrong", "--scenarios"},
        {{"XDG_DATA_HOME", folder_.string()}, {"ZENTRIX_SIM_PASSWORD", partnerPassword}});
    httplib::SSLClient client("127.0.0.1", simulator.port());
    // Verification is tested elsewhere; here it would only add the path of the certificate.
    client.enable_server_certificate_verification(false);
    const httplib::Result refused = client.Post("/premiumsms/receiver", Message().compose(), "text/xml");
    ASSERT_TRUE(refused) << httplib::to_string(refused.error());
    EXPECT_EQ(refused->status, 503) << refused->body;
    const httplib::Result dropped =
        client.Get("/premiumsms/sender?session=DROPPED", httplib::Headers{{"X-Sim-Scenario", "drop"}});
    EXPECT_FALSE(dropped);

    // Three start-up lines, a fourth one for the scenarios, then the two requests. Without any
    // switch there is no such line, and a request is then at index 3, as in the test above.
    const std::vector<std::string> lines = simulator.waitForLines(6);
    ASSERT_EQ(lines.size(), 6u);
    // The two faults were given in both spellings, with a space and with '=', and must appear
    // together, in one list.
    EXPECT_EQ(lines[3], "zentrix-gateway-sim: scenarios refuse 100%, report-delay 60 s, fault "
                        "report-other-id,namespace-wrong, X-Sim-Scenario obeyed");
    EXPECT_TRUE(lines[4].ends_with(" POST /premiumsms/receiver 503 rejected refused scenario=refuse"))
        << lines[4];
    EXPECT_TRUE(
        lines[5].ends_with(" GET /premiumsms/sender session=DROPPED - dropped: closed without an answer "
                           "scenario=drop"))
        << lines[5];
}

TEST_F(IdentityTest, ExecutableRefusesABusyPortAndBadOptions) {
    TGatewaySimProcess first(GATEWAY_SIM_EXE, {}, {{"XDG_DATA_HOME", folder_.string()}});
    // Runs the program through the shell and returns its exit code, or -1 if it did not end by
    // itself. Arguments are joined with spaces and not quoted, so they must hold no blanks or
    // shell characters. The output is thrown away, since just the code is compared.
    const auto exitCodeOf = [&](std::vector<std::string> arguments) {
        std::string command = std::string(GATEWAY_SIM_EXE);
        for (const std::string& argument : arguments) {
            command.append(" ").append(argument);
        }
        command.append(" >/dev/null 2>&1");
        const std::string withData = "XDG_DATA_HOME=" + folder_.string() + " " + command;
        const int status = std::system(withData.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // A second simulator on the same port must fail, not share it.
    EXPECT_THROW(TGatewaySimProcess(GATEWAY_SIM_EXE, {"--port", std::to_string(first.port())},
                                    {{"XDG_DATA_HOME", folder_.string()}}),
                 std::runtime_error);
    // 2 stands for a command line that cannot be right: a port above 65535, a certificate without
    // its key, an unknown option. Files that are named in the proper form but cannot be read give
    // 1.
    EXPECT_EQ(exitCodeOf({"--port", "70000"}), 2);
    EXPECT_EQ(exitCodeOf({"--cert", "/nonexistent.pem"}), 2);
    EXPECT_EQ(exitCodeOf({"--cert", "/nonexistent.pem", "--key", "/nonexistent.key", "--port", "0"}), 1);
    EXPECT_EQ(exitCodeOf({"--frobnicate"}), 2);
    EXPECT_EQ(exitCodeOf({"--help"}), 0);
    // For each switch a value just outside its range or not a number at all. "%" has no digits,
    // "--fault" lacks its value, and "--scenarios=yes" gives a value to a switch that takes none.
    // Being refused at once matters here: a program that started to serve would keep std::system
    // waiting.
    for (const std::vector<std::string>& scenario : {std::vector<std::string>{"--refuse", "1.5"},
                                                     {"--refuse", "abc"},
                                                     {"--refuse", "-0.1"},
                                                     {"--drop-connection", "101%"},
                                                     {"--drop-connection", "%"},
                                                     {"--delay-ms", "-1"},
                                                     {"--jitter-ms", "600001"},
                                                     {"--report-delay-s", "x"},
                                                     {"--fault", "slowly"},
                                                     {"--fault"},
                                                     {"--scenarios=yes"}}) {
        EXPECT_EQ(exitCodeOf(scenario), 2) << scenario.front() << " " << scenario.back();
    }
}

} // namespace

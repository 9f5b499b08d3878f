/*
 * Runs whole suites, written as YAML in the tests, through runSuite with its surroundings
 * replaced. A FakeGateway answers the requests and remembers them, a FakeClock lets hours pass
 * without waiting, and a RecordingObserver notes the events. The clock is shared: the gateway
 * moves it with each exchange and the run moves it by sleeping, so deadlines can be computed to
 * the millisecond. The tests then compare outcomes, verdicts, exit statuses and the requests sent.
 * The last test uses a real HTTP client and a loopback server instead of the fakes.
 */
#include "Library/unSuiteRunner.h"

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Library/unErrors.h"
#include "Library/unHTTPClient.h"
#include "Library/unMessage.h"
#include "LoopbackServer.h"
#include "ScopedOverride.h"
#include "TempDir.h"

namespace {

using std::chrono::milliseconds;

// The name goes into the pattern as it is and may match the end of a longer one, so callers pass
// names that are distinct in their text, such as from-id. An attribute that is absent and one that
// is empty both give an empty string.
std::string attributeOf(const std::string& text, const std::string& name) {
    std::smatch match;
    const std::regex pattern(name + "=\"([^\"]*)\"");
    return std::regex_search(text, match, pattern) ? match[1].str() : std::string();
}

// The key must be the first parameter, right after the question mark, and the value runs to the
// end of the URL, so it has to be the last one too. The 2 added to the key's length skips the
// question mark and the equals sign.
std::string queryOf(const std::string& url, const std::string& key) {
    const std::size_t at = url.find("?" + key + "=");
    return at == std::string::npos ? std::string() : url.substr(at + key.size() + 2);
}

// No certificate time is set, so the answer looks like one over plain HTTP; the certificate line
// in EveryKindFails relies on this. Any extra headers must end with a line break, as the default
// does.
TSuiteAnswer answer(int status, std::string body, std::string headers = "Content-Type: text/xml\r\n") {
    TSuiteAnswer out;
    out.answered = true;
    out.status = status;
    out.statusLine = "HTTP/1.1 " + std::to_string(status) + (status < 300 ? " OK" : " Refused");
    out.headerBlock = std::move(headers);
    out.body = std::move(body);
    out.milliseconds = 20;
    return out;
}

// A clock that moves only when the run sleeps or an exchange takes its time.
struct FakeClock {
    std::chrono::steady_clock::time_point at{};
    std::vector<milliseconds> sleeps;

    // The functions handed out hold a pointer to this object, so it must stay in place and outlive
    // the options that carry them.
    TSuiteClock clock() {
        TSuiteClock out;
        out.now = [this] {
            return at;
        };
        // Returns at once, and the time asked for has passed. The lengths are kept so that a test
        // can compare the waits one by one.
        out.sleep = [this](milliseconds length) {
            sleeps.push_back(length);
            at += length;
        };
        // A fixed moment makes message ids repeatable, so a test can compose the same message a
        // second time and compare the two.
        out.wallNow = [] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
        };
        // The middle of the range leaves a wait at its nominal length: the until test shows that 0
        // shortens it by a fifth and that a draw near 1 lengthens it by almost as much.
        out.random = [] {
            return 0.5;
        };
        return out;
    }
};

// The partner interface as the test needs it: a message's hash checked as the gateway checks
// it, its report handed out from the `reportAfter`-th download on, confirmed reports gone.
class FakeGateway final : public TSuiteTransport {
public:
    // The clock is kept by reference and must outlive the gateway. Of the profile's fields, the
    // first two are the partner name and the key that post() checks against, so a test that
    // changes the profile changes both sides at once.
    explicit FakeGateway(FakeClock& clock) : Clock(clock) {
        profile.name = "test";
        profile.fields = {"Partner_1", "s3cret", "777", "420777000111", true};
        profile.sendingUrl = "http://gw.test/send";
        profile.receivingUrl = "http://gw.test/receive";
        profile.confirmUrl = "http://gw.test/confirm";
        profile.headers = "X-Partner: 1";
    }

    TSuiteProfile profile;
    std::vector<TSuiteRequest> requests;
    // 1 means that the first download after acceptance already carries the report; a number such
    // as 1000 keeps it back for the length of a test.
    int reportAfter = 1;
    std::string failKind;    // no answer for this kind of step
    std::string recordsKind; // records not written for this kind of step
    bool throwRecords = false;

    // The request is noted and the clock moved by 20 ms before anything can go wrong, so attempts
    // without an answer count as requests and use up time like the others.
    TSuiteAnswer exchange(const TSuiteRequest& request) override {
        requests.push_back(request);
        Clock.at += milliseconds(20);
        // The default is an empty string, which is no step's kind, so nothing fails unless a test
        // names one.
        if (request.stepKind == failKind) {
            TSuiteAnswer none;
            none.errorCode = 12029;
            none.errorText = "12029 (ERROR_INTERNET_CANNOT_CONNECT)";
            return none;
        }
        // The gateway has dealt with the request before the records go wrong. A message is thus
        // accepted even though its step ends in an error, which is the situation the records tests
        // need.
        TSuiteAnswer out = answerTo(request);
        if (request.stepKind == recordsKind) {
            // There are two ways for a transport to report the same trouble, a flag in the answer
            // or an exception. The table uses the first and ALogThatCannotBeWrittenStopsTheRow the
            // second.
            if (throwRecords)
                throw EInOutError("Marendolog.txt: No space left on device", 28);
            out.recordsWritten = false;
            out.recordsError = "Marendolog.txt: No space left on device";
        }
        return out;
    }

private:
    TSuiteAnswer answerTo(const TSuiteRequest& request) {
        if (request.stepKind == "post-message")
            return post(request);
        if (request.stepKind == "download")
            return download(request);
        if (request.stepKind == "confirm")
            return confirm(request);
        return console(request);
    }

    TSuiteAnswer post(const TSuiteRequest& request) {
        const std::string partner = attributeOf(request.body, "from-client");
        const std::string id = attributeOf(request.body, "from-id");
        std::smatch auth;
        // Group 1 is the kind of authentication and group 2 its text. Without such an element both
        // compare as empty, so the message is treated as basic with an empty password and refused.
        std::regex_search(request.body, auth, std::regex("<m2m:auth type=\"(\\w+)\">([^<]*)<"));
        // Checked ahead of the password, so an unknown partner gets this reason even if the key is
        // right.
        if (partner != profile.fields.partnerName)
            return answer(403, "<receipt status=\"rejected\" reason=\"unknown-partner\"/>");
        // The hash is keyed with the partner's key over name and id joined by a colon, for example
        // Partner_1:1700000000ABCDE. As the id is part of it, the hash of one message does not fit
        // another.
        const std::string expected = auth[1] == "hash"
                                         ? hmac_sha2(profile.fields.partnerKey, partner + ":" + id)
                                         : profile.fields.partnerKey;
        if (auth[2] != expected)
            return answer(403, std::string("<receipt status=\"rejected\" reason=\"") +
                                   (auth[1] == "hash" ? "bad-hash" : "bad-password") + "\"/>");
        // Zero downloads so far. Sending the same id again starts its count afresh.
        Pending[id] = 0;
        return answer(200, "<receipt status=\"accepted\" message-id=\"" + id + "\"/>");
    }

    // Each download raises the count of all pending messages. With reportAfter at 3 the counts go
    // 1, 2, 3, and the report appears the third time and on later downloads too, until it is
    // confirmed.
    TSuiteAnswer download(const TSuiteRequest& request) {
        std::string reports;
        int count = 0;
        for (auto& [id, downloads] : Pending)
            if (++downloads >= reportAfter) {
                reports += "<report message-id=\"" + id + "\" status=\"delivered\"/>";
                // A session is entered only together with a report. Confirming one whose download
                // came back empty is therefore answered with 404, like a session that never
                // existed.
                Sessions[queryOf(request.url, "session")].insert(id);
                ++count;
            }
        return answer(200, "<reports count=\"" + std::to_string(count) + "\">" + reports + "</reports>");
    }

    // Removes the session's messages from Pending, so later downloads no longer report them, and
    // then forgets the session, so confirming it twice gives 404 the second time.
    TSuiteAnswer confirm(const TSuiteRequest& request) {
        const auto session = Sessions.find(queryOf(request.url, "session"));
        if (session == Sessions.end())
            return answer(404, "<confirmation status=\"unknown-session\" count=\"0\"/>");
        for (const std::string& id : session->second)
            Pending.erase(id);
        // Taken before the erase, which would leave the iterator pointing at nothing.
        const std::size_t count = session->second.size();
        Sessions.erase(session);
        return answer(200, "<confirmation status=\"confirmed\" count=\"" + std::to_string(count) + "\"/>");
    }

    // Request steps: /status/NNN answers NNN, /items makes an item, /items/N reads it back,
    // /slow takes a second, anything else echoes the request.
    static TSuiteAnswer console(const TSuiteRequest& request) {
        std::smatch match;
        if (std::regex_search(request.url, match, std::regex("/status/([0-9]{3})$")))
            return answer(std::stoi(match[1]), "<status/>");
        if (request.url.ends_with("/items"))
            return answer(201, "<item id=\"42\"/>", "Location: http://gw.test/items/42\r\n");
        if (request.url.ends_with("/items/42"))
            return answer(200, "<item id=\"42\" name=\"forty-two\"/>");
        // The second is merely stated in the answer; the fake clock still moves by 20 ms. That is
        // enough for a time expectation, which judges the stated time.
        if (request.url.ends_with("/slow")) {
            TSuiteAnswer slow = answer(200, "<slow/>");
            slow.milliseconds = 1000;
            return slow;
        }
        // The body goes in unescaped, so <a>b</a> becomes a child element that /echo/a can select.
        // The request's header lines are joined with a bar because one response header cannot hold
        // line breaks: the result reads X-Partner: 1 | X-Step: 1.
        TSuiteAnswer echo =
            answer(200, "<echo method=\"" + request.method + "\">" + request.body + "</echo>",
                   "Content-Type: text/xml\r\nX-Headers: " +
                       std::regex_replace(request.headers, std::regex("\r\n"), " | ") + "\r\n");
        // The echo is the one answer here with a certificate, and its 90 days satisfy the 30d
        // limit in EveryKindHolds.
        echo.certificateSecondsLeft = int64_t{90} * 86400;
        return echo;
    }

    FakeClock& Clock;
    std::map<std::string, int> Pending; // message id, downloads since it was accepted
    // Maps a session to the message ids handed out under it. The set keeps an id once even if the
    // session downloads twice, so the count in the confirmation stays right.
    std::map<std::string, std::set<std::string>> Sessions;
};

// Every event of a run, in order, as one short line each.
class RecordingObserver final : public TSuiteObserver {
public:
    std::vector<std::string> events;
    // Kept whole because in a dry run the gateway sees nothing, and this is where the composed
    // requests can be inspected.
    std::vector<TSuiteRequest> started;

    void suiteStarted(const TSuite& suite) override { events.push_back("suite " + suite.name); }
    void suiteEnded(const TSuiteResult& result) override { events.push_back("end suite " + result.name); }
    void rowStarted(const TSuite&, const TSuiteDataRow& row) override { events.push_back("row " + row.name); }
    void rowEnded(const TSuiteRowResult& row) override { events.push_back("end row " + row.name); }
    void stepStarted(const TSuiteStep& step, const std::string&) override {
        events.push_back("step " + step.name);
    }
    void stepEnded(const TSuiteStepResult& step, const std::string&) override {
        events.push_back("end step " + step.name);
    }
    void attemptStarted(const TSuiteRequest& request) override {
        started.push_back(request);
        events.push_back("attempt " + std::to_string(request.attempt));
    }
    void attemptEnded(const TSuiteRequest& request, const TSuiteAnswer&, const TSuiteAttempt&) override {
        events.push_back("end attempt " + std::to_string(request.attempt));
    }
};

// EXPECT and not ASSERT, since ASSERT needs a function that returns void; after a parse error the
// caller goes on with an empty suite and the errors are in the output. The file need not exist:
// its path is what failures quote, and the folder in it is where schemas and other files named by
// the suite are found.
TSuite suiteOf(const std::string& text, const std::string& file = "case.suite.yaml") {
    const TSuiteParse parse = parseSuiteText(text, file);
    std::string errors;
    for (const TSuiteError& error : parse.errors)
        errors += errorText(error) + "\n";
    EXPECT_TRUE(parse.ok()) << errors;
    return parse.suite.value_or(TSuite{});
}

// No default label, so a compiler can warn when an outcome is added. Skipped leaves the switch for
// the return at the end, which also gives the function a value on every path.
char outcomeLetter(TSuiteOutcome outcome) {
    switch (outcome) {
    case TSuiteOutcome::Held:
        return 'H';
    case TSuiteOutcome::Failed:
        return 'F';
    case TSuiteOutcome::Error:
        return 'E';
    case TSuiteOutcome::Skipped:
        break;
    }
    return 'S';
}

// Teardown steps come after the others in the same list: FSHH is a failed step, a skipped one and
// two teardown steps that held.
std::string outcomes(const TSuiteRowResult& row) {
    std::string letters;
    for (const TSuiteStepResult& step : row.steps)
        letters += outcomeLetter(step.outcome);
    return letters;
}

// The last three members have defaults, so a row names them only when the gateway should
// misbehave. They are positional: to set recordsKind, a row must also give reportAfter and
// failKind.
struct RunCase {
    const char* name;
    const char* steps; // the suite after its name
    TSuiteVerdict verdict;
    const char* outcomes; // of the row's steps: Held, Failed, Error, Skipped
    int reportAfter = 1;
    const char* failKind = "";
    const char* recordsKind = "";
};

// Some rows hinge on a detail. In NoStatusExpectedFailsOutside2xx the body check holds, and the
// step fails on the 415 alone. In ACheckThatCannotBeMadeIsAnError the capture takes the bracket
// out of the echoed [x, so the next XPath becomes /item[ and cannot be compiled; the step is an
// error, yet the verdict is Failed. In NoAnswerIsANetworkFailure the step after the error is
// skipped while the teardown still runs.
const RunCase RunCases[] = {
    {"TheRoadHolds", R"yaml(steps:
  - post-message: { auth: hash }
    expect: [ { status: 200 }, { xpath: /receipt/@status, equals: accepted } ]
  - download: {}
    until: { xpath: "//report[@message-id='${message_id}']" }
  - confirm: {}
    expect: [ { xpath: /confirmation/@count, equals: "1" } ]
  - download: {}
    expect: [ { xpath: "//report[@message-id='${message_id}']", absent: true } ]
)yaml",
     TSuiteVerdict::Held, "HHHH"},
    {"RefusalsAsExpected", R"yaml(steps:
  - post-message: { password: wrong }
    expect: [ { status: 403 }, { xpath: /receipt/@reason, equals: bad-hash } ]
  - post-message: { auth: basic, password: wrong }
    expect: [ { status: 4xx }, { xpath: /receipt/@reason, equals: bad-password } ]
  - post-message: { partner: Nobody }
    expect: [ { status: 403 }, { xpath: /receipt/@reason, equals: unknown-partner } ]
  - confirm: { session: NEVERDOWNLOADED }
    expect: [ { status: 404 }, { xpath: /confirmation/@status, equals: unknown-session } ]
)yaml",
     TSuiteVerdict::Held, "HHHH"},
    {"StatusFails", "steps:\n  - post-message:\n    expect: [ { status: 403 } ]\n  - download:\n",
     TSuiteVerdict::Failed, "FS"},
    {"NoStatusExpectedFailsOutside2xx",
     "steps:\n  - request: { url: \"http://gw.test/status/415\" }\n    expect: [ { body: { contains: status "
     "} } ]\n",
     TSuiteVerdict::Failed, "F"},
    {"AnExpectedStatusOutside2xxHolds",
     "steps:\n  - request: { url: \"http://gw.test/status/415\" }\n    expect: [ { status: 4xx } ]\n",
     TSuiteVerdict::Held, "H"},
    {"UntilReachesItsReport", R"yaml(steps:
  - post-message:
  - download:
    until: { every: 2s, within: 60s, xpath: "//report[@message-id='${message_id}']" }
)yaml",
     TSuiteVerdict::Held, "HH", 3},
    {"UntilMissesItsDeadline", R"yaml(steps:
  - post-message:
  - download:
    until: { every: 2s, within: 10s, xpath: "//report[@message-id='${message_id}']" }
  - confirm:
)yaml",
     TSuiteVerdict::UntilExpired, "HFS", 1000},
    {"CapturesAcrossSteps", R"yaml(steps:
  - request: { method: POST, url: "http://gw.test/items", body: "<new/>" }
    expect: [ { status: 201 } ]
    capture: { where: { header: Location }, id: { xpath: /item/@id }, code: { status: true } }
  - request: { url: "${where}" }
    expect: [ { xpath: "/item[@id='${id}']/@name", equals: forty-two } ]
  - request: { url: "http://gw.test/status/${code}" }
    expect: [ { status: "${code}" } ]
)yaml",
     TSuiteVerdict::Held, "HHH"},
    {"TeardownAfterAFailure", R"yaml(steps:
  - post-message:
    expect: [ { xpath: /receipt/@status, equals: queued } ]
  - download:
teardown:
  - request: { url: "http://gw.test/cleanup" }
  - download:
)yaml",
     TSuiteVerdict::Failed, "FSHH"},
    {"NoAnswerIsANetworkFailure",
     "steps:\n  - post-message:\n  - download:\nteardown:\n  - request: { url: x }\n", TSuiteVerdict::Network,
     "ESH", 1, "post-message"},
    {"RecordsNotWritten", "steps:\n  - post-message:\n  - download:\n", TSuiteVerdict::Records, "HE", 1, "",
     "download"},
    {"ACheckThatCannotBeMadeIsAnError", R"yaml(steps:
  - request: { url: "http://gw.test/echo", body: "[x" }
    capture: { bad: { regex: "\\[" } }
  - request: { url: "http://gw.test/items/42" }
    expect: [ { xpath: "/item${bad}" } ]
)yaml",
     TSuiteVerdict::Failed, "HE"},
    {"EveryKindHolds", R"yaml(steps:
  - request: { method: PUT, url: "http://gw.test/echo", headers: ["X-Step: 1"], body: "<a>b</a>" }
    expect:
      - status: 200
      - header: X-Headers
        equals: "X-Partner: 1 | X-Step: 1"
      - xpath: /echo/a
        equals: b
      - schema: echo.xsd
      - body: { equals-file: echo.xml }
      - time: "< 500ms"
      - certificate: { expires-in: "> 30d" }
)yaml",
     TSuiteVerdict::Held, "H"},
    {"EveryKindFails", R"yaml(steps:
  - request: { url: "http://gw.test/slow" }
    expect:
      - header: X-Headers
      - xpath: /echo
      - schema: echo.xsd
      - body: { equals-file: echo.xml }
      - time: "< 500ms"
      - certificate: { expires-in: "> 30d" }
)yaml",
     TSuiteVerdict::Failed, "F"},
};

class SuiteRuns : public testing::TestWithParam<RunCase> {};

// The folder gets the two files that the EveryKind rows name. Rows that name no file ignore them,
// and all rows go through the same setup.
TEST_P(SuiteRuns, GiveTheirVerdict) {
    const RunCase& row = GetParam();
    const TempDir folder;
    // Must equal, byte for byte, what the gateway's echo makes of the PUT in EveryKindHolds; a
    // change to the echo's form has to be repeated here.
    std::ofstream(folder.file("echo.xml"), std::ios::binary) << "<echo method=\"PUT\"><a>b</a></echo>";
    std::ofstream(folder.file("echo.xsd"))
        << "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:element "
           "name=\"echo\"><xs:complexType>"
           "<xs:sequence><xs:any processContents=\"skip\"/></xs:sequence><xs:attribute name=\"method\"/>"
           "</xs:complexType></xs:element></xs:schema>";
    const TSuite suite = suiteOf(std::string("suite: ") + row.name + "\n" + row.steps,
                                 folder.file("case.suite.yaml").string());
    FakeClock clock;
    FakeGateway gateway(clock);
    gateway.reportAfter = row.reportAfter;
    gateway.failKind = row.failKind;
    gateway.recordsKind = row.recordsKind;
    RecordingObserver observer;
    TSuiteOptions options;
    options.clock = clock.clock();
    const TSuiteResult result = runSuite(suite, gateway.profile, gateway, observer, options);
    ASSERT_EQ(result.rows.size(), 1U);
    EXPECT_EQ(outcomes(result.rows[0]), row.outcomes);
    EXPECT_EQ(result.verdict, row.verdict);
    // Whatever the row, a step that did not hold must give a reason, and its failures must point
    // into the suite's own file.
    for (const TSuiteStepResult& step : result.rows[0].steps)
        if (step.outcome == TSuiteOutcome::Failed || step.outcome == TSuiteOutcome::Error) {
            EXPECT_FALSE(step.reason.empty()) << step.name;
            for (const TSuiteFailure& failure : step.failures)
                EXPECT_EQ(failure.at.file, suite.file) << failure.what;
        }
}

INSTANTIATE_TEST_SUITE_P(Table, SuiteRuns, testing::ValuesIn(RunCases),
                         [](const testing::TestParamInfo<RunCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(SuiteRun, EveryFailureOfAStepIsNamedWithItsLine) {
    const TempDir folder;
    std::ofstream(folder.file("echo.xml")) << "<other/>";
    const TSuite suite = suiteOf(R"yaml(suite: s
steps:
  - request: { url: "http://gw.test/echo" }
    expect:
      - status: 201
      - xpath: /echo/@method
        equals: POST
      - body: { equals-file: echo.xml }
)yaml",
                                 folder.file("s.suite.yaml").string());
    FakeClock clock;
    FakeGateway gateway(clock);
    RecordingObserver observer;
    const TSuiteResult result = runSuite(suite, gateway.profile, gateway, observer, {.clock = clock.clock()});
    const TSuiteStepResult& step = result.rows.at(0).steps.at(0);
    ASSERT_EQ(step.failures.size(), 3U);
    EXPECT_EQ(step.failures[0].at.line, 5);
    EXPECT_EQ(step.failures[0].expected, "201");
    EXPECT_EQ(step.failures[0].actual, "HTTP/1.1 200 OK");
    EXPECT_EQ(step.failures[1].at.line, 6);
    EXPECT_EQ(step.failures[1].expression, "/echo/@method");
    // The suite names no method, so the echo shows GET, the default.
    EXPECT_EQ(step.failures[1].nodes, (std::vector<std::string>{"GET"}));
    EXPECT_EQ(step.failures[2].at.line, 8);
    EXPECT_EQ(step.reason, "3 expectations did not hold");
}

TEST(SuiteRun, ComposesAndAddressesAsTheRoadDoes) {
    // The letters in ids and sessions come from the seeded generator. The first message draws
    // first, so seeding again with the same number later gives the same letters for comparison.
    const ScopedRandSeed seed(4242);
    // The two altered messages are refused with 403 and therefore expect it; otherwise the step
    // would fail and the rest would be skipped. The last confirm names an unknown session and
    // fails, which does no harm to the count of six since nothing follows it.
    const TSuite suite = suiteOf(R"yaml(suite: s
steps:
  - post-message:
  - post-message: { auth: basic, msisdn: "420999", suffix: "12", partner: Other }
    expect: [ { status: 403 } ]
  - post-message: { auth: basic, password: wrong }
    expect: [ { status: 403 } ]
  - download:
  - confirm:
  - confirm: { session: "${session}X" }
)yaml");
    FakeClock clock;
    FakeGateway gateway(clock);
    RecordingObserver observer;
    (void)runSuite(suite, gateway.profile, gateway, observer, {.clock = clock.clock()});
    ASSERT_EQ(gateway.requests.size(), 6U);

    // The first message as composeMessage makes it from the same moment and the same letters.
    const ScopedRandSeed again(4242);
    const TComposedMessage expected = composeMessage(
        gateway.profile.fields, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
        randomStringL);
    const TSuiteRequest& post = gateway.requests[0];
    EXPECT_EQ(post.body, expected.message);
    EXPECT_EQ(post.messageId, expected.id);
    EXPECT_EQ(post.logTitle, "RECEIVER");
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.url, "http://gw.test/send");
    EXPECT_EQ(post.headers, "X-Partner: 1");
    EXPECT_EQ(post.suite, "s");
    EXPECT_EQ(post.step, "post-message");

    // The overrides replace single fields while the rest comes from the profile: the partner is
    // Other, but the password is still the profile's key.
    const TSuiteRequest& overridden = gateway.requests[1];
    EXPECT_EQ(attributeOf(overridden.body, "msisdn"), "420999");
    EXPECT_EQ(attributeOf(overridden.body, "suffix"), "12");
    EXPECT_EQ(attributeOf(overridden.body, "from-client"), "Other");
    EXPECT_NE(overridden.body.find("<m2m:auth type=\"basic\">s3cret</m2m:auth>"), std::string::npos);

    // The password override puts a made-up text starting with wrong- in place of the key, and the
    // key must not appear anywhere in the message.
    const TSuiteRequest& wrong = gateway.requests[2];
    EXPECT_NE(wrong.body.find("<m2m:auth type=\"basic\">wrong-"), std::string::npos);
    EXPECT_EQ(wrong.body.find("s3cret"), std::string::npos);

    const TSuiteRequest& download = gateway.requests[3];
    EXPECT_EQ(download.logTitle, "SENDER");
    EXPECT_EQ(download.method, "GET");
    // The session is made by the run, ten capital letters, and the later confirm steps take it
    // over without being told to.
    EXPECT_TRUE(std::regex_match(download.sessionId, std::regex("[A-Z]{10}"))) << download.sessionId;
    EXPECT_EQ(download.url, "http://gw.test/receive?session=" + download.sessionId);
    EXPECT_EQ(download.body, "");

    const TSuiteRequest& confirm = gateway.requests[4];
    EXPECT_EQ(confirm.logTitle, "CONFIRM");
    EXPECT_EQ(confirm.url, "http://gw.test/confirm?session=" + download.sessionId);
    EXPECT_EQ(confirm.sessionId, download.sessionId);
    // The session of the download is also a variable, so the suite can build on it; here an X is
    // appended.
    EXPECT_EQ(gateway.requests[5].url, "http://gw.test/confirm?session=" + download.sessionId + "X");
}

TEST(SuiteRun, UntilWaitsLongerEachTimeAndStopsAtItsWithin) {
    const TSuite suite = suiteOf(R"yaml(suite: s
steps:
  - post-message:
  - download:
    until: { every: 2s, within: 20s, xpath: "//report[@message-id='${message_id}']" }
  - confirm:
)yaml");
    FakeClock clock;
    FakeGateway gateway(clock);
    gateway.reportAfter = 1000;
    RecordingObserver observer;
    TSuiteOptions options;
    options.clock = clock.clock();
    double draw = 0;
    // Returns the old value and stores the other one, so the draws alternate 0, 0.999, 0 and so
    // on, from one end of the range to the other.
    options.clock.random = [&draw] {
        return std::exchange(draw, draw == 0 ? 0.999 : 0);
    };
    const TSuiteResult result = runSuite(suite, gateway.profile, gateway, observer, options);
    const TSuiteStepResult& download = result.rows.at(0).steps.at(1);
    EXPECT_EQ(download.verdict, TSuiteVerdict::UntilExpired);
    EXPECT_EQ(result.verdict, TSuiteVerdict::UntilExpired);
    EXPECT_EQ(exitStatusOf(result.verdict), 5);
    // 2 s growing by half each time up to 8 s, within 20% either way, the last cut at the deadline.
    const std::vector<milliseconds> expected = {milliseconds(1600), milliseconds(3599), milliseconds(3600),
                                                milliseconds(8097), milliseconds(3004)};
    EXPECT_EQ(clock.sleeps, expected);
    milliseconds slept{0};
    for (const milliseconds sleep : clock.sleeps)
        slept += sleep;
    EXPECT_LE(slept, milliseconds(20000));
    // One attempt at the start and one after each of the five waits; the last begins exactly at
    // the deadline.
    ASSERT_EQ(download.attempts.size(), 6U);
    std::set<std::string> sessions;
    for (const TSuiteAttempt& attempt : download.attempts) {
        EXPECT_FALSE(attempt.held);
        ASSERT_EQ(attempt.failures.size(), 1U);
        // The until line of the suite, as the condition that did not hold is written there.
        EXPECT_EQ(attempt.failures[0].at.line, 5);
        sessions.insert(attempt.url);
    }
    EXPECT_EQ(sessions.size(), 6U) << "every attempt downloads under a new session";
    EXPECT_EQ(download.attempts.back().number, 6);
    EXPECT_NE(download.reason.find("within (20s) after 6 attempts"), std::string::npos) << download.reason;
    EXPECT_EQ(result.rows[0].steps[2].outcome, TSuiteOutcome::Skipped);
}

TEST(SuiteRun, ConfirmTakesTheSessionOfTheAttemptThatHeld) {
    const TSuite suite = suiteOf(R"yaml(suite: s
steps:
  - post-message:
  - download:
    until: { every: 1s, xpath: "//report[@message-id='${message_id}']" }
  - confirm:
    expect: [ { xpath: /confirmation/@count, equals: "1" } ]
)yaml");
    FakeClock clock;
    FakeGateway gateway(clock);
    gateway.reportAfter = 3;
    RecordingObserver observer;
    const TSuiteResult result = runSuite(suite, gateway.profile, gateway, observer, {.clock = clock.clock()});
    EXPECT_EQ(result.verdict, TSuiteVerdict::Held);
    // One message, three downloads and one confirm. The first two downloads brought no report, so
    // the gateway knows only the session of the third, at index 3; confirming either of the others
    // would get 404.
    ASSERT_EQ(gateway.requests.size(), 5U);
    EXPECT_EQ(gateway.requests[4].sessionId, gateway.requests[3].sessionId);
    EXPECT_EQ(result.rows[0].steps[1].captured.at("session"), gateway.requests[3].sessionId);
    EXPECT_EQ(result.rows[0].steps[1].attempts.size(), 3U);
}

TEST(SuiteRun, OneRunPerRowWithItsValues) {
    // The variable greeting itself contains variables, which are filled in for each row. A column
    // beats a variable of the same name, so the second row sends suffix 800 while the first falls
    // back to 700.
    const TSuite suite = suiteOf(R"yaml(suite: rows
vars: { suffix: "700", greeting: "row ${row} of ${suite}" }
data:
  - { name: first, msisdn: "420111" }
  - { msisdn: "420222", suffix: "800" }
steps:
  - post-message: { msisdn: "${msisdn}", suffix: "${suffix}" }
  - request: { url: "http://gw.test/echo", body: "${greeting}" }
    expect: [ { xpath: /echo, equals: "row ${row} of rows" } ]
)yaml");
    FakeClock clock;
    FakeGateway gateway(clock);
    RecordingObserver observer;
    const TSuiteResult result = runSuite(suite, gateway.profile, gateway, observer, {.clock = clock.clock()});
    EXPECT_EQ(result.verdict, TSuiteVerdict::Held);
    ASSERT_EQ(result.rows.size(), 2U);
    EXPECT_EQ(result.rows[0].name, "first");
    // A row without a name is called by its position, counted from 1.
    EXPECT_EQ(result.rows[1].name, "row 2");
    ASSERT_EQ(gateway.requests.size(), 4U);
    EXPECT_EQ(attributeOf(gateway.requests[0].body, "msisdn"), "420111");
    EXPECT_EQ(attributeOf(gateway.requests[0].body, "suffix"), "700");
    EXPECT_EQ(attributeOf(gateway.requests[2].body, "msisdn"), "420222");
    EXPECT_EQ(attributeOf(gateway.requests[2].body, "suffix"), "800"); // the column over the var
    EXPECT_EQ(gateway.requests[2].row, "row 2");
    // The row's name is itself row 2, so the text says row twice.
    EXPECT_EQ(gateway.requests[3].body, "row row 2 of rows");
    const std::vector<std::string> events = {"suite rows",       "row first",     "step post-message",
                                             "attempt 1",        "end attempt 1", "end step post-message",
                                             "step request",     "attempt 1",     "end attempt 1",
                                             "end step request", "end row first", "row row 2"};
    // Twelve events cover the whole first row and the start of the second, which shows that one
    // row ends before the next begins.
    EXPECT_EQ(std::vector<std::string>(observer.events.begin(), observer.events.begin() + 12), events);
    EXPECT_EQ(observer.events.back(), "end suite rows");
}

TEST(SuiteRun, RowsCanBeChosenForAShard) {
    const TSuite suite = suiteOf("suite: s\ndata: [ {n: a}, {n: b}, {n: c} ]\nsteps:\n  - post-message:\n");
    FakeClock clock;
    FakeGateway gateway(clock);
    RecordingObserver observer;
    TSuiteOptions options;
    options.clock = clock.clock();
    // The function gets the position counted from 0, so this drops the second row. The last row is
    // still called row 3 below: names follow the place in the data, not the place among the chosen
    // rows, and agree between shards.
    options.rowSelected = [](std::size_t row) {
        return row != 1;
    };
    const TSuiteResult result = runSuite(suite, gateway.profile, gateway, observer, options);
    ASSERT_EQ(result.rows.size(), 2U);
    EXPECT_EQ(result.rows[1].name, "row 3");
}

TEST(SuiteRun, BailSkipsTheRowsAfterAFailure) {
    const TSuite suite = suiteOf(R"yaml(suite: s
data: [ { code: "500" }, { code: "200" } ]
steps:
  - request: { url: "http://gw.test/status/${code}" }
teardown:
  - request: { url: "http://gw.test/cleanup" }
)yaml");
    FakeClock clock;
    FakeGateway gateway(clock);
    RecordingObserver observer;
    TSuiteOptions options;
    options.clock = clock.clock();
    options.bail = true;
    const TSuiteResult result = runSuite(suite, gateway.profile, gateway, observer, options);
    ASSERT_EQ(result.rows.size(), 2U);
    // Bail does not cut short the row that failed, so its teardown still runs. The second row is
    // reported with both steps skipped, teardown included, which leaves two requests in all.
    EXPECT_EQ(outcomes(result.rows[0]), "FH");
    EXPECT_EQ(outcomes(result.rows[1]), "SS");
    EXPECT_EQ(gateway.requests.size(), 2U);
    EXPECT_EQ(result.verdict, TSuiteVerdict::Failed);
}

TEST(SuiteRun, NothingIsSentWhenTheRunIsRefused) {
    const TempDir folder;
    // The file's rows take the place of the suite's own data. Its one column is phone, so msisdn
    // loses its value, and the run must be refused before the first request.
    std::ofstream(folder.file("rows.csv")) << "phone\n420111\n";
    const TSuite suite = suiteOf("suite: s\ndata: [ { msisdn: \"1\" } ]\nsteps:\n"
                                 "  - post-message: { msisdn: \"${msisdn}\" }\n");
    FakeClock clock;
    FakeGateway gateway(clock);
    RecordingObserver observer;

    TSuiteOptions withData;
    withData.dataFile = folder.file("rows.csv").string();
    const TSuiteResult undefined = runSuite(suite, gateway.profile, gateway, observer, withData);
    EXPECT_EQ(undefined.verdict, TSuiteVerdict::Invalid);
    EXPECT_EQ(exitStatusOf(undefined.verdict), 2);
    ASSERT_EQ(undefined.errors.size(), 1U);
    EXPECT_NE(undefined.errors[0].message.find("${msisdn} is not defined"), std::string::npos);

    // A copy, so that gateway.profile stays as it was. The first run with it passes no options and
    // is refused; the last one, with production set in the options, sends its single message.
    TSuiteProfile production = gateway.profile;
    production.production = true;
    const TSuiteResult refused = runSuite(suite, production, gateway, observer);
    EXPECT_EQ(refused.verdict, TSuiteVerdict::Invalid);
    ASSERT_EQ(refused.errors.size(), 1U);
    EXPECT_NE(refused.errors[0].message.find("production"), std::string::npos);
    EXPECT_TRUE(gateway.requests.empty());
    EXPECT_TRUE(observer.started.empty());

    const TSuiteResult allowed =
        runSuite(suite, production, gateway, observer, {.production = true, .clock = clock.clock()});
    EXPECT_EQ(allowed.verdict, TSuiteVerdict::Held);
    EXPECT_EQ(gateway.requests.size(), 1U);
}

TEST(SuiteRun, ADryRunShowsEveryRequestAndSendsNothing) {
    const TSuite suite = suiteOf(R"yaml(suite: s
steps:
  - post-message:
  - download:
    until: { xpath: "//report" }
    capture: { report: { xpath: "string(//report/@message-id)" } }
  - wait: 1h
  - request: { url: "http://gw.test/x?id=${message_id}&r=${report}" }
  - confirm:
)yaml");
    FakeClock clock;
    FakeGateway gateway(clock);
    RecordingObserver observer;
    TSuiteOptions options;
    options.clock = clock.clock();
    options.dryRun = true;
    const TSuiteResult result = runSuite(suite, gateway.profile, gateway, observer, options);
    EXPECT_TRUE(gateway.requests.empty());
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(result.verdict, TSuiteVerdict::Held);
    // Skipped steps leave the verdict at Held, so a dry run counts as a success. The wait is among
    // the five steps but makes no request, which is why four were started, and its hour leaves no
    // trace in the clock's sleeps.
    EXPECT_EQ(outcomes(result.rows.at(0)), "SSSSS");
    ASSERT_EQ(observer.started.size(), 4U);
    EXPECT_EQ(observer.started[0].logTitle, "RECEIVER");
    EXPECT_EQ(observer.started[2].url,
              "http://gw.test/x?id=" + observer.started[0].messageId + "&r=${report}");
    EXPECT_EQ(observer.started[3].sessionId, observer.started[1].sessionId);
}

TEST(SuiteRun, ASuiteWithoutTheTagIsSkipped) {
    const TSuite suite = suiteOf("suite: s\ntags: [smoke]\nsteps:\n  - post-message:\n");
    FakeClock clock;
    FakeGateway gateway(clock);
    RecordingObserver observer;
    const TSuiteResult result = runSuite(suite, gateway.profile, gateway, observer, {.tags = {"nightly"}});
    // The suite carries smoke and the run asks for nightly. Being left out is no failure: the
    // verdict remains Held, and no rows are listed.
    EXPECT_EQ(result.outcome, TSuiteOutcome::Skipped);
    EXPECT_EQ(result.verdict, TSuiteVerdict::Held);
    EXPECT_TRUE(result.rows.empty());
    EXPECT_TRUE(gateway.requests.empty());
}

TEST(SuiteRun, ALogThatCannotBeWrittenStopsTheRow) {
    const TSuite suite =
        suiteOf("suite: s\nsteps:\n  - post-message:\n  - download:\nteardown:\n  - download:\n");
    FakeClock clock;
    FakeGateway gateway(clock);
    // Applies to the message alone, so the download in the teardown can hold. The exception must
    // not leave runSuite: the step becomes an error with its text as the reason, the next step is
    // skipped and the teardown runs.
    gateway.recordsKind = "post-message";
    gateway.throwRecords = true;
    RecordingObserver observer;
    const TSuiteResult result = runSuite(suite, gateway.profile, gateway, observer, {.clock = clock.clock()});
    EXPECT_EQ(outcomes(result.rows.at(0)), "ESH");
    EXPECT_EQ(result.verdict, TSuiteVerdict::Records);
    EXPECT_EQ(exitStatusOf(result.verdict), 4);
    EXPECT_NE(result.rows[0].steps[0].reason.find("No space left on device"), std::string::npos);
}

TEST(SuiteVerdicts, TheWorseDecides) {
    using V = TSuiteVerdict;
    EXPECT_EQ(exitStatusOf(V::Held), 0);
    EXPECT_EQ(exitStatusOf(V::Failed), 1);
    EXPECT_EQ(exitStatusOf(V::Invalid), 2);
    EXPECT_EQ(exitStatusOf(V::Network), 3);
    EXPECT_EQ(exitStatusOf(V::Records), 4);
    EXPECT_EQ(exitStatusOf(V::UntilExpired), 5);
    // From mild to bad. This is not the order of the exit statuses: UntilExpired exits with 5 but
    // gives way to Network with 3, so verdicts must not be compared by their status. The loops try
    // all 36 pairs in both orders, including a verdict with itself.
    const V order[] = {V::Held, V::Failed, V::UntilExpired, V::Network, V::Records, V::Invalid};
    for (std::size_t i = 0; i < std::size(order); ++i)
        for (std::size_t j = 0; j < std::size(order); ++j) {
            EXPECT_EQ(worseVerdict(order[i], order[j]), order[std::max(i, j)]) << i << " " << j;
        }
}

// A transport of the test's own over the tester's HTTP client, against a real loopback server.
class HttpTransport final : public TSuiteTransport {
public:
    TSuiteAnswer exchange(const TSuiteRequest& request) override {
        TvtHTTPClient client;
        client.popforcert = false;
        client.contentType = "text/xml";
        client.headers.setText(request.headers);
        const auto start = std::chrono::steady_clock::now();
        // Anything that is not a POST goes out as a GET, which covers the steps used in the suite
        // below.
        const std::string body = request.method == "POST" ? client.postData(request.url, request.body)
                                                          : client.getData(request.url);
        TSuiteAnswer answer;
        answer.milliseconds =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
        // Having response headers is what counts as an answer, so a 404 is one, while a failed
        // connection is not and leaves through the error fields.
        answer.answered = client.AResponseHeaders.count() > 0;
        if (!answer.answered) {
            answer.errorCode = client.errorcode;
            answer.errorText = client.errormessage;
            return answer;
        }
        answer.statusLine = client.AResponseHeaders[0];
        // Reads the number after the first blank: HTTP/1.1 404 Not Found gives 404, as atoi stops
        // at the next character that is no digit.
        answer.status = std::atoi(answer.statusLine.c_str() + answer.statusLine.find(' ') + 1);
        // Starts at 1 because entry 0 is the status line. The line breaks are put back so that the
        // block has the form the header checks split.
        for (int32_t i = 1; i < client.AResponseHeaders.count(); ++i)
            answer.headerBlock += client.AResponseHeaders[i] + "\r\n";
        answer.body = body;
        return answer;
    }
};

TEST(SuiteRun, AgainstARealServer) {
    LoopbackServer server;
    std::vector<std::string> sessions;
    server.routes().Post("/send", [](const httplib::Request& request, httplib::Response& response) {
        const std::string id = attributeOf(request.body, "from-id");
        response.set_content("<m2m:response xmlns:m2m=\"" + std::string(M2mNamespace) +
                                 "\" status=\"ok\" message-id=\"" + id + "\"/>",
                             "text/xml");
    });
    server.routes().Get(
        "/receive", [&sessions](const httplib::Request& request, httplib::Response& response) {
            // Filled on the server's side and read by the test after the server has stopped.
            sessions.push_back(request.get_param_value("session"));
            response.set_content(
                "<r:reports xmlns:r=\"urn:zentrix:reports\"><r:report message-id=\"any\"/></r:reports>",
                "text/xml");
        });
    server.routes().Get("/confirm", [](const httplib::Request& request, httplib::Response& response) {
        // A session made by the run has ten letters and gets 200; SHORT has five and gets 404,
        // which the last step expects.
        response.status = request.get_param_value("session").size() == 10 ? 200 : 404;
        response.set_header("X-Confirmed", request.get_param_value("session"));
        response.set_content("<confirmed/>", "text/xml");
    });
    server.start();
    // The suite declares rep itself but uses m2m without declaring it, so that prefix must be
    // bound for every suite. The server writes the reports with r, which again shows that the URI
    // decides and not the prefix.
    const TSuite suite = suiteOf(R"yaml(suite: loopback
namespaces: { rep: "urn:zentrix:reports" }
steps:
  - post-message:
    expect:
      - status: 200
      - xpath: "/m2m:response[@message-id='${message_id}']/@status"
        equals: ok
  - download:
    expect: [ { xpath: //rep:report, count: 1 } ]
  - confirm:
    expect: [ { header: X-Confirmed, equals: "${session}" }, { time: "< 5s" } ]
  - confirm: { session: SHORT }
    expect: [ { status: 404 } ]
)yaml");
    TSuiteProfile profile;
    profile.fields = {"Partner_1", "key", "777", "420777000111", true};
    profile.sendingUrl = server.url("/send");
    profile.receivingUrl = server.url("/receive");
    profile.confirmUrl = server.url("/confirm");
    HttpTransport transport;
    RecordingObserver observer;
    // No options are passed, so unlike the tests above this run goes without the fake clock.
    const TSuiteResult result = runSuite(suite, profile, transport, observer);
    server.stop();
    ASSERT_EQ(result.rows.size(), 1U);
    EXPECT_EQ(outcomes(result.rows[0]), "HHHH");
    EXPECT_EQ(result.verdict, TSuiteVerdict::Held);
    ASSERT_EQ(sessions.size(), 1U);
    // The confirm step must have used the very session that the server saw in the download.
    EXPECT_EQ(result.rows[0].steps[2].sessionId, sessions[0]);
}

} // namespace

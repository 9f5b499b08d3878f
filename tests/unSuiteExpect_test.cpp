/*
 * Judges single expectations and captures against answers built in memory, without running a
 * suite. A test makes an answer and a schema cache, hands both to a TAnswerChecks together with
 * the namespace prefixes and the folder for file names, and passes it one expectation or capture
 * at a time. The result keeps three outcomes apart: held, failed because the answer is not as
 * expected, and broken because the check could not be made at all. The SuiteValues tests call the
 * parsers for durations, comparisons, status patterns and header lines directly.
 */
#include "Library/unSuiteExpect.h"

#include <atomic>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "LoopbackServer.h"
#include "TempDir.h"

namespace {

// Binary mode keeps the line ends as they stand in the text, which the byte offsets in
// BodyEqualsAFile depend on. The stream closes on return, so the file is complete when a check
// reads it.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The gateway's reports under a default namespace, with a prefix the suite does not use.
const std::string Reports =
    "<?xml version=\"1.0\"?>\n"
    "<reports xmlns=\"urn:zentrix:reports\" xmlns:x=\"urn:zentrix:extra\" count=\"2\">\n"
    "  <report id=\"r1\" message-id=\"1700000000ABCDE\" status=\"delivered\"/>\n"
    "  <report id=\"r2\" message-id=\"1700000000FGHIJ\" status=\"failed\"><x:why>no credit</x:why>"
    "</report>\n"
    "</reports>\n";

// Prefixes are matched through their URI, not their spelling: r reaches the elements that Reports
// puts in its default namespace, and e reaches the element that Reports writes as x:why. An XPath
// name without a prefix means no namespace, so //report finds nothing in Reports.
const TXmlNamespaces Namespaces = {{"r", "urn:zentrix:reports"}, {"e", "urn:zentrix:extra"}};

// The numbers lie between the limits used in ExpectCases: 120 ms between 100ms and 500ms, and 40
// days, or 3456000 seconds, between 30d and 60d. Moving one past a limit flips a row of the table.
// Set-Cookie comes twice in two spellings, so a match on ^b= holds only when the second line is
// looked at too.
TSuiteAnswer answerWith(std::string body) {
    TSuiteAnswer answer;
    answer.answered = true;
    answer.status = 200;
    answer.statusLine = "HTTP/1.1 200 OK";
    answer.headerBlock =
        "Content-Type: text/xml; charset=utf-8\r\nX-Count: 2\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\n";
    answer.body = std::move(body);
    answer.milliseconds = 120;
    answer.certificateSecondsLeft = int64_t{40} * 86400;
    return answer;
}

// The position is the same for all expectations made here; the table test wants it back as
// road.suite.yaml:12:9, which is file, line and column.
TExpectation expectation(TExpectationKind kind, TExpectationOperator op, std::string subject,
                         std::string value) {
    TExpectation out;
    out.kind = kind;
    out.op = op;
    out.subject = std::move(subject);
    out.value = std::move(value);
    out.at = {"road.suite.yaml", 12, 9};
    return out;
}

// The member holds is the wanted value of held. The table test also demands that no row is broken,
// so a check that cannot be made belongs in ChecksThatCannotBeMadeAreBrokenNotFailed instead.
struct ExpectCase {
    const char* name;
    TExpectation expectation;
    bool holds;
};

using K = TExpectationKind;
using O = TExpectationOperator;

// A node set passes as soon as one node does: //r:report/@status gives delivered and failed, so
// equals failed holds and equals queued does not. The text of /r:reports includes that of its
// descendants, hence the match on credit. An expression may also yield a number or a boolean:
// count(//r:report) + 1 is 3, and exists on a comparison takes its truth value. A time without an
// operator is an upper limit, so 1s holds for 120 ms.
const ExpectCase ExpectCases[] = {
    {"StatusExact", expectation(K::Status, O::Equals, "", "200"), true},
    {"StatusClass", expectation(K::Status, O::Equals, "", "2xx"), true},
    {"StatusOther", expectation(K::Status, O::Equals, "", "403"), false},
    {"StatusOtherClass", expectation(K::Status, O::Equals, "", "4xx"), false},
    {"HeaderThere", expectation(K::Header, O::Exists, "content-type", ""), true},
    {"HeaderMissing", expectation(K::Header, O::Exists, "Location", ""), false},
    {"HeaderAbsent", expectation(K::Header, O::Absent, "Location", ""), true},
    {"HeaderNotAbsent", expectation(K::Header, O::Absent, "X-Count", ""), false},
    {"HeaderEquals", expectation(K::Header, O::Equals, "X-Count", "2"), true},
    {"HeaderEqualsNot", expectation(K::Header, O::Equals, "X-Count", "3"), false},
    {"HeaderContains", expectation(K::Header, O::Contains, "Content-Type", "text/xml"), true},
    {"HeaderContainsNot", expectation(K::Header, O::Contains, "Content-Type", "json"), false},
    {"HeaderAnyLineMatches", expectation(K::Header, O::Matches, "Set-Cookie", "^b="), true},
    {"HeaderMatchesNot", expectation(K::Header, O::Matches, "Set-Cookie", "^c="), false},
    {"XPathExistsUnderDefaultNamespace",
     expectation(K::XPath, O::Exists, "//r:report[@message-id='1700000000ABCDE']", ""), true},
    {"XPathWithoutBindingFindsNothing", expectation(K::XPath, O::Exists, "//report", ""), false},
    {"XPathOtherPrefixSameUri", expectation(K::XPath, O::Equals, "//e:why", "no credit"), true},
    {"XPathExistsNot", expectation(K::XPath, O::Exists, "//r:report[@message-id='nope']", ""), false},
    {"XPathAbsent", expectation(K::XPath, O::Absent, "//r:error", ""), true},
    {"XPathAbsentNot", expectation(K::XPath, O::Absent, "//r:report", ""), false},
    {"XPathEqualsAnyNode", expectation(K::XPath, O::Equals, "//r:report/@status", "failed"), true},
    {"XPathEqualsNone", expectation(K::XPath, O::Equals, "//r:report/@status", "queued"), false},
    {"XPathContains", expectation(K::XPath, O::Contains, "/r:reports", "credit"), true},
    {"XPathContainsNot", expectation(K::XPath, O::Contains, "/r:reports", "debit"), false},
    {"XPathMatches", expectation(K::XPath, O::Matches, "//r:report/@id", "^r[0-9]$"), true},
    {"XPathMatchesNot", expectation(K::XPath, O::Matches, "//r:report/@id", "^q"), false},
    {"XPathCount", expectation(K::XPath, O::Count, "//r:report", "2"), true},
    {"XPathCountCompared", expectation(K::XPath, O::Count, "//r:report", "> 0"), true},
    {"XPathCountWrong", expectation(K::XPath, O::Count, "//r:report", "3"), false},
    {"XPathNumberEquals", expectation(K::XPath, O::Equals, "count(//r:report) + 1", "3"), true},
    {"XPathBooleanExists", expectation(K::XPath, O::Exists, "/r:reports/@count = 2", ""), true},
    {"XPathBooleanFalse", expectation(K::XPath, O::Exists, "/r:reports/@count = 3", ""), false},
    {"BodyContains", expectation(K::Body, O::Contains, "", "no credit"), true},
    {"BodyContainsNot", expectation(K::Body, O::Contains, "", "bad-hash"), false},
    {"BodyMatches", expectation(K::Body, O::Matches, "", "count=\"[0-9]+\""), true},
    {"BodyMatchesNot", expectation(K::Body, O::Matches, "", "count=\"[a-z]+\""), false},
    {"TimeBelow", expectation(K::Time, O::Compare, "", "< 500ms"), true},
    {"TimeDefaultBelow", expectation(K::Time, O::Compare, "", "1s"), true},
    {"TimeAbove", expectation(K::Time, O::Compare, "", "< 100ms"), false},
    {"CertificateLongEnough", expectation(K::Certificate, O::Compare, "expires-in", "> 30d"), true},
    {"CertificateTooShort", expectation(K::Certificate, O::Compare, "expires-in", "> 60d"), false},
};

// GoogleTest registers the table rows under EveryKind/Expectations, so the plain tests named
// Expectations below form a suite of their own beside them.
class Expectations : public testing::TestWithParam<ExpectCase> {};

TEST_P(Expectations, HoldOrFailOnTheGatewaysReports) {
    const ExpectCase& row = GetParam();
    const TSuiteAnswer answer = answerWith(Reports);
    TSchemaCache schemas;
    TAnswerChecks checks(answer, Namespaces, ".", schemas);
    const TCheckResult result = checks.check(row.expectation);
    // Asked before held, because a broken check also reports held as false and would otherwise
    // pass for the wanted result in the rows that should fail.
    EXPECT_FALSE(result.broken) << result.failure.actual;
    EXPECT_EQ(result.held, row.holds) << result.failure.what << ": expected " << result.failure.expected
                                      << ", got " << result.failure.actual;
    if (!result.held) {
        EXPECT_EQ(positionText(result.failure.at), "road.suite.yaml:12:9");
        EXPECT_FALSE(result.failure.expected.empty());
        EXPECT_FALSE(result.failure.actual.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, Expectations, testing::ValuesIn(ExpectCases),
                         [](const testing::TestParamInfo<ExpectCase>& info) {
                             // GoogleTest needs these names to be unique and made of letters and
                             // digits, which is a rule for the name column of ExpectCases.
                             return std::string(info.param.name);
                         });

TEST(Expectations, AnXPathFailureShowsTheNodesAndTheAnswerAroundThem) {
    const TSuiteAnswer answer = answerWith(Reports);
    TSchemaCache schemas;
    TAnswerChecks checks(answer, Namespaces, ".", schemas);
    const TCheckResult result =
        checks.check(expectation(K::XPath, O::Equals, "//r:report/@status", "queued"));
    ASSERT_FALSE(result.held);
    EXPECT_EQ(result.failure.expression, "//r:report/@status");
    EXPECT_EQ(result.failure.nodesFound, 2U);
    // The values come in document order, r1 before r2; the actual text puts the same two into one
    // line with their number in front.
    EXPECT_EQ(result.failure.nodes, (std::vector<std::string>{"delivered", "failed"}));
    EXPECT_EQ(result.failure.expected, "equals 'queued'");
    EXPECT_EQ(result.failure.actual, "2 nodes: 'delivered', 'failed'");
    // Finding message-id and status side by side shows that the excerpt is source text around the
    // node, since the expression itself selects the status attribute alone.
    EXPECT_NE(result.failure.excerpt.find("message-id=\"1700000000ABCDE\" status=\"delivered\""),
              std::string::npos)
        << result.failure.excerpt;
}

TEST(Expectations, AnswersThatAreNoXmlFailXPathButBreakNothing) {
    const TSuiteAnswer answer = answerWith("<reports><report></reports>");
    TSchemaCache schemas;
    TAnswerChecks checks(answer, Namespaces, ".", schemas);
    const TCheckResult result = checks.check(expectation(K::XPath, O::Exists, "//report", ""));
    EXPECT_FALSE(result.held);
    EXPECT_FALSE(result.broken);
    EXPECT_NE(result.failure.actual.find("no XML: line 1"), std::string::npos) << result.failure.actual;
}

TEST(Expectations, ChecksThatCannotBeMadeAreBrokenNotFailed) {
    const TSuiteAnswer answer = answerWith(Reports);
    TSchemaCache schemas;
    TAnswerChecks checks(answer, Namespaces, ".", schemas);
    // Here the fault lies in the check, whatever the answer says: q is bound to no namespace, the
    // count operator gets a number where it needs nodes, the parenthesis never closes, and ok is
    // no status pattern.
    for (const TExpectation& broken :
         {expectation(K::XPath, O::Exists, "//q:report", ""),
          expectation(K::XPath, O::Count, "count(//r:report)", "2"),
          expectation(K::Body, O::Matches, "", "("), expectation(K::Status, O::Equals, "", "ok")}) {
        const TCheckResult result = checks.check(broken);
        EXPECT_TRUE(result.broken) << broken.subject << broken.value;
        EXPECT_FALSE(result.held);
    }
}

// A regular expression that backtracks over every byte of a large answer neither fails nor crashes.
TEST(Expectations, RegularExpressionsOverALargeAnswer) {
    // 4 << 20 puts 4194304 letters before the element, with no line break between them, so a dot
    // can run across all of them.
    const TSuiteAnswer answer =
        answerWith(std::string(std::size_t{4} << 20, 'a') + "<end status=\"delivered\"/>");
    TSchemaCache schemas;
    TAnswerChecks checks(answer, Namespaces, ".", schemas);
    // The group repeats once per letter, so a matcher that takes a stack frame for each repetition
    // would run out of stack here.
    EXPECT_TRUE(checks.check(expectation(K::Body, O::Matches, "", "(a|b)*<end")).held);
    EXPECT_TRUE(checks.check(expectation(K::Body, O::Matches, "", ".*status=\"delivered\"")).held);
    EXPECT_FALSE(checks.check(expectation(K::Body, O::Matches, "", ".*status=\"failed\"")).held);
    TCapture capture;
    capture.name = "status";
    capture.source = TCaptureSource::Regex;
    // The greedy start takes the whole body and gives characters back until status= fits. The word
    // characters then stop at the closing quote, and the group, not the whole match, becomes the
    // value.
    capture.expression = "[\\s\\S]*status=\"(\\w+)\"";
    const TCheckResult captured = checks.capture(capture);
    EXPECT_TRUE(captured.held) << captured.failure.actual;
    EXPECT_EQ(captured.value, "delivered");
}

TEST(Expectations, NoCertificateOverPlainHttp) {
    TSuiteAnswer answer = answerWith(Reports);
    // An empty optional stands for an exchange without a certificate. The check then fails with a
    // text of its own rather than comparing a remaining time of zero.
    answer.certificateSecondsLeft.reset();
    TSchemaCache schemas;
    TAnswerChecks checks(answer, Namespaces, ".", schemas);
    const TCheckResult result = checks.check(expectation(K::Certificate, O::Compare, "expires-in", "> 1d"));
    EXPECT_FALSE(result.held);
    EXPECT_EQ(result.failure.actual, "no server certificate (not HTTPS)");
}

TEST(Expectations, StatusOutside2xxFailsAStepThatExpectsNoStatus) {
    // Both 200 and 204 pass, so the whole 2xx class counts as success, while the redirect 302
    // fails in the same way as 4xx and 5xx.
    for (const auto& [status, fails] : {std::pair{200, false}, std::pair{204, false}, std::pair{302, true},
                                        std::pair{400, true}, std::pair{415, true}, std::pair{500, true}}) {
        TSuiteAnswer answer = answerWith("");
        answer.status = status;
        // Has to follow the status, because the failure below is expected to quote the status line
        // and not the bare number.
        answer.statusLine = "HTTP/1.1 " + std::to_string(status) + " Whatever";
        TSchemaCache schemas;
        const TAnswerChecks checks(answer, Namespaces, ".", schemas);
        const auto failure = checks.unexpectedStatus({"s.yaml", 3, 5}, {}, {});
        EXPECT_EQ(failure.has_value(), fails) << status;
        if (failure) {
            EXPECT_EQ(failure->actual, answer.statusLine);
        }
    }
}

TEST(Expectations, BodyEqualsAFile) {
    const TempDir folder;
    writeFile(folder.file("answer.xml"), Reports);
    // Swaps the one byte at offset 60, counted from zero, which is the m of xmlns:x. The length
    // stays the same, so the difference can be found only by comparing content.
    writeFile(folder.file("other.xml"), Reports.substr(0, 60) + "X" + Reports.substr(61));
    const TSuiteAnswer answer = answerWith(Reports);
    TSchemaCache schemas;
    // The folder takes the place of the dot used in other tests, since the file names in the
    // expectations are relative to it.
    TAnswerChecks checks(answer, Namespaces, folder.path().string(), schemas);
    EXPECT_TRUE(checks.check(expectation(K::Body, O::EqualsFile, "", "answer.xml")).held);
    const TCheckResult differs = checks.check(expectation(K::Body, O::EqualsFile, "", "other.xml"));
    EXPECT_FALSE(differs.held);
    EXPECT_NE(differs.failure.actual.find("differs at byte 60"), std::string::npos) << differs.failure.actual;
    // A missing file says nothing about the answer, so the check is broken, unlike other.xml,
    // where it fails.
    EXPECT_TRUE(checks.check(expectation(K::Body, O::EqualsFile, "", "gone.xml")).broken);
}

// With elementFormDefault set to qualified, the nested report element belongs to the target
// namespace, as it does in Reports. The optional xs:any lets the second report carry x:why without
// a declaration for it. The required message-id and the numeric count are the two rules that the
// bad answer below violates.
constexpr const char* ReportsSchema = R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="urn:zentrix:reports"
           xmlns="urn:zentrix:reports" elementFormDefault="qualified">
  <xs:element name="reports">
    <xs:complexType>
      <xs:sequence>
        <xs:element name="report" minOccurs="0" maxOccurs="unbounded">
          <xs:complexType>
            <xs:sequence><xs:any processContents="skip" minOccurs="0"/></xs:sequence>
            <xs:attribute name="id" type="xs:string" use="required"/>
            <xs:attribute name="message-id" type="xs:string" use="required"/>
            <xs:attribute name="status" type="xs:string"/>
          </xs:complexType>
        </xs:element>
      </xs:sequence>
      <xs:attribute name="count" type="xs:nonNegativeInteger"/>
    </xs:complexType>
  </xs:element>
</xs:schema>
)";

TEST(Expectations, SchemaValidOrNotWithTheLine) {
    const TempDir folder;
    writeFile(folder.file("reports.xsd"), ReportsSchema);
    TSchemaCache schemas;
    const TExpectation valid = expectation(K::Schema, O::Valid, "reports.xsd", "");

    const TSuiteAnswer good = answerWith(Reports);
    TAnswerChecks goodChecks(good, Namespaces, folder.path().string(), schemas);
    EXPECT_TRUE(goodChecks.check(valid).held) << goodChecks.check(valid).failure.actual;

    const TSuiteAnswer bad = answerWith("<reports xmlns=\"urn:zentrix:reports\" count=\"many\">\n"
                                        "  <report id=\"r1\"/>\n"
                                        "</reports>\n");
    TAnswerChecks badChecks(bad, Namespaces, folder.path().string(), schemas);
    const TCheckResult result = badChecks.check(valid);
    EXPECT_FALSE(result.held);
    EXPECT_FALSE(result.broken);
    EXPECT_NE(result.failure.actual.find("line 1: "), std::string::npos) << result.failure.actual;
    EXPECT_NE(result.failure.actual.find("line 2: "), std::string::npos) << result.failure.actual;
    EXPECT_NE(result.failure.actual.find("message-id"), std::string::npos) << result.failure.actual;
}

// What an answer or a schema names is never fetched: not over the network, not as a local file.
TEST(Expectations, NothingIsFetchedForAnAnswerOrASchema) {
    // Atomic because httplib runs its handlers on threads of its own while the test thread goes
    // on.
    std::atomic<int> fetched{0};
    LoopbackServer server;
    // The pattern takes any path, so a GET for the DTD, the entity or the imported schema would be
    // counted. The reply contains the word leaked as well, so a substituted remote entity would
    // show in the text check.
    server.routes().Get(".*", [&fetched](const httplib::Request&, httplib::Response& response) {
        ++fetched;
        response.set_content("<!ENTITY secret \"leaked\">", "text/plain");
    });
    server.start();
    const TempDir folder;
    writeFile(folder.file("secret.txt"), "leaked");
    // Offers three things to load: an external DTD and an entity from the server, and an entity
    // from a local file. A local read would not reach the counter, so it has to be caught by the
    // word leaked in the text of the a element.
    const std::string answerText = "<?xml version=\"1.0\"?>\n"
                                   "<!DOCTYPE a SYSTEM \"" +
                                   server.url("/a.dtd") +
                                   "\" [\n"
                                   "  <!ENTITY local SYSTEM \"" +
                                   folder.file("secret.txt").string() +
                                   "\">\n"
                                   "  <!ENTITY remote SYSTEM \"" +
                                   server.url("/remote") +
                                   "\">\n"
                                   "]>\n"
                                   "<a>&local;&remote;</a>\n";
    const TSuiteAnswer answer = answerWith(answerText);
    writeFile(folder.file("importing.xsd"), "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n"
                                            "  <xs:import namespace=\"urn:x\" schemaLocation=\"" +
                                                server.url("/x.xsd") +
                                                "\"/>\n"
                                                "  <xs:element name=\"a\" type=\"xs:string\"/>\n"
                                                "</xs:schema>\n");
    TSchemaCache schemas;
    TAnswerChecks checks(answer, {}, folder.path().string(), schemas);
    const TCheckResult text = checks.check(expectation(K::XPath, O::Contains, "string(/a)", "leaked"));
    EXPECT_FALSE(text.held) << "an entity was substituted";
    (void)checks.check(expectation(K::Schema, O::Valid, "importing.xsd", ""));
    // Stopped before the counter is read, so that no handler is still at work when the total is
    // compared.
    server.stop();
    EXPECT_EQ(fetched.load(), 0);
}

TEST(SuiteValues, DurationsAndComparisons) {
    // Blanks around the text and between number and unit are accepted, and fractions too. The 30
    // days come to 2592000000 ms, which does not fit in 32 bits, hence int64_t.
    const std::pair<const char*, int64_t> durations[] = {{"500ms", 500},   {"2s", 2000},
                                                         {" 1.5s ", 1500}, {"2 m", 120000},
                                                         {"1h", 3600000},  {"30d", 2592000000}};
    for (const auto& [text, milliseconds] : durations) {
        const auto parsed = parseDuration(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(parsed->count(), milliseconds) << text;
    }
    // A number needs a unit and a unit a number; a sign, a leading dot and trailing text are
    // refused as well, as is a day count of eleven digits.
    for (const char* bad : {"", "5", "ms", "5 seconds", "1..5s", ".5s", "-1s", "5s later", "99999999999d"})
        EXPECT_FALSE(parseDuration(bad).has_value()) << bad;

    // The operator in the text wins over the default in the third argument, which is Greater here.
    // The comparison is strict: 499 holds against 500 and 500 itself does not.
    const auto below = parseComparison("< 500ms", true, TCompareOp::Greater);
    ASSERT_TRUE(below.has_value());
    EXPECT_TRUE(compareHolds(499, *below));
    EXPECT_FALSE(compareHolds(500, *below));
    // Without an operator in the text the default applies, which lets the same parser read 30d as
    // a lower limit here and as an upper one elsewhere.
    const auto plain = parseComparison("30d", true, TCompareOp::Greater);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->op, TCompareOp::Greater);
    const auto atLeast = parseComparison(">= 2", false, TCompareOp::Equal);
    ASSERT_TRUE(atLeast.has_value());
    EXPECT_TRUE(compareHolds(2, *atLeast));
    EXPECT_FALSE(compareHolds(1, *atLeast));
    EXPECT_FALSE(parseComparison("> many", false, TCompareOp::Equal).has_value());
    EXPECT_FALSE(parseComparison("<", true, TCompareOp::Less).has_value());

    // The x stands for one digit in either case and may fill the last place or the last two. Once
    // there is an x no digit may follow, so 2x0 is refused below, and the first digit must name a
    // real class, which rules out 600 and x00.
    for (const char* pattern : {"200", "2xx", "40x", "5XX"})
        EXPECT_TRUE(statusPatternValid(pattern)) << pattern;
    for (const char* pattern : {"", "20", "2000", "x00", "2x0", "600", "ok"})
        EXPECT_FALSE(statusPatternValid(pattern)) << pattern;
    EXPECT_TRUE(statusMatches("2xx", 204));
    EXPECT_FALSE(statusMatches("2xx", 302));
    EXPECT_TRUE(statusMatches("40x", 403));
    EXPECT_FALSE(statusMatches("403", 404));
}

TEST(SuiteValues, HeaderValuesByNameInAnyCase) {
    // The block mixes the forms a header line may take: no blank after the colon, blanks on both
    // sides of it, a line without a colon, which is skipped, and a value with a colon inside.
    // Splitting at the first colon gives a: b for X-B.
    const std::string block = "Content-Type: text/xml\r\nX-A:1\r\nx-a :  2 \r\nno colon\nX-B: a: b\n";
    EXPECT_EQ(headerValues(block, "x-A"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(headerValues(block, "X-B"), (std::vector<std::string>{"a: b"}));
    EXPECT_TRUE(headerValues(block, "Location").empty());
}

TEST(Captures, FromEverySource) {
    TSuiteAnswer answer = answerWith(Reports);
    // The block already ends with a line break, so the addition becomes a line of its own.
    answer.headerBlock += "Location: /reports/r2\r\n";
    TSchemaCache schemas;
    TAnswerChecks checks(answer, Namespaces, ".", schemas);
    const auto capture = [](TCaptureSource source, std::string expression) {
        TCapture out;
        out.name = "value";
        out.source = source;
        out.expression = std::move(expression);
        out.at = {"s.yaml", 7, 7};
        return out;
    };
    // Whatever the source, the value is text: the count arrives as 2 and the status as 200. A
    // regular expression with a group gives the group, so id="(r[0-9])" yields r1 without the
    // quotes; one without a group gives the whole match. Where several places match, the first one
    // counts.
    const std::tuple<TCaptureSource, const char*, const char*> found[] = {
        {TCaptureSource::XPath, "//r:report[2]/@id", "r2"},
        {TCaptureSource::XPath, "string(//r:report[1]/@message-id)", "1700000000ABCDE"},
        {TCaptureSource::XPath, "count(//r:report)", "2"},
        {TCaptureSource::Header, "location", "/reports/r2"},
        {TCaptureSource::Regex, "id=\"(r[0-9])\"", "r1"},
        {TCaptureSource::Regex, "r[0-9]", "r1"},
        {TCaptureSource::Status, "", "200"},
    };
    for (const auto& [source, expression, value] : found) {
        const TCheckResult result = checks.capture(capture(source, expression));
        EXPECT_TRUE(result.held) << expression << ": " << result.failure.actual;
        EXPECT_EQ(result.value, value) << expression;
    }
    // Finding nothing fails a capture instead of giving an empty value. The failure carries the
    // capture's name, set to value in the lambda above, and its line.
    for (const auto& [source, expression] :
         {std::pair{TCaptureSource::XPath, "//r:error"}, std::pair{TCaptureSource::Header, "X-None"},
          std::pair{TCaptureSource::Regex, "nothing=(x)"}}) {
        const TCheckResult result = checks.capture(capture(source, expression));
        EXPECT_FALSE(result.held) << expression;
        EXPECT_EQ(result.failure.what, "capture value");
        EXPECT_EQ(result.failure.at.line, 7);
    }
}

} // namespace

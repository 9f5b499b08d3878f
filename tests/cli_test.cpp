// The pieces of zentrix-cli that need no gateway: the command line, the answer in a few words,
// the report formats and the figures of a repeated run.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CliOptions.h"
#include "CliReport.h"
#include "CliSteps.h"

namespace {

// Sets just the name, outcome and duration. The other fields keep the values a new TStepResult
// starts with, so a test that needs a method, URL, status line or reason fills it in afterwards.
TStepResult stepOf(const std::string& name, TOutcome outcome, int64_t milliseconds) {
    TStepResult step;
    step.step = name;
    step.outcome = outcome;
    step.milliseconds = milliseconds;
    return step;
}

TEST(CliOptions, ReadsOptionsBeforeAndAfterTheCommandInBothForms) {
    // Options stand on both sides of the command and use both the "--name=value" and the "--name
    // value" form. The value of --pin-sha256 is 64 times 'a', which also meets the fingerprint
    // rule tested below.
    const TCliOptions options =
        parseCliOptions({"--timeout=5", "road", "--partner", "P", "--count=3", "--basic", "--pin-sha256",
                         std::string(64, 'a'), "--no-log", "--max-time", "60"});
    EXPECT_EQ(options.command, TCliCommand::Road);
    EXPECT_EQ(options.timeoutSeconds, 5);
    EXPECT_EQ(options.maxTimeSeconds, 60);
    // Without --max-time the limit is 300 seconds.
    EXPECT_EQ(parseCliOptions({"send"}).maxTimeSeconds, 300);
    EXPECT_EQ(options.partner, "P");
    EXPECT_EQ(options.count, 3);
    EXPECT_TRUE(options.basic);
    // --no-log leaves the optional empty, whereas a command line that does not mention the log
    // gets a default file name, as checked two lines down.
    EXPECT_FALSE(options.logFile.has_value());
    EXPECT_FALSE(options.sendingUrl.has_value());
    EXPECT_EQ(parseCliOptions({"road"}).logFile, "Marendolog.txt");
    EXPECT_EQ(parseCliOptions({"confirm", "--session", "ABC"}).session, "ABC");
    // --help replaces the command even when it follows one.
    EXPECT_EQ(parseCliOptions({"road", "--help"}).command, TCliCommand::Help);
}

TEST(CliOptions, ProfilesTakeTheirWordsAndOptions) {
    struct Case {
        std::vector<std::string> arguments;
        TProfilesAction action;
        std::string argument;
    };
    // A bare "profiles" means the same as "profiles list". In the last case an option comes before
    // the command, and "road" is taken as the argument of export, not as the road command.
    for (const Case& each : std::vector<Case>{
             {{"profiles"}, TProfilesAction::List, ""},
             {{"profiles", "list", "--json"}, TProfilesAction::List, ""},
             {{"profiles", "import", "team.ini", "--replace"}, TProfilesAction::Import, "team.ini"},
             {{"--output=x.ini", "profiles", "export", "road"}, TProfilesAction::Export, "road"},
         }) {
        const TCliOptions options = parseCliOptions(each.arguments);
        EXPECT_EQ(options.command, TCliCommand::Profiles);
        EXPECT_EQ(options.profilesAction, each.action);
        EXPECT_EQ(options.profilesArgument, each.argument);
    }
    const TCliOptions send = parseCliOptions({"send", "--profile", "live", "--production"});
    EXPECT_EQ(send.profile, "live");
    EXPECT_TRUE(send.production);
    EXPECT_EQ(parseCliOptions({"profiles", "export", "a", "--output", "a.ini"}).outputFile, "a.ini");
}

TEST(CliOptions, FingerprintsAreSixtyFourHexDigitsWithColonsAnywhere) {
    const std::string hex(64, 'F');
    EXPECT_TRUE(isSha256Fingerprint(hex));
    // Two digits, a colon and 62 digits make 65 characters but 64 digits, because colons are not
    // counted.
    EXPECT_TRUE(isSha256Fingerprint("ab:" + std::string(62, '0')));
    EXPECT_FALSE(isSha256Fingerprint(hex.substr(1)));
    EXPECT_FALSE(isSha256Fingerprint(hex + "0"));
    // The length is right here, so the test fails on the "g" alone.
    EXPECT_FALSE(isSha256Fingerprint(std::string(63, '0') + "g"));
    // The digits again number 64. A space, unlike a colon, is not skipped.
    EXPECT_FALSE(isSha256Fingerprint(std::string(32, '0') + " " + std::string(32, '0')));
}

TEST(CliSteps, AnswerInAFewWords) {
    // The words come from the root element: its name, then its status or count, its reason and its
    // text with runs of white space reduced to one space. The XML declaration, a comment before
    // the root and child elements add nothing. A body that is not XML gives its first line, and an
    // empty one gives an empty string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<?xml version=\"1.0\"?>\n<receipt status=\"accepted\" message-id=\"1\" />", "receipt accepted"},
        {"<?xml version=\"1.0\"?><!-- note --><receipt status=\"rejected\" reason=\"bad-hash\">check\n  the "
         "password</receipt>",
         "receipt rejected bad-hash: check the password"},
        {"<reports session=\"S\" count=\"2\">\n\t<report message-id=\"1\"/></reports>", "reports count=2"},
        {"<error reason='missing-session'>no session</error>", "error missing-session: no session"},
        {"Service Unavailable\r\nmore", "Service Unavailable"},
        {"", ""},
    };
    for (const auto& [body, words] : cases)
        EXPECT_EQ(answerWords(body), words) << body;
    EXPECT_EQ(answerWords("<a>" + std::string(500, 'x') + "</a>").size(), 200 + 3u); // cut, with "..."
}

TEST(CliSteps, FindsTheReportOfTheMessage) {
    const std::string body = "<reports count=\"2\"><report message-id=\"17AAAAA\" status=\"delivered\"/>"
                             "<report message-id=\"17BBBBB\"/></reports>";
    // The two reports show that the position in the list does not matter, nor whether the report
    // has a status.
    EXPECT_TRUE(holdsReportFor(body, "17AAAAA"));
    EXPECT_TRUE(holdsReportFor(body, "17BBBBB"));
    // This id is the beginning of 17AAAAA, so a plain search for the text would wrongly find it.
    // The whole id has to match.
    EXPECT_FALSE(holdsReportFor(body, "17AAAA"));
    EXPECT_FALSE(holdsReportFor("<reports count=\"0\"/>", "17AAAAA"));
}

TEST(CliReport, EscapesWhatJsonAndXmlCannotHold) {
    EXPECT_EQ(jsonString("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u0001\"");
    // XML 1.0 cannot hold 0x01 even as a character reference, so it becomes the visible text \x01.
    // A tab is allowed and stays as it is.
    EXPECT_EQ(xmlEscaped("a&b<c>\"d'\x01\te]]>"), "a&amp;b&lt;c&gt;&quot;d&apos;\\x01\te]]&gt;");

    struct Case {
        std::string bytes, json, xml;
    };
    // JSON and XML carry the same text; bytes that are not UTF-8 become \xHH in both.
    const std::vector<Case> cases = {
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xFF\x80", "\"\\\\xFF\\\\x80\"", "\\xFF\\x80"},                 // stray bytes
        {"a\xE2\x82", "\"a\\\\xE2\\\\x82\"", "a\\xE2\\x82"},              // a character cut off
        {"\xC0\xAF", "\"\\\\xC0\\\\xAF\"", "\\xC0\\xAF"},                 // overlong '/'
        {"\xED\xA0\x80", "\"\\\\xED\\\\xA0\\\\x80\"", "\\xED\\xA0\\x80"}, // a surrogate
        {"\xF4\x90\x80\x80", "\"\\\\xF4\\\\x90\\\\x80\\\\x80\"", "\\xF4\\x90\\x80\\x80"}, // beyond U+10FFFF
        {"\xEF\xBF\xBE", "\"\xEF\xBF\xBE\"", "\\xEF\\xBF\\xBE"}, // U+FFFE: JSON holds it, XML does not
        {"\x1B[1m", "\"\\u001b[1m\"", "\\x1B[1m"},
    };
    // JSON has to escape the backslash of \xHH, so the byte FF is written \\xFF there and a JSON
    // parser returns \xFF, the text the XML holds directly. The C++ literals double each backslash
    // once more.
    for (const Case& row : cases) {
        EXPECT_EQ(jsonString(row.bytes), row.json) << row.bytes;
        EXPECT_EQ(xmlEscaped(row.bytes), row.xml) << row.bytes;
    }
}

TEST(CliReport, ALineOfTextHoldsNoControlCharacters) {
    TStepResult step = stepOf("send", TOutcome::Refused, 7);
    step.method = "POST";
    step.url = "http://gw/";
    step.statusLine = "HTTP/1.1 403 \xFF";
    // ESC could start a terminal sequence. C2 9B is valid UTF-8 for the control character U+009B,
    // so checking the encoding alone would let it through; both of its bytes are written out, as
    // is DEL (7F).
    step.reason = "error: a\x1B[31mb\xC2\x9B\x7F";
    EXPECT_EQ(stepLine(step),
              "send: POST http://gw/ -> HTTP/1.1 403 \\xFF in 7 ms: error: a\\x1B[31mb\\xC2\\x9B\\x7F");

    // A failed step that still has a status line means the answer began but did not end, which the
    // line marks with "(incomplete)".
    step.outcome = TOutcome::Failed;
    step.statusLine = "HTTP/1.1 200 OK";
    step.reason = "the answer broke off";
    EXPECT_EQ(stepLine(step),
              "send: POST http://gw/ -> HTTP/1.1 200 OK (incomplete) in 7 ms: the answer broke off");
}

TEST(CliSteps, CutsBetweenCharacters) {
    const std::string euro = "\xE2\x82\xAC";
    EXPECT_EQ(cutBetweenCharacters("abcdef", 4), "abcd");
    // The text has 2 + 3 = 5 bytes, so a limit of 4 falls inside the euro sign and the cut moves
    // back to 2.
    EXPECT_EQ(cutBetweenCharacters("ab" + euro, 4), "ab");
    EXPECT_EQ(cutBetweenCharacters("ab" + euro, 5), "ab" + euro);
    EXPECT_EQ(cutBetweenCharacters("a" + euro + "b", 4), "a" + euro);
    // Continuation bytes without a lead byte offer no character start to go back to, so the cut
    // stays at the limit.
    EXPECT_EQ(cutBetweenCharacters("a\x80\x80\x80\x80\x80", 4), "a\x80\x80\x80"); // stray bytes: cut anywhere
    const std::string grin = "\xF0\x9F\x98\x80";                                  // U+1F600, four bytes
    // Limits 2 to 4 all fall inside the four-byte character and give the same result as limit 1.
    for (size_t limit = 1; limit <= 4; ++limit)
        EXPECT_EQ(cutBetweenCharacters("a" + grin + "b", limit), "a") << limit;
    EXPECT_EQ(cutBetweenCharacters("a" + grin + "b", 5), "a" + grin);
}

TEST(CliReport, JunitCarriesTheReasonOfEachStep) {
    TStepResult refused = stepOf("send", TOutcome::Refused, 1500);
    refused.reason = "receipt rejected bad-hash: check <the> password";
    TStepResult failed = stepOf("send", TOutcome::Failed, 10);
    failed.reason = "12029 (no connection)";
    TStepResult broken = stepOf("download", TOutcome::Failed, 20);
    broken.statusLine = "HTTP/1.1 200 OK";
    broken.reason = "12030 (the answer broke off)";
    // Three rounds with 2, 1 and 2 steps make the 5 tests. A refused step counts as a failure and
    // a failed one as an error. The status line decides the error type: "broken" has one and
    // becomes incomplete-answer, "failed" has none and becomes no-answer.
    const std::string xml = junitXml("road", {{refused, stepOf("download", TOutcome::Skipped, 0)},
                                              {failed},
                                              {stepOf("send", TOutcome::Succeeded, 5), broken}});
    EXPECT_NE(
        xml.find("<testsuites name=\"zentrix-cli\" tests=\"5\" failures=\"1\" errors=\"2\" skipped=\"1\""),
        std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<error type=\"incomplete-answer\" message=\"12030 (the answer broke off)\""),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testsuite name=\"zentrix-cli road 2\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("message=\"receipt rejected bad-hash: check &lt;the&gt; password\""),
              std::string::npos);
    EXPECT_NE(xml.find("<error type=\"no-answer\" message=\"12029 (no connection)\""), std::string::npos);
    // JUnit times are in seconds, so 1500 ms is written as 1.500.
    EXPECT_NE(xml.find("name=\"send\" time=\"1.500\""), std::string::npos);
}

TEST(CliReport, SummaryFiguresAndExitCode) {
    std::vector<TRound> rounds;
    for (int64_t ms = 1; ms <= 20; ++ms)
        rounds.push_back(
            {stepOf("send", TOutcome::Succeeded, ms), stepOf("download", TOutcome::Succeeded, 2 * ms)});
    // The refused round adds a slow send of 100 ms, which counts in the send figures, and a
    // skipped download, which does not.
    rounds.push_back({stepOf("send", TOutcome::Refused, 100), stepOf("download", TOutcome::Skipped, 0)});
    const TSummary summary = summarize(rounds);
    EXPECT_EQ(summary.rounds, 21u);
    EXPECT_EQ(summary.succeeded, 20u);
    EXPECT_EQ(summary.failed, 1u);
    // Stops the test here if the count is wrong, since the lines below index both entries.
    ASSERT_EQ(summary.steps.size(), 2u);
    EXPECT_EQ(summary.steps[0].step, "send");
    EXPECT_EQ(summary.steps[0].runs, 21u);
    // The 21 sends sorted are 1 to 20 and 100, so the middle one, the 11th, is 11. For the 95th
    // percentile 0.95 * 21 = 19.95 rounds up to rank 20, which is 20 ms.
    EXPECT_DOUBLE_EQ(summary.steps[0].medianMs, 11);
    EXPECT_DOUBLE_EQ(summary.steps[0].p95Ms, 20);
    EXPECT_EQ(summary.steps[1].runs, 20u); // the skipped one does not count
    // The 20 downloads take 2, 4, ... 40 ms. With an even count the median is the mean of the two
    // middle values, (20 + 22) / 2 = 21, and 0.95 * 20 = 19 picks the 19th value, 38.
    EXPECT_DOUBLE_EQ(summary.steps[1].medianMs, 21);
    EXPECT_DOUBLE_EQ(summary.steps[1].p95Ms, 38);

    EXPECT_EQ(exitCodeOf(rounds), 1);
    // A failed step outranks a refused one, whatever their order: the code rises from 1 to 3
    // although the refused round comes last.
    rounds.front().push_back(stepOf("confirm", TOutcome::Failed, 1));
    EXPECT_EQ(exitCodeOf(rounds), 3);
    EXPECT_EQ(exitCodeOf({{stepOf("send", TOutcome::Succeeded, 1)}}), 0);
}

} // namespace

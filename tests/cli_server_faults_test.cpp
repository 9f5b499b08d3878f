// zentrix-cli as a process against a raw server that misbehaves as a CI job meets servers: the
// verdict (exit status and outcome), and reports that parse whatever bytes the server sends.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "OutputLines.h"
#include "ProgramRun.h"
#include "ScriptedServer.h"
#include "TempWorkingDir.h"
#include "TestCertificates.h"
#include "XmlCheck.h"

namespace {

using namespace std::chrono_literals;

// Starts the command line program against a server that plays a fixed script per connection, then
// compares the exit status, the JSON lines, the JUnit file and the log with what the case expects.
// The large table drives one parameterized test: its row supplies the server's bytes and extra
// options, and the same row holds the expected verdict. Small builders make the answers, and the
// JSON helper records a failure itself, so a test can go on after a bad line. Two separate tests
// cover a certificate for the wrong name and output paths that cannot be opened.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The line as a JSON object; a failure names what is wrong. Qt's parser checks UTF-8 but lets raw
// control characters through inside strings, which JSON forbids, so those are checked here.
QJsonObject parsedJson(const std::string& line) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there, hence
    // below 0x20, and valid UTF-8 would be reported as a control character.
    for (const char c : line)
        if (static_cast<unsigned char>(c) < 0x20) {
            ADD_FAILURE() << "a raw control character in " << line;
            return {};
        }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    // Valid JSON that is not an object, such as an array, fails too. The empty object returned
    // makes later lookups give empty text instead of stopping the test.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        ADD_FAILURE() << error.errorString().toStdString() << " at " << error.offset << " in " << line;
        return {};
    }
    return document.object();
}

// A missing key or a value that is not a string gives "", so a comparison with an expected outcome
// fails without a crash.
std::string textOf(const QJsonObject& object, const char* key) {
    return object.value(QString::fromLatin1(key)).toString().toStdString();
}

// The length is counted in bytes, so bodies with invalid UTF-8 are announced correctly: "<ok/>"
// gives Content-Length: 5. An empty body gives 0, as the 204 case uses it.
std::string response(const std::string& statusLine, const std::string& body) {
    return statusLine + "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Sends the body as a single chunk whose size is in hexadecimal, as chunked coding requires: the
// 43 bytes of the accepted receipt give "2b". The body must not be empty, since a chunk of size 0
// already marks the end.
std::string chunkedResponse(const std::string& body) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body +
           "\r\n0\r\n\r\n";
}

std::string allHighBytes() {
    std::string bytes;
    // The counter is an int because a byte-sized one would wrap after 0xFF and the loop would not
    // end. The result has 128 bytes.
    for (int byte = 0x80; byte <= 0xFF; ++byte)
        bytes += static_cast<char>(byte);
    return bytes;
}

// A server that takes the request and sends interim answers without end.
ConnectionScript interimForever() {
    ConnectionScript script{script::readRequest()};
    // 600 rounds of 100 ms last about a minute, far beyond the --max-time of 3 seconds in the case
    // that uses it, so the client has to give up first.
    for (int i = 0; i < 600; ++i) {
        script.push_back(script::send("HTTP/1.1 100 Continue\r\n\r\n"));
        script.push_back(script::pause(100ms));
    }
    return script;
}

// A body announced whole and dripped a byte at a time, each byte well within --timeout.
ConnectionScript drip() {
    ConnectionScript script{script::readRequest(),
                            script::send("HTTP/1.1 200 OK\r\nContent-Length: 600\r\n\r\n")};
    // The whole body would take 600 times 300 ms, or three minutes. With --max-time 2, about seven
    // bytes have arrived when the limit is reached, and no single gap came near the --timeout of 1
    // second.
    for (int i = 0; i < 600; ++i) {
        script.push_back(script::send("x"));
        script.push_back(script::pause(300ms));
    }
    return script;
}

// Rows are filled by position, so a new field belongs at the end with a default, or the rows need
// changing. A road has three outcomes and a send has one.
struct FaultCase {
    const char* name;
    const char* command; // send or road
    // One script for each connection, in the order the client makes them: the road whose download
    // breaks off has a first script for the send and a second for the download.
    std::vector<ConnectionScript> scripts;
    std::vector<std::string> options;
    int exitCode;
    std::vector<const char*> outcomes; // of each step, in order
    // Left empty, it matches whatever the reason is, because an empty part is found in any text.
    const char* reasonHas = "";        // in the first step's reason
    // Left empty, the check is skipped; the test has to do so explicitly, since searching for an
    // empty part succeeds.
    const char* reasonLacks = "";
    bool raised = false; // the client raised its conversion error: no error code, nothing logged
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of FaultCase. Failure
// messages then show the case's name instead of the contents of the struct.
void PrintTo(const FaultCase& fault, std::ostream* out) {
    *out << fault.name;
}

// Exit status 0 goes with steps that succeeded, 1 with an answer that refused, 3 with an exchange
// that failed. Unprintable bytes are expected in the reason as escapes such as \xC3. In the row
// for the 200-byte cut, 199 letters put the three-byte character at bytes 199 to 201, so cutting
// at 200 would split it; the reason must end the text before it, with no escape for a leftover
// byte.
std::vector<FaultCase> faultCases() {
    // The same receipt serves several rows to show that the status code counts as well: with 201
    // or 202 the step succeeds, with 300 it is refused although the body says accepted.
    const std::string accepted = "<receipt status=\"accepted\" message-id=\"1\"/>";
    return {
        {"complete chunked body, no Content-Length",
         "send",
         {{script::readRequest(), script::send(chunkedResponse(accepted)), script::close()}},
         {},
         0,
         {"succeeded"},
         "receipt accepted"},
        {"201 Created",
         "send",
         {{script::readRequest(), script::send(response("HTTP/1.1 201 Created", accepted))}},
         {},
         0,
         {"succeeded"},
         "receipt accepted"},
        {"202 Accepted",
         "send",
         {{script::readRequest(), script::send(response("HTTP/1.1 202 Accepted", accepted))}},
         {},
         0,
         {"succeeded"},
         "receipt accepted"},
        {"204 No Content",
         "send",
         {{script::readRequest(), script::send(response("HTTP/1.1 204 No Content", ""))}},
         {},
         0,
         {"succeeded"}},
        {"300 Multiple Choices",
         "send",
         {{script::readRequest(), script::send(response("HTTP/1.1 300 Multiple Choices", accepted))}},
         {},
         1,
         {"refused"}},
        {"early close: 18 of 1000 bytes",
         "send",
         {{script::readRequest(),
           script::send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<receipt status=\"a"),
           script::close()}},
         {},
         3,
         {"failed"},
         "18 of 1000 body bytes"},
        {"chunked body without its last chunk",
         "send",
         {{script::readRequest(),
           script::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"),
           script::close()}},
         {},
         3,
         {"failed"},
         "broke off"},
        {"headers, then a stall past --timeout",
         "send",
         {{script::readRequest(), script::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<re"),
           script::hang()}},
         {"--timeout", "1"},
         3,
         {"failed"},
         "12002"},
        {"interim answers without end",
         "send",
         {interimForever()},
         {"--timeout", "1", "--max-time", "3"},
         3,
         {"failed"}},
        {"body dripped within --timeout, past --max-time",
         "send",
         {drip()},
         {"--timeout", "1", "--max-time", "2"},
         3,
         {"failed"},
         "--max-time 2 s"},
        {"status line bytes 0x80-0xFF",
         "send",
         {{script::readRequest(),
           script::send(response("HTTP/1.1 500 " + allHighBytes(), "<error>no</error>"))}},
         {},
         1,
         {"refused"}},
        {"body bytes 0x80-0xFF",
         "send",
         {{script::readRequest(), script::send(response("HTTP/1.1 403 Forbidden", allHighBytes()))}},
         {},
         1,
         {"refused"},
         "\\x80\\x81"},
        {"invalid UTF-8 in the answer",
         "send",
         {{script::readRequest(),
           script::send(response("HTTP/1.1 403 Forbidden",
                                 "<receipt status=\"rejected\" reason=\"\xC3\x28\xE2\x82\"/>"))}},
         {},
         1,
         {"refused"},
         "\\xC3(\\xE2\\x82"},
        {"encoded surrogates",
         "send",
         {{script::readRequest(),
           script::send(response("HTTP/1.1 403 Forbidden", "<error>\xED\xA0\x80\xED\xBF\xBF</error>"))}},
         {},
         1,
         {"refused"},
         "\\xED\\xA0\\x80"},
        {"control characters",
         "send",
         {{script::readRequest(),
           script::send(response("HTTP/1.1 403 Forbidden", "<error>a\x01\x1B[31mb\x7F</error>"))}},
         {},
         1,
         {"refused"}},
        {"]]> in the answer",
         "send",
         {{script::readRequest(), script::send(response("HTTP/1.1 403 ]]>", "<error>]]></error>"))}},
         {},
         1,
         {"refused"},
         "]]>"},
        {"a character across the 200-byte cut",
         "send",
         {{script::readRequest(),
           script::send(
               response("HTTP/1.1 403 Forbidden", std::string(199, 'x') + "\xE2\x82\xAC\xE2\x82\xAC"))}},
         {},
         1,
         {"refused"},
         "xxx...",
         "\\x"},
        {"Content-Length that is no number",
         "road",
         {{script::readRequest(), script::send("HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n<receipt/>"),
           script::hang()}},
         {},
         3,
         {"failed", "skipped", "skipped"},
         "'abc' is not a valid integer value",
         "",
         true},
        {"Content-Length of 20 digits",
         "send",
         {{script::readRequest(),
           script::send("HTTP/1.1 200 OK\r\nContent-Length: 10000000000000000000\r\n\r\n<receipt/>"),
           script::hang()}},
         {},
         3,
         {"failed"},
         "12152"},
        {"road: the download breaks off",
         "road",
         {{script::readRequest(), script::send(response("HTTP/1.1 200 OK", accepted))},
          {script::readRequest(), script::send("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n<reports"),
           script::reset()}},
         {},
         3,
         {"succeeded", "failed", "skipped"}},
    };
}

class CliServerFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(CliServerFaults, VerdictAndReportsThatParse) {
    const FaultCase& fault = GetParam();
    const TTempWorkingDir workDir;
    // Must be listening before the arguments are built, because they contain its address.
    ScriptedServer server(fault.scripts);
    // One argument list serves both commands, so a send also gets the addresses of the later
    // steps. The report's name is relative, and the test reads it back by the same name.
    std::vector<std::string> arguments = {fault.command,
                                          "--sending-url",
                                          server.url("/receiver"),
                                          "--receiving-url",
                                          server.url("/sender"),
                                          "--confirm-url",
                                          server.url("/confirm"),
                                          "--password-env",
                                          "PW",
                                          "--json",
                                          "--junit",
                                          "report.xml"};
    arguments.insert(arguments.end(), fault.options.begin(), fault.options.end());

    const ProgramOutput run = runProgram(ZENTRIX_CLI_EXE, arguments, {{{"PW", "pw"}}, std::nullopt});
    EXPECT_EQ(run.exitCode, fault.exitCode) << run.out << run.err;

    const std::vector<std::string> lines = linesOf(run.out);
    // Has to stop the test on a mismatch, as the loop indexes the outcomes by line number and the
    // reason is read from the first line.
    ASSERT_EQ(lines.size(), fault.outcomes.size()) << run.out;
    for (size_t i = 0; i < lines.size(); ++i) {
        const QJsonObject step = parsedJson(lines[i]);
        EXPECT_EQ(textOf(step, "outcome"), fault.outcomes[i]) << lines[i];
        if (textOf(step, "outcome") == "failed") {
            // A failed step must carry an error code, except where the conversion error was
            // raised: there the code must be 0 or absent, which toInt() turns into 0 as well.
            EXPECT_EQ(step.value(QStringLiteral("error_code")).toInt() == 0, fault.raised) << lines[i];
        }
    }
    const std::string reason = textOf(parsedJson(lines[0]), "reason");
    EXPECT_TRUE(contains(reason, fault.reasonHas)) << reason;
    if (*fault.reasonLacks != '\0') {
        EXPECT_FALSE(contains(reason, fault.reasonLacks)) << reason;
    }

    const std::string junit = readFileBytes("report.xml");
    pugi::xml_document document;
    // Checks that the report is well formed and fills the document for the query below. The
    // problem is dereferenced in the message alone, which is evaluated only when there is one.
    const std::optional<gatewaysim::XmlProblem> problem = gatewaysim::parseWellFormed(junit, document);
    EXPECT_FALSE(problem) << problem->what << " at " << problem->offset << " in\n" << junit;
    // Comparing with a string_view compares the characters; two plain char pointers would be
    // compared by address.
    const bool failed = std::find(fault.outcomes.begin(), fault.outcomes.end(), std::string_view("failed")) !=
                        fault.outcomes.end();
    // The report must have an error element exactly when a step failed. A refused step does not
    // count as one, so a row with "refused" expects none.
    EXPECT_EQ(failed, static_cast<bool>(document.select_node("//testcase/error"))) << junit;

    // What arrived is logged all the same, unless an error stopped the step as it stops the window.
    EXPECT_EQ(contains(readFileBytes("Marendolog.txt"), "\r\nRESPONSE\r\n"), !fault.raised);
}

// The cases run as separate tests, so one that fails leaves the others to run.
INSTANTIATE_TEST_SUITE_P(Servers, CliServerFaults, testing::ValuesIn(faultCases()),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                             // Test names may hold only letters, digits and underscores, so "]]>
                             // in the answer" becomes "____in_the_answer". Names in the table must
                             // still differ after this replacement, or GoogleTest rejects the
                             // duplicate.
                             std::string name;
                             for (const char c : std::string(info.param.name))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// A certificate issued for another name fails before any answer, with the code of that failure
// (which the client reports without recording it).
TEST(CliCertificates, AWrongNameFailsWithItsCode) {
    const TTempWorkingDir workDir;
    const TestCertificates& certificates = TestCertificates::shared();
    // The script would answer 200 if the request got through, so a client that ignored the name
    // would exit with 0 and fail the test.
    ScriptedServer server({{script::readRequest(), script::send(response("HTTP/1.1 200 OK", "<ok/>"))}},
                          certificates.wrongNameCert, certificates.wrongNameKey);
    // The test authority is passed with --ca-file so that the code expected below speaks for the
    // name and not for an unknown issuer.
    const ProgramOutput run = runProgram(ZENTRIX_CLI_EXE,
                                         {"send", "--sending-url", server.url("/receiver"), "--password-env",
                                          "PW", "--ca-file", certificates.caCert.string(), "--json"},
                                         {{{"PW", "pw"}}, std::nullopt});
    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    // at() throws when there was no output, which GoogleTest reports as a failure, where [0] on an
    // empty vector would be undefined.
    const QJsonObject step = parsedJson(linesOf(run.out).at(0));
    EXPECT_EQ(textOf(step, "outcome"), "failed");
    EXPECT_EQ(step.value(QStringLiteral("error_code")).toInt(), 12038);
    EXPECT_TRUE(contains(textOf(step, "reason"), "12038")) << run.out;
}

// A report or log that cannot be opened stops the command before anything reaches the server.
TEST(CliRecordPaths, ABadPathExitsTwoWithNothingSent) {
    const TTempWorkingDir workDir;
    const std::vector<std::vector<std::string>> cases = {
        {"--junit", "/no/such/dir/x.xml"},
        {"--log", "/no/such/dir/x.log"},
    };
    for (const std::vector<std::string>& options : cases) {
        SCOPED_TRACE(options[0]);
        // A new server for each option keeps its connection count separate. It is ready to answer,
        // so a count of 0 is the client's own doing.
        ScriptedServer server({{script::readRequest(), script::send(response("HTTP/1.1 200 OK", "<ok/>"))}});
        std::vector<std::string> arguments = {"road",
                                              "--sending-url",
                                              server.url("/receiver"),
                                              "--receiving-url",
                                              server.url("/sender"),
                                              "--confirm-url",
                                              server.url("/confirm"),
                                              "--password-env",
                                              "PW"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const ProgramOutput run = runProgram(ZENTRIX_CLI_EXE, arguments, {{{"PW", "pw"}}, std::nullopt});
        // Status 2 sets this apart from the 3 of a failed exchange. The message must name the
        // path, and the empty standard output shows that not even a first step was reported.
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        EXPECT_TRUE(contains(run.err, options[1])) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(server.connections(), 0);
    }
}

} // namespace

// zentrix-cli suite as a process against the gateway simulator and a scripted loopback server:
// the shipped examples, verdicts and exit statuses, lint positions, the reports parsed back,
// the mailbox lock between two runs, the production guard and the dry run.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "CliChallenge.h"
#include "CliSuite.h"
#include "FileBytes.h"
#include "GatewaySimProcess.h"
#include "Library/unMailbox.h"
#include "OutputLines.h"
#include "Platform/filelock.h"
#include "ProgramRun.h"
#include "ScriptedServer.h"
#include "TempWorkingDir.h"

namespace {

const std::string partnerPassword = "suite-partner-secret";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

QJsonObject parsedJson(const std::string& line) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        ADD_FAILURE() << error.errorString().toStdString() << " in " << line;
        return {};
    }
    return document.object();
}

std::string textOf(const QJsonObject& object, const char* key) {
    return object.value(QString::fromLatin1(key)).toString().toStdString();
}

bool haveProgram(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

class CliSuite : public testing::Test {
protected:
    static void SetUpTestSuite() {
        simDataFolder_ = std::make_unique<TTempWorkingDir>();
        simulator_ = startSimulator(GATEWAY_SIM_EXE, simDataFolder_->path(), partnerPassword);
        fingerprint_ = simulator_->certificateFingerprint();
        ASSERT_FALSE(fingerprint_.empty()) << testing::PrintToString(simulator_->lines());
    }

    static void TearDownTestSuite() {
        simulator_.reset();
        simDataFolder_.reset();
    }

    void SetUp() override {
        setenv("XDG_CONFIG_HOME", (workDir_.path() / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (workDir_.path() / "data").c_str(), 1);
        std::filesystem::create_directories(workDir_.path() / "runtime");
        std::filesystem::permissions(workDir_.path() / "runtime", std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (workDir_.path() / "runtime").c_str(), 1);
    }

    static std::string base() {
        return "https://127.0.0.1:" + std::to_string(simulator_->port()) + "/premiumsms/";
    }

    // `suite ARGUMENTS...` with the simulator's addresses, its pinned certificate and the password.
    static ProgramOutput suite(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "suite");
        const std::vector<std::string> gateway = {
            "--sending-url",    base() + "receiver", "--receiving-url", base() + "sender", "--confirm-url",
            base() + "confirm", "--pin-sha256",      fingerprint_,      "--password-env",  "PW"};
        arguments.insert(arguments.end(), gateway.begin(), gateway.end());
        return runProgram(ZENTRIX_CLI_EXE, arguments, {{{"PW", partnerPassword}}, std::nullopt});
    }

    static std::string example(const char* name) {
        return std::string(ZENTRIX_SOURCE_DIR) + "/examples/" + name;
    }

    static size_t simulatorLines() { return simulator_->lines().size(); }

    static inline std::unique_ptr<TTempWorkingDir> simDataFolder_;
    static inline std::unique_ptr<TGatewaySimProcess> simulator_;
    static inline std::string fingerprint_;
    TTempWorkingDir workDir_;
};

TEST_F(CliSuite, TheExamplesPassAgainstTheSimulatorAndNoRecordHoldsThePassword) {
    const ProgramOutput run = suite({"run", example("road.suite.yaml"), example("refusals.suite.yaml"),
                                     "--junit", "suites.xml", "--html", "suites.html"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "\u2713 road: a message in hash mode is accepted (200, ")) << run.out;
    EXPECT_TRUE(
        contains(run.out, "\u2713 refusals: a wrong hash is refused with 403 and reason bad-hash (403, "))
        << run.out;
    EXPECT_FALSE(contains(run.out, "\u2717")) << run.out;
    EXPECT_TRUE(contains(run.out, "2 suite(s), 2 held; exit status 0")) << run.out;

    const std::string junit = readFileBytes("suites.xml");
    EXPECT_TRUE(contains(junit, "tests=\"8\" failures=\"0\" errors=\"0\"")) << junit;
    EXPECT_TRUE(contains(junit, "<property name=\"receiving-url\" value=\"" + base() + "sender\"/>"))
        << junit;
    EXPECT_TRUE(contains(junit, "<m2m:auth type=&quot;hash&quot;>********</m2m:auth>") ||
                contains(junit, "&lt;m2m:auth type=&quot;hash&quot;&gt;********&lt;/m2m:auth&gt;"))
        << junit;
    if (haveProgram("xmllint")) {
        const std::string check = "xmllint --noout --schema " + std::string(ZENTRIX_SOURCE_DIR) +
                                  "/tests/data/junit.xsd suites.xml";
        EXPECT_EQ(std::system(check.c_str()), 0) << junit;
    }
    const std::string html = readFileBytes("suites.html");
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>")) << html;
    EXPECT_FALSE(contains(html, "<script")) << html;
    EXPECT_FALSE(contains(html, "src=")) << html;
    EXPECT_TRUE(contains(html, "its delivery report arrives within a minute")) << html;

    // Every exchange is in the history with its suite, row and step.
    const ProgramOutput history = runProgram(ZENTRIX_CLI_EXE, {"history", "--suite", "refusals", "--json"});
    EXPECT_EQ(history.exitCode, 0) << history.err;
    const std::vector<std::string> kept = linesOf(history.out);
    ASSERT_EQ(kept.size(), 4u) << history.out;
    EXPECT_EQ(textOf(parsedJson(kept[0]), "step"), "a wrong hash is refused with 403 and reason bad-hash");
    EXPECT_EQ(textOf(parsedJson(kept[3]), "suite"), "refusals");
    EXPECT_EQ(textOf(parsedJson(kept[3]), "action"), "cli suite confirm");

    // Every record of the run: output, reports, log, history.
    std::vector<std::string> records = {run.out, run.err, junit, html, readFileBytes("Marendolog.txt")};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(workDir_.path() / "data"))
        if (entry.is_regular_file())
            records.push_back(readFileBytes(entry.path()));
    for (const std::string& record : records)
        EXPECT_FALSE(contains(record, partnerPassword));
}

TEST_F(CliSuite, VerdictsAndExitStatusesOfATableOfSuites) {
    // A plain HTTP server for the expectations the simulator's answers cannot show.
    const std::string xml =
        "<?xml version=\"1.0\"?>\n<answer xmlns=\"urn:answer\" status=\"ok\"><item>1</item>"
        "<item>2</item></answer>";
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nX-Trace: abc-123\r\nContent-Length: " +
        std::to_string(xml.size()) + "\r\n\r\n" + xml;
    ScriptedServer server({{script::readRequest(), script::send(answer), script::close()}});
    writeFileBytes(workDir_.path() / "answer.xsd", R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="urn:answer" xmlns="urn:answer"
           elementFormDefault="qualified">
  <xs:element name="answer"><xs:complexType><xs:sequence>
    <xs:element name="item" type="xs:integer" maxOccurs="unbounded"/>
  </xs:sequence><xs:attribute name="status" type="xs:string"/></xs:complexType></xs:element>
</xs:schema>
)");
    writeFileBytes(workDir_.path() / "strict.xsd", R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="urn:answer" xmlns="urn:answer"
           elementFormDefault="qualified">
  <xs:element name="answer"><xs:complexType><xs:sequence>
    <xs:element name="item" type="xs:integer" maxOccurs="1"/>
  </xs:sequence><xs:attribute name="status" type="xs:string"/></xs:complexType></xs:element>
</xs:schema>
)");
    writeFileBytes(workDir_.path() / "rows.csv", "name,msisdn\nfirst,+42000000001\nsecond,+42000000002\n");
    const std::string request = "    request: { url: \"" + server.url("/answer") + "\" }\n";

    struct Case {
        std::string label;
        std::string steps; // after "suite: t\n"
        int exitStatus;
        std::vector<std::string> says;
    };
    const std::vector<Case> cases = {
        {"every kind of expectation holding on a namespaced answer",
         "namespaces: { a: \"urn:answer\" }\nsteps:\n  - name: answer\n" + request +
             "    expect:\n      - status: 2xx\n      - { header: X-Trace, matches: \"^abc-[0-9]+$\" }\n"
             "      - { header: X-Missing, absent: true }\n      - { xpath: /a:answer/@status, equals: ok }\n"
             "      - { xpath: //a:item, count: 2 }\n      - schema: answer.xsd\n"
             "      - body: { contains: \"<item>2</item>\" }\n      - time: \"< 30s\"\n",
         0,
         {"\u2713 t: answer (200, "}},
        {"an XPath expectation failing names the line, the expression and what it found",
         "namespaces: { a: \"urn:answer\" }\nsteps:\n  - name: answer\n" + request +
             "    expect:\n      - { xpath: //a:item, count: 3 }\n",
         1,
         {"\u2717 t: answer (200, ", "t.suite.yaml:7:"}},
        {"a request with its own header lines and body",
         "steps:\n  - name: own\n    request: { method: POST, url: \"" + server.url("/own") +
             "\", headers: [\"X-Own: yes\", \"Content-Type: application/xml\"], body: \"<q/>\" }\n",
         0,
         {"\u2713 t: own (200, "}},
        {"a request with another method",
         "steps:\n  - name: put\n    request: { method: PUT, url: \"" + server.url("/put") +
             "\", body: \"<p/>\" }\n  - name: delete\n    request: { method: DELETE, url: \"" +
             server.url("/delete") + "\" }\n",
         0,
         {"\u2713 t: put (200, ", "\u2713 t: delete (200, "}},
        {"a schema the answer breaks",
         "steps:\n  - name: answer\n" + request + "    expect:\n      - schema: strict.xsd\n",
         1,
         {"\u2717 t: answer"}},
        {"an answer outside 2xx fails a step without a status expectation",
         "steps:\n  - name: refused\n    post-message: { password: wrong }\n",
         1,
         {"\u2717 t: refused (403, "}},
        {"captures across steps, and a teardown after a failure",
         "steps:\n  - name: sent\n    post-message: {}\n"
         "    capture: { said: { xpath: \"string(/receipt/@status)\" } }\n"
         "  - name: fails\n    post-message: {}\n    expect: [ { status: 500 } ]\n"
         "  - name: skipped after it\n    wait: 10ms\n"
         "teardown:\n  - name: cleans up\n    post-message: {}\n"
         "    expect: [ { xpath: /receipt/@status, equals: \"${said}\" } ]\n",
         1,
         {"\u2713 t: sent (200, ", "\u2717 t: fails (200, ", "- t: skipped after it (not run",
          "\u2713 t: cleans up"}},
        {"the gateway's certificate lasting long enough, and not as long as asked",
         "steps:\n  - name: lasts\n    post-message: {}\n    expect: [ { certificate: { expires-in: \"> "
         "30d\" } } ]\n"
         "  - name: not so long\n    post-message: {}\n"
         "    expect: [ { certificate: { expires-in: \"> 3650d\" } } ]\n",
         1,
         {"\u2713 t: lasts (200, ", "\u2717 t: not so long (200, "}},
        {"an until that never holds expires with status 5",
         "steps:\n  - name: never there\n    download: {}\n"
         "    until: { every: 100ms, within: 1s, xpath: \"//report[@message-id='none']\" }\n",
         5,
         {"\u2717 t: never there"}},
        {"rows from a data file, each named",
         "data: { file: rows.csv }\nsteps:\n  - name: sent\n    post-message: { msisdn: \"${msisdn}\" }\n",
         0,
         {"\u2713 t [first]: sent", "\u2713 t [second]: sent"}},
        {"a name that is not defined is found before anything is sent",
         "steps:\n  - name: sent\n    post-message: { msisdn: \"${nobody}\" }\n",
         2,
         {"t.suite.yaml:4:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeFileBytes(workDir_.path() / "t.suite.yaml", "suite: t\n" + c.steps);
        const size_t before = simulatorLines();
        const ProgramOutput run = suite({"run", "t.suite.yaml", "--timeout", "5"});
        EXPECT_EQ(run.exitCode, c.exitStatus) << run.out << run.err;
        for (const std::string& part : c.says)
            EXPECT_TRUE(contains(run.out + run.err, part)) << part << "\n" << run.out << run.err;
        if (c.exitStatus == 2) {
            EXPECT_EQ(simulatorLines(), before) << "something was sent";
        }
    }

    // The request went as written: its own Content-Type alone, its body.
    const std::vector<std::string> requests = server.requests();
    const auto own = std::find_if(requests.begin(), requests.end(),
                                  [](const std::string& r) { return contains(r, "X-Own: yes\r\n"); });
    ASSERT_NE(own, requests.end());
    EXPECT_TRUE(own->starts_with("POST /own HTTP/1.1\r\n")) << *own;
    EXPECT_TRUE(contains(*own, "Content-Type: application/xml\r\n")) << *own;
    EXPECT_EQ(own->find("Content-Type:"), own->rfind("Content-Type:")) << *own;
    EXPECT_TRUE(own->ends_with("\r\n\r\n<q/>")) << *own;

    // Other methods go as written, with their body.
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const std::string& r) {
        return r.starts_with("PUT /put HTTP/1.1\r\n") && r.ends_with("\r\n\r\n<p/>");
    }));
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const std::string& r) {
        return r.starts_with("DELETE /delete HTTP/1.1\r\n");
    }));

    // A log that cannot take the records: exit status 4, and the step says why.
    writeFileBytes(workDir_.path() / "t.suite.yaml",
                   "suite: t\nsteps:\n  - name: sent\n    post-message: {}\n");
    const ProgramOutput full = suite({"run", "t.suite.yaml", "--log", "/dev/full"});
    EXPECT_EQ(full.exitCode, 4) << full.out << full.err;
    EXPECT_TRUE(contains(full.out, "records not written")) << full.out;
}

TEST_F(CliSuite, LintGivesEachProblemWithItsLineAndColumnAndExitsTwo) {
    writeFileBytes(workDir_.path() / "good.suite.yaml", starterSuite());
    writeFileBytes(workDir_.path() / "bad.suite.yaml", "suite: bad\nsteps:\n  - name: one\n    fetch: {}\n");
    writeFileBytes(workDir_.path() / "xpath.suite.yaml",
                   "suite: xpath\nsteps:\n  - download: {}\n    expect:\n      - { xpath: \"//[\" }\n");
    const ProgramOutput good = runProgram(ZENTRIX_CLI_EXE, {"suite", "lint", "good.suite.yaml"});
    EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
    const ProgramOutput bad = runProgram(
        ZENTRIX_CLI_EXE, {"suite", "lint", "good.suite.yaml", "bad.suite.yaml", "xpath.suite.yaml"});
    EXPECT_EQ(bad.exitCode, 2) << bad.out << bad.err;
    EXPECT_TRUE(contains(bad.err, "bad.suite.yaml:4:5: unknown key 'fetch'")) << bad.err;
    EXPECT_TRUE(contains(bad.err, "xpath.suite.yaml:5:")) << bad.err;
    EXPECT_TRUE(contains(bad.out, "good.suite.yaml: no problems")) << bad.out;
}

TEST_F(CliSuite, NewWritesTheShippedRoadSuite) {
    const ProgramOutput run = runProgram(ZENTRIX_CLI_EXE, {"suite", "new"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, readFileBytes(example("road.suite.yaml")));
    EXPECT_EQ(runProgram(ZENTRIX_CLI_EXE, {"suite", "new", "--output", "mine.suite.yaml"}).exitCode, 0);
    EXPECT_EQ(readFileBytes("mine.suite.yaml"), run.out);
    // An existing file is not written over.
    EXPECT_EQ(runProgram(ZENTRIX_CLI_EXE, {"suite", "new", "--output", "mine.suite.yaml"}).exitCode, 2);
}

TEST_F(CliSuite, JsonLinesAndTapReadBack) {
    const ProgramOutput json = suite({"run", example("refusals.suite.yaml"), "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.out << json.err;
    const std::vector<std::string> lines = linesOf(json.out);
    ASSERT_EQ(lines.size(), 6u) << json.out; // four steps, the suite, the run
    for (size_t i = 0; i < 4; ++i) {
        const QJsonObject step = parsedJson(lines[i]);
        EXPECT_EQ(textOf(step, "type"), "step");
        EXPECT_EQ(textOf(step, "suite"), "refusals");
        EXPECT_EQ(textOf(step, "outcome"), "held");
        EXPECT_EQ(textOf(step, "kind"), i < 3 ? "post-message" : "confirm");
        EXPECT_EQ(step.value(QStringLiteral("status")).toInt(), i < 3 ? 403 : 404);
        EXPECT_TRUE(step.value(QStringLiteral("failures")).isArray());
    }
    const QJsonObject summary = parsedJson(lines[4]);
    EXPECT_EQ(textOf(summary, "type"), "suite");
    EXPECT_EQ(summary.value(QStringLiteral("held")).toInt(), 4);
    EXPECT_EQ(parsedJson(lines[5]).value(QStringLiteral("exit_status")).toInt(), 0);

    writeFileBytes(workDir_.path() / "mixed.suite.yaml",
                   "suite: mixed\nsteps:\n  - name: holds\n    confirm: { session: nobody }\n"
                   "    expect: [ { status: 404 } ]\n  - name: fails\n"
                   "    confirm: { session: nobody }\n    expect: [ { status: 200 } ]\n"
                   "  - name: skipped\n    wait: 1ms\n");
    const ProgramOutput tap = suite({"run", "mixed.suite.yaml", "--tap"});
    EXPECT_EQ(tap.exitCode, 1) << tap.out << tap.err;
    const std::vector<std::string> tapLines = linesOf(tap.out);
    ASSERT_GE(tapLines.size(), 4u) << tap.out;
    EXPECT_EQ(tapLines[0], "TAP version 13");
    std::vector<std::string> tests;
    bool inBlock = false;
    for (const std::string& line : tapLines) {
        if (line == "  ---")
            inBlock = true;
        else if (line == "  ...")
            inBlock = false;
        else if (!inBlock && (line.starts_with("ok ") || line.starts_with("not ok ")))
            tests.push_back(line);
    }
    EXPECT_FALSE(inBlock) << tap.out;
    ASSERT_EQ(tests.size(), 3u) << tap.out;
    EXPECT_TRUE(tests[0].starts_with("ok 1 - mixed: holds")) << tap.out;
    EXPECT_TRUE(tests[1].starts_with("not ok 2 - mixed: fails")) << tap.out;
    EXPECT_TRUE(tests[2].starts_with("ok 3 - mixed: skipped # SKIP")) << tap.out;
    EXPECT_TRUE(contains(tap.out, "\n1..3\n")) << tap.out;
    EXPECT_TRUE(contains(tap.out, "expected: ")) << tap.out;
}

TEST_F(CliSuite, AMailboxIsHeldFromTheFirstDownloadToTheLastConfirm) {
    writeFileBytes(workDir_.path() / "box.suite.yaml",
                   "suite: box\nsteps:\n  - download: {}\n  - wait: 1s\n  - confirm: {}\n");
    // Held by another run: this one waits, says so, and gives up at its limit.
    TFileLock other;
    ASSERT_EQ(other.acquire(mailboxLockFile("VantrySMS_01", base() + "sender"), std::chrono::milliseconds(0)),
              0);
    const ProgramOutput blocked = suite({"run", "box.suite.yaml", "--lock-wait", "1"});
    EXPECT_EQ(blocked.exitCode, 3) << blocked.out << blocked.err;
    EXPECT_TRUE(contains(blocked.err, "waiting up to 1 s for the mailbox of partner VantrySMS_01"))
        << blocked.err;
    EXPECT_TRUE(contains(blocked.out, "still held by another run")) << blocked.out;
    other.release();

    // Two runs at once: the second's download waits for the first's confirm.
    const size_t before = simulatorLines();
    ProgramRun first(ZENTRIX_CLI_EXE,
                     {"suite", "run", "box.suite.yaml", "--sending-url", base() + "receiver",
                      "--receiving-url", base() + "sender", "--confirm-url", base() + "confirm",
                      "--pin-sha256", fingerprint_, "--password-env", "PW", "--log", "first.log"},
                     {{{"PW", partnerPassword}}, std::nullopt});
    const ProgramOutput second = suite({"run", "box.suite.yaml", "--log", "second.log"});
    const ProgramOutput firstRun = first.wait();
    EXPECT_EQ(firstRun.exitCode, 0) << firstRun.out << firstRun.err;
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    std::vector<std::string> order;
    const std::vector<std::string> lines = simulator_->lines();
    for (size_t i = before; i < lines.size(); ++i) {
        if (contains(lines[i], "GET /premiumsms/sender"))
            order.push_back("download");
        else if (contains(lines[i], "GET /premiumsms/confirm"))
            order.push_back("confirm");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"download", "confirm", "download", "confirm"}))
        << testing::PrintToString(lines);
}

TEST_F(CliSuite, AProductionProfileRunsOnlyWithProductionAndADryRunSendsNothing) {
    writeFileBytes(workDir_.path() / "live.ini",
                   "[profile]\nname=live\npartner=VantrySMS_01\nsending-url=" + base() +
                       "receiver\nreceiving-url=" + base() + "sender\nconfirm-url=" + base() +
                       "confirm\nproduction=true\n");
    ASSERT_EQ(runProgram(ZENTRIX_CLI_EXE, {"profiles", "import", "live.ini"}).exitCode, 0);
    writeFileBytes(workDir_.path() / "live.suite.yaml",
                   "suite: live\nprofile: live\nsteps:\n  - post-message: {}\n");
    const size_t before = simulatorLines();
    const ProgramOutput refused =
        runProgram(ZENTRIX_CLI_EXE,
                   {"suite", "run", "live.suite.yaml", "--pin-sha256", fingerprint_, "--password-env", "PW"},
                   {{{"PW", partnerPassword}}, std::nullopt});
    EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
    EXPECT_TRUE(contains(refused.err, "marked production")) << refused.err;
    // The same Sending URL reached without the profile is still production.
    writeFileBytes(workDir_.path() / "plain.suite.yaml", "suite: plain\nsteps:\n  - post-message: {}\n");
    EXPECT_EQ(suite({"run", "plain.suite.yaml"}).exitCode, 2);
    EXPECT_EQ(simulatorLines(), before);

    const ProgramOutput dry = suite({"run", "plain.suite.yaml", "--dry-run", "--production"});
    EXPECT_EQ(dry.exitCode, 0) << dry.out << dry.err;
    EXPECT_TRUE(contains(dry.out, "would send (plain: post-message):\nPOST " + base() + "receiver"))
        << dry.out;
    EXPECT_TRUE(contains(dry.out, "<m2m:auth type=\"hash\">********</m2m:auth>")) << dry.out;
    EXPECT_EQ(simulatorLines(), before);
    EXPECT_FALSE(std::filesystem::exists("Marendolog.txt"));

    const ProgramOutput allowed = suite({"run", "plain.suite.yaml", "--production"});
    EXPECT_EQ(allowed.exitCode, 0) << allowed.out << allowed.err;
}

TEST_F(CliSuite, ShardsDealRowsOutInTurnAndJobsRunSuitesAtOnce) {
    writeFileBytes(workDir_.path() / "rows.suite.yaml",
                   "suite: rows\ndata: [ {name: a}, {name: b}, {name: c} ]\n"
                   "steps:\n  - wait: 10ms\n");
    writeFileBytes(workDir_.path() / "one.suite.yaml", "suite: one\nsteps:\n  - wait: 10ms\n");
    const auto rowsOf = [](const ProgramOutput& run) {
        std::vector<std::string> rows;
        for (const std::string& line : linesOf(run.out))
            if (const QJsonObject object = parsedJson(line); textOf(object, "type") == "step")
                rows.push_back(textOf(object, "suite") + "/" + textOf(object, "row"));
        return rows;
    };
    const ProgramOutput first =
        suite({"run", "rows.suite.yaml", "one.suite.yaml", "--shard", "1/2", "--json"});
    const ProgramOutput second =
        suite({"run", "rows.suite.yaml", "one.suite.yaml", "--shard", "2/2", "--json"});
    EXPECT_EQ(rowsOf(first), (std::vector<std::string>{"rows/a", "rows/c"})) << first.out << first.err;
    EXPECT_EQ(rowsOf(second), (std::vector<std::string>{"rows/b", "one/"})) << second.out << second.err;

    // --data puts a file's rows in place of a suite's own.
    writeFileBytes(workDir_.path() / "other.csv", "name,msisdn\nx,+1\ny,+2\n");
    const ProgramOutput data =
        suite({"run", "rows.suite.yaml", "one.suite.yaml", "--data", "other.csv", "--json"});
    EXPECT_EQ(rowsOf(data), (std::vector<std::string>{"rows/x", "rows/y", "one/x", "one/y"}))
        << data.out << data.err;

    // Two suites on one mailbox beside the others: each keeps it from download to confirm.
    for (const char* name : {"box1", "box2"})
        writeFileBytes(
            workDir_.path() / (std::string(name) + ".suite.yaml"),
            "suite: " + std::string(name) +
                "\nsteps:\n  - download: {}\n    expect: [ { xpath: /reports/@count, exists: true } ]\n"
                "  - wait: 200ms\n  - confirm: {}\n");
    const ProgramOutput jobs = suite({"run", "rows.suite.yaml", "one.suite.yaml", "box1.suite.yaml",
                                      "box2.suite.yaml", "--jobs", "3", "--json", "--no-log"});
    EXPECT_EQ(jobs.exitCode, 0) << jobs.out << jobs.err;
    std::vector<std::string> all = rowsOf(jobs);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"box1/", "box1/", "box1/", "box2/", "box2/", "box2/", "one/",
                                             "rows/a", "rows/b", "rows/c"}));
}

} // namespace

// A challenge plays every fault on a simulator of its own: a suite that catches them all passes,
// one that lacks an expectation names the fault it missed; nothing goes to the configured gateway.
TEST_F(CliSuite, AChallengeNamesTheFaultsASuiteMisses) {
    const std::string quickRoad =
        "suite: quick road\nsteps:\n"
        "  - name: accepted\n    post-message: {}\n    expect:\n"
        "      - status: 200\n      - { xpath: /receipt/@status, equals: accepted }\n"
        "      - { xpath: /receipt/@message-id, equals: \"${message_id}\" }\n"
        "      - { xpath: /receipt/*, absent: true }\n"
        "  - name: reported\n    download: {}\n"
        "    until: { every: 200ms, within: 3s, xpath: \"//report[@message-id='${message_id}']\" }\n"
        "    expect:\n"
        "      - { xpath: \"//report[@message-id='${message_id}']/@status\", equals: delivered }\n"
        "COUNT"
        "  - name: confirmed\n    confirm: {}\n"
        "    expect: [ { xpath: /confirmation/@status, equals: confirmed } ]\n"
        "  - name: gone\n    download: {}\n"
        "    expect: [ { xpath: \"//report[@message-id='${message_id}']\", absent: true } ]\n";
    std::string all = quickRoad;
    all.replace(all.find("COUNT"), 5,
                "      - { xpath: \"//report[@message-id='${message_id}']\", count: 1 }\n");
    std::string lacking = quickRoad;
    lacking.replace(lacking.find("COUNT"), 5, "");
    writeFileBytes(workDir_.path() / "all.suite.yaml", all);
    writeFileBytes(workDir_.path() / "lacking.suite.yaml", lacking);
    const size_t before = simulatorLines();

    const ProgramOutput caught =
        suite({"challenge", "all.suite.yaml", "--timeout", "2", "--junit", "all.xml"});
    EXPECT_EQ(caught.exitCode, 0) << caught.out << caught.err;
    EXPECT_TRUE(contains(caught.out, "11 faults: 11 caught, 0 missed")) << caught.out;
    EXPECT_TRUE(contains(caught.out, "report-duplicate  reported (")) << caught.out;
    const std::string junit = readFileBytes(workDir_.path() / "all.xml");
    EXPECT_TRUE(contains(junit, "tests=\"11\" failures=\"0\"")) << junit;

    const ProgramOutput missed = suite({"challenge", "lacking.suite.yaml", "--timeout", "2", "--json"});
    EXPECT_EQ(missed.exitCode, 1) << missed.out << missed.err;
    EXPECT_TRUE(contains(missed.out, "{\"fault\": \"report-duplicate\", \"caught\": false, \"by\": \"\"}"))
        << missed.out;
    EXPECT_TRUE(contains(missed.out, "{\"fault\": \"status-500\", \"caught\": true")) << missed.out;
    EXPECT_EQ(simulatorLines(), before) << "the configured gateway was asked";
}

// The challenge plays the faults the simulator knows, every one of them: the names its --help
// lists under "Faults", in its order.
TEST_F(CliSuite, AChallengePlaysEveryFaultTheSimulatorKnows) {
    const ProgramOutput help = runProgram(GATEWAY_SIM_EXE, {"--help"});
    std::vector<std::string> listed;
    const size_t from = help.out.find("Faults ");
    ASSERT_NE(from, std::string::npos) << help.out;
    std::istringstream lines(help.out.substr(help.out.find('\n', help.out.find('\n', from) + 1) + 1));
    for (std::string line; std::getline(lines, line) && line.starts_with("  ");)
        listed.push_back(line.substr(2, line.find(' ', 2) - 2));
    const ProgramOutput run = suite({"challenge", "missing.suite.yaml"});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(listed, simulatorFaults());
}

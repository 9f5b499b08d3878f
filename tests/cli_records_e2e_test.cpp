// zentrix-cli as a process against raw loopback servers: what its records keep of each request
// that went out (the history, the activity log, standard output, the JUnit report), with no
// secret in any of them, and exports that read back as HTTP.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "FileBytes.h"
#include "Library/unHistory.h"
#include "LoopbackServer.h"
#include "ProgramRun.h"
#include "ScriptedServer.h"
#include "TempWorkingDir.h"

namespace {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string chunk(const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + (data.empty() ? "" : "\r\n");
}

std::string response(const std::string& statusLine, const std::string& body) {
    return statusLine + "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Each run with settings and history folders of the test's own working folder.
class CliRecords : public testing::Test {
protected:
    ProgramOutput cli(std::vector<std::string> arguments) const {
        return runProgram(ZENTRIX_CLI_EXE, arguments,
                          {{{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                            {"XDG_DATA_HOME", (dir.path() / "data").string()},
                            {"PW", "pa55word"}},
                           std::nullopt});
    }

    ProgramOutput send(const std::string& url, std::vector<std::string> options = {}) const {
        std::vector<std::string> arguments = {"send", "--sending-url", url,     "--password-env",
                                              "PW",   "--basic",       "--log", "activity.log"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return cli(arguments);
    }

    [[nodiscard]] std::filesystem::path historyFile() const {
        return dir.path() / "data" / "Vantry" / "history.db";
    }

    THistoryRecord latestEntry() const {
        THistoryStore store(historyFile());
        const std::vector<THistoryRow> rows = store.rows({}, 1);
        if (rows.empty())
            return {};
        return store.record(rows.front().id).value_or(THistoryRecord{});
    }

    // Everything the runs wrote that a secret must not reach.
    [[nodiscard]] std::string everythingWritten(const std::vector<ProgramOutput>& runs) const {
        std::string all;
        for (const ProgramOutput& run : runs)
            all += run.out + run.err;
        for (const char* file : {"activity.log", "report.xml", "exchange.http"})
            if (std::filesystem::exists(dir.path() / file))
                all += readFileBytes(dir.path() / file);
        return all + historyBytes();
    }

    // The history file and its write-ahead log as they lie on the disk.
    [[nodiscard]] std::string historyBytes() const {
        std::string all;
        for (const char* suffix : {"", "-wal"})
            if (const auto file = historyFile().string() + suffix; std::filesystem::exists(file))
                all += readFileBytes(file);
        return all;
    }

    TTempWorkingDir dir;
};

// The curl command goes to a terminal or a CI log: an Authorization line of the extra headers
// is masked there as in the history, for a request that went out as for one that did not.
TEST_F(CliRecords, ACurlCommandHoldsNoAuthorizationValue) {
    writeFileBytes(dir.path() / "headers.txt", "Authorization: Bearer T0KEN-SECRET\r\nX-Tag: a\r\n");
    ScriptedServer answering({{script::readRequest(), script::send(response("HTTP/1.1 200 OK", "<ok/>"))}});
    for (const std::string& url :
         {answering.url("/r"), "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/r"}) {
        SCOPED_TRACE(url);
        const ProgramOutput run = send(url, {"--curl", "--headers-file", "headers.txt"});
        EXPECT_TRUE(contains(run.out, "X-Tag: a")) << run.out;
        EXPECT_TRUE(contains(run.out, "Authorization: ********")) << run.out;
        EXPECT_FALSE(contains(run.out + run.err, "T0KEN-SECRET")) << run.out;
    }
}

TEST_F(CliRecords, APasswordInTheAddressIsWrittenNowhere) {
    const std::string port = std::to_string(unusedLoopbackPort());
    const std::string url = "http://VantrySMS_01:PASSWORD@127.0.0.1:" + port + "/premiumsms/receiver";
    const std::string masked = "http://********@127.0.0.1:" + port + "/premiumsms/receiver";

    std::vector<ProgramOutput> runs;
    runs.push_back(send(url, {"--curl"}));
    EXPECT_EQ(runs.back().exitCode, 3) << runs.back().out << runs.back().err;
    EXPECT_TRUE(contains(runs.back().out, "send: POST " + masked)) << runs.back().out;
    runs.push_back(send(url, {"--json", "--junit", "report.xml"}));
    EXPECT_EQ(runs.back().exitCode, 3) << runs.back().out << runs.back().err;
    // A port that is no number is told before anything is sent, the address masked too.
    runs.push_back(send("http://VantrySMS_01:PASSWORD@127.0.0.1:x/premiumsms/receiver"));
    EXPECT_EQ(runs.back().exitCode, 2) << runs.back().err;
    EXPECT_TRUE(contains(runs.back().err, "http://********@127.0.0.1:x/")) << runs.back().err;

    const THistoryRecord entry = latestEntry();
    EXPECT_EQ(entry.url, masked);
    EXPECT_EQ(entry.errorCode, 12005);
    runs.push_back(cli({"history", "--grep", "PASSWORD", "--json"}));
    EXPECT_TRUE(runs.back().out.empty()) << runs.back().out; // nor in the full-text index
    runs.push_back(cli({"history", "--json"}));
    runs.push_back(cli({"history", "show", std::to_string(entry.id), "--body"}));
    runs.push_back(cli({"history", "export", std::to_string(entry.id), "--output", "exchange.http"}));

    const std::string written = everythingWritten(runs);
    EXPECT_FALSE(contains(written, "PASSWORD"));
    EXPECT_TRUE(contains(readFileBytes(dir.path() / "activity.log"), masked));
}

TEST_F(CliRecords, AuthorizationLinesOfAnySpellingAreMaskedInTheHistory) {
    const std::vector<std::string> spellings = {" Authorization: SECRET-1", "Authorization :SECRET-2",
                                                "\tAuthorization: SECRET-3", "Proxy-Authorization : SECRET-4",
                                                "authorization: SECRET-5"};
    for (const std::string& spelling : spellings) {
        ScriptedServer server(
            {{script::readRequest(), script::send(response("HTTP/1.1 200 OK", "<receipt/>"))}});
        writeFileBytes(dir.path() / "headers.txt", "X-Kept: visible\r\n" + spelling + "\r\n");
        const ProgramOutput run = send(server.url("/premiumsms/receiver"), {"--headers-file", "headers.txt"});
        const THistoryRecord entry = latestEntry();
        EXPECT_NE(entry.id, 0) << spelling << ": " << run.out << run.err;
        EXPECT_TRUE(contains(entry.extraHeaders, "X-Kept: visible")) << entry.extraHeaders;
        for (const std::string* text : {&entry.extraHeaders, &entry.requestHeaders})
            EXPECT_FALSE(contains(*text, "SECRET")) << spelling << " in\n" << *text;
    }
    // The activity log keeps its Part's own masking; the history masks every such line.
    EXPECT_FALSE(contains(historyBytes(), "SECRET"));
}

TEST_F(CliRecords, AContentLengthThatIsNoNumberIsKeptAndTold) {
    ScriptedServer server(
        {{script::readRequest(), script::send("HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n<receipt/>"),
          script::hang()}});
    const ProgramOutput run = send(server.url("/premiumsms/receiver"), {"--junit", "report.xml"});
    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "-> HTTP/1.1 200 OK (incomplete) in ")) << run.out;
    EXPECT_TRUE(contains(run.out,
                         "the gateway answered with a Content-Length that is no number: 'abc' is not a "
                         "valid integer value"))
        << run.out;
    EXPECT_FALSE(contains(run.out, "no answer")) << run.out;
    EXPECT_TRUE(contains(readFileBytes(dir.path() / "report.xml"), "type=\"incomplete-answer\""));

    const THistoryRecord entry = latestEntry();
    EXPECT_EQ(entry.action, "cli send");
    EXPECT_EQ(entry.outcome, "failed");
    EXPECT_EQ(entry.status, 200);
    EXPECT_EQ(entry.errorCode, 0);
    EXPECT_EQ(entry.errorText, "'abc' is not a valid integer value");
    EXPECT_TRUE(entry.requestHeaders.starts_with("POST /premiumsms/receiver HTTP/1.1\r\n"))
        << entry.requestHeaders;
    EXPECT_TRUE(contains(entry.requestBody, "<m2m:auth type=\"basic\">********</m2m:auth>"))
        << entry.requestBody;
    EXPECT_TRUE(contains(entry.responseHeaders, "Content-Length: abc")) << entry.responseHeaders;
    // The window's log records of a stopped exchange are left out here too.
    EXPECT_FALSE(contains(readFileBytes(dir.path() / "activity.log"), "\r\nRESPONSE\r\n"));
}

// One HTTP message read from the front of `text`: its header block and the body its framing
// lines describe; nothing when the framing does not fit what follows.
struct Message {
    std::string head;
    std::string body;
};

std::optional<Message> readMessage(std::string_view& text) {
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return std::nullopt;
    Message message{std::string(text.substr(0, end + 4)), {}};
    text.remove_prefix(end + 4);
    if (contains(message.head, "Transfer-Encoding"))
        return std::nullopt;
    const size_t length = message.head.find("\r\nContent-Length: ");
    if (length == std::string::npos)
        return message;
    const size_t size = std::stoul(message.head.substr(length + 18));
    if (size > text.size())
        return std::nullopt;
    message.body = std::string(text.substr(0, size));
    text.remove_prefix(size);
    return message;
}

TEST_F(CliRecords, AnExportReadsBackAsHttp) {
    const std::string answer = "<receipt status=\"accepted\">chunked answer</receipt>";
    ScriptedServer server(
        {{script::readRequest(),
          script::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/xml\r\n\r\n" +
                       chunk(answer.substr(0, 16)) + chunk(answer.substr(16)) + chunk({}) + "\r\n")}});
    const ProgramOutput run = send(server.url("/premiumsms/receiver"));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const THistoryRecord entry = latestEntry();
    const ProgramOutput exported =
        cli({"history", "export", std::to_string(entry.id), "--output", "exchange.http"});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;

    const std::string file = readFileBytes(dir.path() / "exchange.http");
    std::string_view rest = file;
    const std::optional<Message> request = readMessage(rest);
    ASSERT_TRUE(request) << file;
    EXPECT_TRUE(request->head.starts_with("POST /premiumsms/receiver HTTP/1.1\r\n")) << request->head;
    EXPECT_TRUE(request->body.ends_with("</m2m:request>\r\n")) << request->body; // masked, whole
    EXPECT_TRUE(contains(request->body, ">********</m2m:auth>")) << request->body;
    ASSERT_TRUE(rest.starts_with("\r\nHTTP/1.1 200 OK\r\n")) << rest;
    rest.remove_prefix(2);
    const std::optional<Message> reply = readMessage(rest);
    ASSERT_TRUE(reply) << file;
    EXPECT_EQ(reply->body, answer);
    EXPECT_TRUE(rest.empty()) << rest;
}

TEST_F(CliRecords, TheCurlCommandOfAFailedStepCarriesTheLinesOfASuccess) {
    // The line after the step's: its curl command.
    const auto curlOf = [](const ProgramOutput& run) {
        const size_t at = run.out.find('\n');
        return at == std::string::npos ? std::string()
                                       : run.out.substr(at + 1, run.out.find('\n', at + 1) - at - 1);
    };
    // The header arguments: the body (a new message each time) left aside.
    const auto headerArguments = [](const std::string& command) {
        std::vector<std::string> lines;
        for (size_t at = command.find(" -H "); at != std::string::npos; at = command.find(" -H ", at + 1))
            lines.push_back(command.substr(at + 4, command.find(" -", at + 4) - at - 4));
        return lines;
    };
    ScriptedServer answering(
        {{script::readRequest(), script::send(response("HTTP/1.1 200 OK", "<receipt/>"))}});
    ScriptedServer breaking({{script::readRequest(), script::reset()}});
    const ProgramOutput succeeded = send(answering.url("/r"), {"--curl"});
    const ProgramOutput failed = send(breaking.url("/r"), {"--curl"});
    const ProgramOutput unsent =
        send("http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/r", {"--curl"});
    EXPECT_EQ(succeeded.exitCode, 0) << succeeded.out << succeeded.err;
    EXPECT_EQ(failed.exitCode, 3) << failed.out;
    EXPECT_EQ(unsent.exitCode, 3) << unsent.out;

    // The Host lines name the two servers' ports; curl names the host itself when none is given.
    const auto withoutHost = [&](const ProgramOutput& run) {
        std::vector<std::string> lines = headerArguments(curlOf(run));
        std::erase_if(lines, [](const std::string& line) { return line.starts_with("'Host: "); });
        return lines;
    };
    const std::vector<std::string> sent = withoutHost(succeeded);
    ASSERT_FALSE(sent.empty()) << succeeded.out;
    EXPECT_EQ(withoutHost(failed), sent) << curlOf(failed);
    // Nothing went out: the lines the request was to carry.
    std::vector<std::string> toSend = withoutHost(unsent);
    std::vector<std::string> sorted = sent;
    std::sort(toSend.begin(), toSend.end());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(toSend, sorted) << curlOf(unsent);
}

TEST_F(CliRecords, ShowWritesControlCharactersEscapedUnlessRaw) {
    const std::string body = "<error>\x1b]0;title\x07\x1b[2J\r\n\tnext\rline\x9b</error>";
    ScriptedServer server({{script::readRequest(), script::send(response("HTTP/1.1 403 Forbidden", body))}});
    ASSERT_EQ(send(server.url("/r")).exitCode, 1);
    const std::string id = std::to_string(latestEntry().id);

    const ProgramOutput shown = cli({"history", "show", id, "--body"});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_TRUE(contains(shown.out, "<error>\\x1B]0;title\\x07\\x1B[2J\r\n\tnext\\x0Dline\\x9B</error>"))
        << shown.out;
    for (const char control : {'\x1b', '\x07'})
        EXPECT_FALSE(contains(shown.out, std::string(1, control)));
    EXPECT_TRUE(contains(shown.out, "--- response ---\nHTTP/1.1 403 Forbidden\r\n")) << shown.out;

    const ProgramOutput raw = cli({"history", "show", id, "--body", "--raw"});
    EXPECT_EQ(raw.exitCode, 0) << raw.err;
    EXPECT_TRUE(contains(raw.out, body)) << raw.out;
    EXPECT_EQ(cli({"history", "--raw"}).exitCode, 2);
}

} // namespace

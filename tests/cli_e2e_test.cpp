// zentrix-cli as a process against the gateway simulator process: exit codes, output, the JUnit
// report, the activity log and the stored settings.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Components/Coders/coders.h"
#include "DamagedStore.h"
#include "GatewaySimProcess.h"
#include "Library/unMessage.h"
#include "Library/unProfiles.h"
#include "Library/unRegistry.h"
#include "LoopbackServer.h"
#include "ProgramRun.h"
#include "SettingsSandbox.h"
#include "TempWorkingDir.h"

namespace {

// The simulator is started with this password, and a run authenticates when PW or the stored
// settings carry the same one; a test that wants a refusal passes something else.
const std::string partnerPassword = "partner-secret";
// Settings key the tests write to before starting the command; the command finds the values there
// because both processes see the same XDG folders.
const std::string regroot = "HKEY_CURRENT_USER\\Software\\Vantry\\MarendoTester";

using CliRun = ProgramOutput;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Counts matches that may overlap, because each search restarts one character after the last hit:
// "aa" in "aaa" gives 2. An empty part would match at every position, so pass a non-empty one.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Runs zentrix-cli in the working directory with `environment` added to this process's own.
CliRun runCli(const std::vector<std::string>& arguments,
              const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    // The second setup value is the file-size limit for the child. It stays unset here; the test
    // with the log that fills up calls runProgram itself to set it.
    return runProgram(ZENTRIX_CLI_EXE, arguments, {environment, std::nullopt});
}

// One simulator process serves all tests of this fixture, while each test gets its own working
// folder and settings store. Whatever a test leaves in the simulator is still there for the next
// one, so no test should count on a fresh gateway or on exact report counts.
class CliRoad : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The folder has to exist before the simulator starts, since the simulator keeps its data
        // there, including the cert.pem that the pin test reads.
        simDataFolder_ = std::make_unique<TTempWorkingDir>();
        simulator_ = startSimulator(GATEWAY_SIM_EXE, simDataFolder_->path(), partnerPassword);
        fingerprint_ = simulator_->certificateFingerprint();
        // Each run that pins the certificate needs this value, so the suite stops setting up
        // without it and prints the simulator's output lines to show why.
        ASSERT_FALSE(fingerprint_.empty()) << testing::PrintToString(simulator_->lines());
    }

    static void TearDownTestSuite() {
        // The process goes first, so that it is no longer using its data folder when that folder
        // is removed.
        simulator_.reset();
        simDataFolder_.reset();
    }

    // The variables are set in this process, so they reach both the settings the test saves itself
    // and the child command, which inherits the environment. The last argument, 1, overwrites the
    // values the previous test left; without it a later test would go on using the earlier test's
    // folder.
    void SetUp() override {
        // The settings store of a user who never saved anything, in this test's folder.
        setenv("XDG_CONFIG_HOME", (workDir_.path() / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (workDir_.path() / "data").c_str(), 1);
    }

    static std::string base() {
        return "https://127.0.0.1:" + std::to_string(simulator_->port()) + "/premiumsms/";
    }

    // The gateway's addresses, the pinned certificate and the password from the variable PW.
    static std::vector<std::string> gatewayOptions(std::vector<std::string> more = {}) {
        // The option names the variable and not the password, so a caller must also pass a PW pair
        // to runCli. Extra options go to the end of the list.
        std::vector<std::string> options = {
            "--sending-url",    base() + "receiver", "--receiving-url", base() + "sender", "--confirm-url",
            base() + "confirm", "--pin-sha256",      fingerprint_,      "--password-env",  "PW"};
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }

    // Takes the options by value and puts the command in front of the copy, so the caller's list
    // can be used again for another command, as the pin test does.
    static std::vector<std::string> with(const std::string& command, std::vector<std::string> options) {
        options.insert(options.begin(), command);
        return options;
    }

    static inline std::unique_ptr<TTempWorkingDir> simDataFolder_;
    static inline std::unique_ptr<TGatewaySimProcess> simulator_;
    static inline std::string fingerprint_;
    // GoogleTest builds a new fixture object for each test, so this folder is new each time and
    // exists before SetUp reads its path. Relative names such as road.xml resolve in it, both here
    // and in the command.
    TTempWorkingDir workDir_;
};

TEST_F(CliRoad, RoadSucceedsLogsEveryStepAndExitsZero) {
    const CliRun run =
        runCli(with("road", gatewayOptions({"--junit", "road.xml"})), {{"PW", partnerPassword}});

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // The plain output is one line for each of the three steps: send, download and confirm.
    EXPECT_EQ(occurrences(run.out, "\n"), 3u) << run.out;
    EXPECT_TRUE(contains(run.out, "send: POST " + base() + "receiver")) << run.out;
    EXPECT_TRUE(contains(run.out, "receipt accepted")) << run.out;
    EXPECT_TRUE(contains(run.out, "reports count=")) << run.out;
    EXPECT_TRUE(contains(run.out, "confirmation confirmed count=")) << run.out;
    EXPECT_EQ(occurrences(run.out, "HTTP/1.1 200 OK"), 3u) << run.out;

    const std::string junit = readFileBytes("road.xml");
    EXPECT_TRUE(contains(junit, "tests=\"3\" failures=\"0\" errors=\"0\"")) << junit;

    // The window's records, with the authentication value masked.
    const std::string log = readFileBytes("Marendolog.txt");
    // The titles must come in this order, three for each step. The search moves forward only, so a
    // repeated REQUEST has to be found again after the previous step's records.
    size_t at = 0;
    for (const char* title : {"RECEIVER", "REQUEST", "RESPONSE", "SENDER", "REQUEST", "RESPONSE", "CONFIRM",
                              "REQUEST", "RESPONSE"}) {
        at = log.find(std::string("\r\n") + title + "\r\n", at);
        ASSERT_NE(at, std::string::npos) << title;
        // Moves on by one character and not past the whole title, because the line break that ends
        // one title may also begin the next: in "\r\nRECEIVER\r\nREQUEST\r\n" the first match is
        // at 0 and the second at 10, inside the first.
        ++at;
    }
    EXPECT_TRUE(contains(log, "<m2m:auth type=\"hash\">********</m2m:auth>"));
    EXPECT_TRUE(contains(log, "<receipt status=\"accepted\""));
}

TEST_F(CliRoad, WrongPasswordExitsOneWithTheReasonInTheJunitFile) {
    const CliRun run =
        runCli(with("road", gatewayOptions({"--junit", "road.xml"})), {{"PW", "not-the-password"}});

    // Exit code 1 means that the gateway answered and refused; 3, in the tests below, means that
    // there was no usable answer.
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "403")) << run.out;
    const std::string junit = readFileBytes("road.xml");
    // A refused send ends the road, so of its three steps one fails and the two after it are
    // reported as skipped.
    EXPECT_TRUE(contains(junit, "failures=\"1\" errors=\"0\" skipped=\"2\"")) << junit;
    // The message attribute is left without its closing quote, so further text may follow the
    // reason.
    EXPECT_TRUE(contains(junit, "<failure type=\"refused\" message=\"receipt rejected bad-hash")) << junit;

    // Basic mode is refused for its own reason.
    const CliRun basic = runCli(with("send", gatewayOptions({"--basic", "--junit", "send.xml"})),
                                {{"PW", "not-the-password"}});
    EXPECT_EQ(basic.exitCode, 1) << basic.out << basic.err;
    EXPECT_TRUE(contains(readFileBytes("send.xml"), "bad-password"));
}

TEST_F(CliRoad, UnreachableGatewayExitsThree) {
    // A port on which nothing listens makes the connection itself fail, before a certificate or
    // password matters, which is why no pin is passed.
    const std::string nowhere = "https://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/premiumsms/";
    const CliRun run =
        runCli({"road", "--sending-url", nowhere + "receiver", "--receiving-url", nowhere + "sender",
                "--confirm-url", nowhere + "confirm", "--password-env", "PW", "--junit", "road.xml"},
               {{"PW", partnerPassword}});

    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "no answer")) << run.out;
    const std::string junit = readFileBytes("road.xml");
    // A step without an answer is counted under errors, while a refusal by the gateway is counted
    // under failures. The report keeps the two apart just as the exit codes do.
    EXPECT_TRUE(contains(junit, "errors=\"1\"")) << junit;
    EXPECT_TRUE(contains(junit, "12029")) << junit;
}

TEST_F(CliRoad, APinThatDoesNotMatchExitsThree) {
    const std::string certificate = (simDataFolder_->path() / "Vantry" / "gateway-sim" / "cert.pem").string();
    std::string other = fingerprint_;
    // Changes one digit, so the pin is sure to differ but still has the 64 hex digits the command
    // asks for. A malformed pin would end in exit code 2 as a usage error and never reach the
    // certificate check.
    other[0] = other[0] == '0' ? '1' : '0';
    std::vector<std::string> options = gatewayOptions({"--junit", "road.xml"});
    const auto pinAt = std::find(options.begin(), options.end(), fingerprint_);
    *pinAt = other;

    const CliRun pinnedOther = runCli(with("road", options), {{"PW", partnerPassword}});
    EXPECT_EQ(pinnedOther.exitCode, 3) << pinnedOther.out << pinnedOther.err;
    EXPECT_TRUE(contains(pinnedOther.out, "not the pinned one")) << pinnedOther.out;
    // The number differs from the 12029 of the unreachable gateway, so the report tells a rejected
    // certificate from a failed connection although both exit with 3.
    EXPECT_TRUE(contains(readFileBytes("road.xml"), "12045"));

    // The pin holds even when the certificate is trusted as a root: only the pinned one will do.
    std::vector<std::string> trustedButPinned = options;
    // Works on a copy, because the list with the wrong pin is still needed below for the run
    // without a pin.
    trustedButPinned.insert(trustedButPinned.end(), {"--ca-file", certificate});
    EXPECT_EQ(runCli(with("send", trustedButPinned), {{"PW", partnerPassword}}).exitCode, 3);

    // Without a pin the self-signed certificate is refused, and --ca-file trusts it.
    options.erase(std::find(options.begin(), options.end(), other) - 1,
                  std::find(options.begin(), options.end(), other) + 1);
    // The erase above removes two neighbouring entries, the option --pin-sha256 and its value, so
    // what is left is a valid command line with no pin at all.
    EXPECT_EQ(runCli(with("send", options), {{"PW", partnerPassword}}).exitCode, 3);
    options.insert(options.end(), {"--ca-file", certificate});
    const CliRun trusted = runCli(with("send", options), {{"PW", partnerPassword}});
    EXPECT_EQ(trusted.exitCode, 0) << trusted.out << trusted.err;
}

TEST_F(CliRoad, TakesTheWindowsStoredSettings) {
    vtSaveToreg(regroot, "ePartnerName", "VantrySMS_01");
    vtSaveProtectedToreg(regroot, "ePartnerKey", partnerPassword);
    vtSaveToreg(regroot, "eReceiver", base() + "receiver");
    vtSaveToreg(regroot, "eSender", base() + "sender");
    vtSaveToreg(regroot, "eConfirm", base() + "confirm");
    vtSaveToreg(regroot, "eSuffix", "445566");
    vtSaveToreg(regroot, "ePhoneTo", "+42000000001");
    vtSaveToreg(regroot, "mHeaders", "X-Trace: stored\r\n");

    // Neither addresses nor a password are given here, so a successful road shows that they came
    // from the store. The pin is still passed, since the simulator's certificate is self-signed
    // and would be refused without it.
    const CliRun run = runCli({"road", "--pin-sha256", fingerprint_, "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // With --json each step is an object of its own, hence three outcomes for one road.
    EXPECT_EQ(occurrences(run.out, "\"outcome\":\"succeeded\""), 3u) << run.out;
    const std::string log = readFileBytes("Marendolog.txt");
    EXPECT_TRUE(contains(log, "suffix=\"445566\""));
    EXPECT_TRUE(contains(log, "msisdn=\"+42000000001\""));
    EXPECT_TRUE(contains(log, "X-Trace: stored"));

    // An option wins over the stored value; a wrong stored password is refused.
    EXPECT_EQ(
        runCli({"send", "--pin-sha256", fingerprint_, "--password-env", "PW"}, {{"PW", "wrong"}}).exitCode,
        1);
}

TEST_F(CliRoad, CountRepeatsAndSummarizesWithoutALog) {
    const CliRun run =
        runCli(with("road", gatewayOptions({"--count", "3", "--no-log", "--junit", "road.xml"})),
               {{"PW", partnerPassword}});

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(occurrences(run.out, "receipt accepted"), 3u) << run.out;
    EXPECT_TRUE(contains(run.out, "summary: 3 run(s), 3 succeeded, 0 failed")) << run.out;
    EXPECT_TRUE(contains(run.out, "send: median ")) << run.out;
    // The report covers all runs together: 3 runs of 3 steps make 9 test cases.
    EXPECT_TRUE(contains(readFileBytes("road.xml"), "tests=\"9\" failures=\"0\""));
    // Marendolog.txt in the working directory is where the log goes when no --log is given, so its
    // absence shows that --no-log took effect.
    EXPECT_FALSE(std::filesystem::exists("Marendolog.txt"));
}

TEST_F(CliRoad, DownloadAndConfirmOneStepEach) {
    // A fatal check, because the download and the confirmation below build on this message having
    // been accepted.
    ASSERT_EQ(runCli(with("send", gatewayOptions()), {{"PW", partnerPassword}}).exitCode, 0);
    const CliRun download = runCli(with("download", gatewayOptions({"--json"})), {{"PW", partnerPassword}});
    ASSERT_EQ(download.exitCode, 0) << download.out << download.err;
    const size_t at = download.out.find("\"session_id\":\"");
    ASSERT_NE(at, std::string::npos) << download.out;
    // The searched text is 14 characters long, from its first quote to the quote that opens the
    // value, so at + 14 is the first character of the id. The fixed length of 10 relies on the
    // simulator's ids having just that many characters.
    const std::string session = download.out.substr(at + 14, 10);

    const CliRun confirm =
        runCli(with("confirm", gatewayOptions({"--session", session})), {{"PW", partnerPassword}});
    EXPECT_EQ(confirm.exitCode, 0) << confirm.out << confirm.err;
    EXPECT_TRUE(contains(confirm.out, "?session=" + session)) << confirm.out;
    EXPECT_TRUE(contains(confirm.out, "confirmation confirmed")) << confirm.out;
    // A session no download used: the gateway answers, and refuses.
    EXPECT_EQ(runCli(with("confirm", gatewayOptions({"--session", "NEVERUSED"})), {{"PW", partnerPassword}})
                  .exitCode,
              1);
}

TEST_F(CliRoad, CurlCommandsSendTheRequestsAgainWithTheSecretMasked) {
    const CliRun send =
        runCli(with("send", gatewayOptions({"--basic", "--curl", "--no-log"})), {{"PW", partnerPassword}});
    ASSERT_EQ(send.exitCode, 0) << send.out << send.err;
    // In basic mode the request carries the password itself, so this is the mode in which a
    // printed command could give it away.
    EXPECT_FALSE(contains(send.out, partnerPassword)) << send.out;
    // The leading line break in the searched text requires the command to start on a line of its
    // own, below the line for the step. The request body is piped into curl by printf.
    EXPECT_TRUE(contains(send.out, "\nprintf '<?xml ")) << send.out;
    EXPECT_TRUE(contains(send.out, " | curl -q --globoff ")) << send.out;
    EXPECT_TRUE(contains(send.out, "********")) << send.out;

    const CliRun download =
        runCli(with("download", gatewayOptions({"--curl", "--no-log"})), {{"PW", partnerPassword}});
    ASSERT_EQ(download.exitCode, 0) << download.out << download.err;
    const size_t lineEnd = download.out.find('\n');
    ASSERT_NE(lineEnd, std::string::npos) << download.out;
    // The first line is the step's result and the second the curl command. The text is cut at the
    // end of that second line, so options can be appended to the command before it goes to the
    // shell.
    std::string command = download.out.substr(lineEnd + 1);
    command.resize(command.find('\n'));
    // The pinned certificate, by its public key: curl accepts the simulator's certificate.
    EXPECT_TRUE(contains(command, " --insecure --pinnedpubkey sha256//")) << command;
    // Really runs the printed command. The added options silence curl, drop the answer's body and
    // print only the HTTP status, so the pipe holds nothing but the three digits.
    FILE* shell = ::popen((command + " -s -o /dev/null -w '%{http_code}'").c_str(), "r");
    ASSERT_NE(shell, nullptr);
    char status[16] = {};
    const size_t got = std::fread(status, 1, sizeof status - 1, shell);
    // pclose gives the exit status of the shell. Zero means curl itself succeeded, so the public
    // key pin in the command matched the simulator's certificate.
    EXPECT_EQ(::pclose(shell), 0) << command;
    EXPECT_EQ(std::string(status, got), "200") << command;

    const CliRun json =
        runCli(with("download", gatewayOptions({"--curl", "--json", "--no-log"})), {{"PW", partnerPassword}});
    // With --json the command becomes a field of the step's object and takes no line of its own,
    // so the output stays readable line by line as JSON.
    EXPECT_TRUE(contains(json.out, ",\"curl\":\"curl -q --globoff ")) << json.out;
}

// The message id in a JSON line of the command's output; empty when there is none.
std::string messageIdIn(const std::string& jsonLine) {
    const std::string key = "\"message_id\":\"";
    const size_t at = jsonLine.find(key);
    if (at == std::string::npos)
        return {};
    const size_t start = at + key.size();
    // Takes the text up to the next quote: from "message_id":"42" it returns 42. Without a closing
    // quote the count becomes huge and substr stops at the end of the line. An escaped quote
    // within an id would end it early.
    return jsonLine.substr(start, jsonLine.find('"', start) - start);
}

TEST_F(CliRoad, ALogThatFillsUpAfterTheSendExitsFourAndTellsWhatWasSent) {
    // The address record still fits under the file-size limit, the exchange no longer does.
    constexpr off_t limit = 64 * 1024;
    // Fills the file with 65536 - 400 = 65136 bytes, which leaves 400 under the limit. If the
    // records the command writes change in size, this margin has to change with them, or the write
    // fails at the wrong step.
    writeFileBytes(workDir_.path() / "full.log", std::string(limit - 400, '.'));
    const CliRun run =
        runProgram(ZENTRIX_CLI_EXE, with("send", gatewayOptions({"--json", "--log", "full.log"})),
                   {{{"PW", partnerPassword}}, limit});

    // Code 4 stands apart from the refusal (1) and the missing answer (3): the message did go out
    // and only its record was lost. A caller that took this for a failed send and repeated it
    // would send the message twice.
    EXPECT_EQ(run.exitCode, 4) << run.out << run.err;
    EXPECT_EQ(occurrences(run.out, "\n"), 1u) << run.out;
    EXPECT_TRUE(contains(run.out, "\"reason\":\"receipt accepted\"")) << run.out;
    const std::string id = messageIdIn(run.out);
    ASSERT_FALSE(id.empty()) << run.out;
    EXPECT_TRUE(contains(run.err, "record could not be written")) << run.err;
    // This is the system's text for EFBIG, the error of a write beyond the file-size limit. It can
    // be reported only if SIGXFSZ, whose default action ends the process, does not kill the
    // command.
    EXPECT_TRUE(contains(run.err, "File too large")) << run.err;
    // The id on the error output is the one in the JSON line, so the lost record can be matched to
    // its message.
    EXPECT_TRUE(contains(run.err, "(message " + id + ")")) << run.err;
}

TEST_F(CliRoad, RunsSharingOneLogEachPrintTheirAcceptedMessage) {
    constexpr int runs = 8;
    // All runs are started in the first loop and waited for in the second. Waiting inside the
    // first loop would run them one after another, and they would never compete for the log.
    std::vector<std::unique_ptr<ProgramRun>> started;
    for (int i = 0; i < runs; ++i)
        started.push_back(std::make_unique<ProgramRun>(
            ZENTRIX_CLI_EXE, with("send", gatewayOptions({"--json", "--log", "shared.log"})),
            ProgramSetup{{{"PW", partnerPassword}}, std::nullopt}));
    for (const std::unique_ptr<ProgramRun>& program : started) {
        const CliRun run = program->wait();
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "\"reason\":\"receipt accepted\"")) << run.out;
        EXPECT_FALSE(messageIdIn(run.out).empty()) << run.out;
    }
    const std::string log = readFileBytes("shared.log");
    // Eight runs must leave exactly eight whole title lines of each kind; a record that was lost
    // or torn apart by another process would change the count.
    EXPECT_EQ(occurrences(log, "\r\nRECEIVER\r\n"), size_t{runs});
    EXPECT_EQ(occurrences(log, "\r\nRESPONSE\r\n"), size_t{runs});
}

TEST_F(CliRoad, AnImportedProfileTakesSendThereAndAProductionOneIsGuarded) {
    // The main settings point nowhere: what reaches the simulator came from the profile.
    const std::string nowhere = "https://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/premiumsms/";
    vtSaveToreg(regroot, "eReceiver", nowhere + "receiver");
    // The export at the end is compared with this text byte for byte, so the order and spelling of
    // the lines are part of the test. In the headers line the doubled backslash puts a literal \n
    // into the file, which separates two headers on one line.
    const std::string shared = "[profile]\n"
                               "name=sim\n"
                               "partner=VantrySMS_01\n"
                               "sending-url=" +
                               base() +
                               "receiver\n"
                               "receiving-url=" +
                               base() +
                               "sender\n"
                               "confirm-url=" +
                               base() +
                               "confirm\n"
                               "phone-number=9999290000\n"
                               "suffix=445566\n"
                               "send-to=+42000000001\n"
                               "headers=X-Trace: profile\\nX-Second: 2\n"
                               "production=false\n";
    // The password line is added to this file only and not to the shared text, so the same text
    // can later serve as the expected export.
    writeFileBytes(workDir_.path() / "sim.ini", shared + "password=" + partnerPassword + "\n");

    const CliRun imported = runCli({"profiles", "import", "sim.ini"});
    EXPECT_EQ(imported.exitCode, 0) << imported.out << imported.err;
    EXPECT_TRUE(contains(imported.err, "password; it was not read")) << imported.err;
    // "none" is the default handed in for a missing value; getting it back shows that the import
    // stored no password.
    EXPECT_EQ(vtLoadProtectedFromreg(profileKey("sim"), "ePartnerKey", "none"), "none");
    // The list has one line per profile, name and sending address with a tab between them. A third
    // column appears only for a production profile, as checked further down.
    EXPECT_EQ(runCli({"profiles"}).out, "sim\t" + base() + "receiver\n");
    EXPECT_TRUE(contains(runCli({"profiles", "--json"}).out,
                         "[{\"name\":\"sim\",\"production\":false,\"partner\":\"VantrySMS_01\""));

    // The profile has no password yet, so this run has to bring one in PW.
    const CliRun sent =
        runCli({"send", "--profile", "sim", "--pin-sha256", fingerprint_, "--password-env", "PW"},
               {{"PW", partnerPassword}});
    EXPECT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    EXPECT_TRUE(contains(sent.out, "send: POST " + base() + "receiver")) << sent.out;
    const std::string log = readFileBytes("Marendolog.txt");
    // The \n written in the profile file has become a real line break, CR and LF, between two
    // header lines of the request.
    EXPECT_TRUE(contains(log, "X-Trace: profile\r\nX-Second: 2")) << log;
    EXPECT_TRUE(contains(log, "suffix=\"445566\""));

    // Taken names are replaced only when asked; the password the profile got stays.
    vtSaveProtectedToreg(profileKey("sim"), "ePartnerKey", partnerPassword);
    std::string production = shared;
    // "production=false" is 10 + 1 + 5 = 16 characters, so the whole setting is swapped and the
    // rest of the text stays as it was.
    production.replace(production.find("production=false"), 16, "production=true");
    writeFileBytes(workDir_.path() / "sim.ini", production);
    const CliRun taken = runCli({"profiles", "import", "sim.ini"});
    EXPECT_EQ(taken.exitCode, 2);
    EXPECT_TRUE(contains(taken.err, "--replace")) << taken.err;
    ASSERT_EQ(runCli({"profiles", "import", "sim.ini", "--replace"}).exitCode, 0);
    EXPECT_EQ(runCli({"profiles"}).out, "sim\t" + base() + "receiver\tproduction\n");

    for (const char* command : {"send", "road"}) {
        const CliRun refused = runCli({command, "--profile", "sim", "--pin-sha256", fingerprint_});
        EXPECT_EQ(refused.exitCode, 2) << command << refused.out;
        EXPECT_TRUE(contains(refused.err, "marked production")) << refused.err;
        EXPECT_TRUE(contains(refused.err, "--production")) << refused.err;
        // Empty output means that the command refused before it ran any step.
        EXPECT_TRUE(refused.out.empty()) << refused.out;
    }
    // With --production it goes, on the profile's stored password; a download is no message.
    const CliRun road = runCli({"road", "--profile", "sim", "--production", "--pin-sha256", fingerprint_});
    EXPECT_EQ(road.exitCode, 0) << road.out << road.err;
    // Needs no --production, because the guard covers the commands that send a message.
    EXPECT_EQ(runCli({"download", "--profile", "sim", "--pin-sha256", fingerprint_}).exitCode, 0);

    // The export is the shared file again, without the password.
    const CliRun exported = runCli({"profiles", "export", "sim", "--output", "out.ini"});
    EXPECT_EQ(exported.exitCode, 0) << exported.err;
    EXPECT_EQ(readFileBytes("out.ini"), production);
    // The name is found whatever its case, but the export keeps the stored spelling, since the
    // text still says name=sim. Without --output it goes to the standard output.
    EXPECT_EQ(runCli({"profiles", "export", "SIM"}).out, production);
    EXPECT_FALSE(contains(readFileBytes("out.ini"), partnerPassword));
}

TEST_F(CliRoad, TheProductionGuardHoldsForTheAddressPostedHoweverItWasChosenOrSpelled) {
    LoopbackServer gateway;
    // Counts the POSTs that reach the production address. It is atomic because the handler runs on
    // a thread of the server while the test reads the value.
    std::atomic<int> productionPosts{0};
    gateway.routes().Post("/premiumsms/receiver", [&](const httplib::Request&, httplib::Response& res) {
        ++productionPosts;
        res.set_content("<receipt status=\"accepted\" />", "text/xml");
    });
    gateway.routes().Post("/staging/receiver", [&](const httplib::Request&, httplib::Response& res) {
        // Status 307 keeps the method and the body, so a client that follows it posts the same
        // message again at the production address.
        res.status = 307;
        res.set_header("Location", gateway.url("/premiumsms/receiver"));
    });
    // The routes are registered first; the addresses below are built only once the server is
    // running and its port is known.
    gateway.start();
    const std::string live = gateway.url("/premiumsms/receiver");
    saveProfileValues("live", {{"eReceiver", live}});
    setProfileProduction("live", true);
    // This profile is not marked production itself. Its address only spells the live one
    // differently, since %72 is the letter r.
    saveProfileValues("staging", {{"eReceiver", gateway.url("/premiumsms/%72eceiver")}});
    const std::string port = std::to_string(gateway.port());

    // Each row reaches the live address by another way or spelling: capitals in the scheme or
    // path, dot segments, an escaped letter, a fragment, a trailing slash, or a profile without
    // the mark. A plain text comparison would catch only the first two rows.
    const std::vector<std::vector<std::string>> guarded = {
        {"send", "--sending-url", live},
        {"road", "--sending-url", live},
        {"send", "--sending-url", "HTTP://127.0.0.1:" + port + "/premiumsms/./receiver"},
        {"send", "--sending-url", "http://127.0.0.1:" + port + "/premiumsms/x/../receiver"},
        {"send", "--sending-url", "http://127.0.0.1:" + port + "/premiumsms/%72eceiver#top"},
        {"send", "--sending-url", "http://127.0.0.1:" + port + "/PremiumSMS/Receiver/"},
        {"send", "--profile", "staging"},
    };
    for (const std::vector<std::string>& arguments : guarded) {
        const CliRun refused = runCli(arguments);
        EXPECT_EQ(refused.exitCode, 2) << testing::PrintToString(arguments) << refused.out << refused.err;
        // The message names the profile whose address was matched, so it says 'live' even when the
        // profile staging was chosen.
        EXPECT_TRUE(contains(refused.err, "production profile 'live'")) << refused.err;
        EXPECT_TRUE(contains(refused.err, "--production")) << refused.err;
        EXPECT_TRUE(refused.out.empty()) << refused.out;
    }
    // What the window's Save left as the current values is guarded as well.
    vtSaveToreg(regroot, "eReceiver", live);
    EXPECT_EQ(runCli({"send"}).exitCode, 2);
    EXPECT_EQ(productionPosts.load(), 0);

    // A redirect from elsewhere is not followed there, though the first address took the POST.
    const std::vector<std::string> redirected = {"send", "--sending-url", gateway.url("/staging/receiver")};
    const CliRun stopped = runCli(redirected);
    // Here the code is 3 and not 2: the command cannot know the target before the first address
    // has answered, so one request has already been made.
    EXPECT_EQ(stopped.exitCode, 3) << stopped.out << stopped.err;
    EXPECT_TRUE(contains(stopped.out, "12017")) << stopped.out;
    EXPECT_TRUE(contains(stopped.out, "production profile 'live' (--production follows it)")) << stopped.out;
    EXPECT_EQ(productionPosts.load(), 0);

    std::vector<std::string> asked = redirected;
    asked.emplace_back("--production");
    const CliRun followed = runCli(asked);
    EXPECT_EQ(followed.exitCode, 0) << followed.out << followed.err;
    EXPECT_EQ(productionPosts.load(), 1);
    // No address is given, so this run uses the live one saved above as the current value. It
    // brings the count from 1 to 2.
    EXPECT_EQ(runCli({"send", "--production"}).exitCode, 0);
    EXPECT_EQ(productionPosts.load(), 2);
}

TEST_F(CliRoad, ExportLeavesCredentialHeadersOutAndImportKeepsTheReceiversOnItsOwnHosts) {
    // Besides the password, this profile holds an Authorization header, a second credential that
    // can leak through an export or travel to another host.
    saveProfileValues("team", {{"ePartnerKey", partnerPassword},
                               {"eReceiver", base() + "receiver"},
                               {"eSender", base() + "sender"},
                               {"eConfirm", base() + "confirm"},
                               {"mHeaders", "X-Trace: on\r\nAuthorization: Basic c2VjcmV0\r\n"}});
    const CliRun exported = runCli({"profiles", "export", "team", "--output", "team.ini"});
    EXPECT_EQ(exported.exitCode, 0) << exported.err;
    EXPECT_TRUE(contains(exported.err, "Authorization header lines were left out")) << exported.err;
    std::string shared = readFileBytes("team.ini");
    EXPECT_TRUE(contains(shared, "headers=X-Trace: on\n")) << shared;
    EXPECT_FALSE(contains(shared, "c2VjcmV0")) << shared;

    // Back over the same profile, same hosts: its own password and Authorization line stay.
    const CliRun same = runCli({"profiles", "import", "team.ini", "--replace"});
    EXPECT_EQ(same.exitCode, 0) << same.err;
    // The exported file lacks both the password and the Authorization line. As the hosts are
    // unchanged, the import keeps both from the existing profile and has nothing to warn about.
    EXPECT_TRUE(same.err.empty()) << same.err;
    EXPECT_EQ(loadProfile("team").values.at("ePartnerKey"), partnerPassword);
    EXPECT_TRUE(contains(loadProfile("team").values.at("mHeaders"), "Authorization: Basic c2VjcmV0"));

    // A file that sends the profile to another host takes neither along.
    const std::string from = "sending-url=" + base() + "receiver";
    // Only the sending address moves to another host; the other two still point at the simulator.
    // One changed host is enough for the credentials to be dropped.
    shared.replace(shared.find(from), from.size(),
                   "sending-url=https://elsewhere.example/premiumsms/receiver");
    // The key differs from the earlier headers line only in its capital letter, and it still
    // counts as the same key given twice.
    shared += "Headers=Authorization: Basic ZmlsZQ==\n";
    writeFileBytes(workDir_.path() / "moved.ini", shared);
    const CliRun twice = runCli({"profiles", "import", "moved.ini", "--replace"});
    EXPECT_EQ(twice.exitCode, 2);
    EXPECT_TRUE(contains(twice.err, "'Headers' is given twice")) << twice.err;
    // Cuts the added line off again. The search is case-sensitive, so it finds this line and not
    // the lower-case headers line before it.
    shared.resize(shared.find("Headers="));
    writeFileBytes(workDir_.path() / "moved.ini", shared);
    const CliRun moved = runCli({"profiles", "import", "moved.ini", "--replace"});
    EXPECT_EQ(moved.exitCode, 0) << moved.err;
    EXPECT_TRUE(contains(moved.err, "sending-url: 127.0.0.1 -> elsewhere.example")) << moved.err;
    EXPECT_TRUE(contains(moved.err, "password and Authorization header lines were not kept")) << moved.err;
    const TProfile after = loadProfile("team");
    // at() throws for a missing key, so the dropped password has to be present as an empty value.
    EXPECT_EQ(after.values.at("ePartnerKey"), "");
    EXPECT_EQ(after.values.at("mHeaders"), "X-Trace: on");
}

TEST(Cli, UsageErrorsExitTwoAndSayWhy) {
    TTempWorkingDir workDir;
    // Opening a FIFO for reading blocks until someone writes to it, so the command must look at
    // the kind of file before it opens it, or this case would hang.
    ASSERT_EQ(::mkfifo("fifo.pem", 0600), 0);
    // Each row pairs a command line with a piece of the expected error text. To cover a new usage
    // rule, add a row whose hint is specific enough not to match another error.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no command"},
        {{"fly"}, "unknown command"},
        {{"road", "--password", "x"}, "--password-env"},
        {{"confirm"}, "--session"},
        {{"road", "--count", "0"}, "--count"},
        {{"road", "--timeout", "soon"}, "--timeout"},
        {{"road", "--timeout", "0"}, "--timeout"}, // the layer would read 0 as no limit at all
        {{"road", "--max-time", "0"}, "--max-time"},
        {{"road", "--confirm-url", "https://127.0.0.1:port/confirm"}, "--confirm-url"},
        {{"hash", "--max-time", "5"}, "belongs to road"},
        {{"road", "--pin-sha256", "ABCD"}, "64 hex digits"},
        {{"road", "--password-env", "ZENTRIX_CLI_TEST_UNSET"}, "ZENTRIX_CLI_TEST_UNSET"},
        {{"road", "--ca-file", "missing.pem"}, "--ca-file missing.pem: not found"},
        {{"road", "--ca-file", "/dev/zero"}, "--ca-file /dev/zero: not a regular file"},
        {{"road", "--ca-file", "fifo.pem"}, "--ca-file fifo.pem: not a regular file"},
        {{"send", "--challenge", "x"}, "belongs to hash"},
        {{"hash", "--curl"}, "--curl belongs to"},
        {{"hash", "--pin-sha256", std::string(64, 'a')}, "--pin-sha256 belongs to"},
        {{"send", "--profile", "nosuch"}, "no profile named 'nosuch'"},
        {{"send", "--profile", "a\\b"}, "backslash"},
        {{"profiles", "export"}, "export wants one NAME"},
        {{"profiles", "rename", "x"}, "not 'rename'"},
        {{"profiles", "import", "missing.ini"}, "Cannot read missing.ini"},
        {{"profiles", "--replace"}, "--replace belongs to profiles import"},
        {{"send", "--output", "x"}, "--output belongs to profiles export"},
        {{"hash", "--production"}, "--production belongs to road, send and suite run"},
        {{"suite"}, "suite wants run FILE..., lint FILE... or new"},
        {{"suite", "run"}, "suite run wants one suite file or more"},
        {{"suite", "walk", "a.suite.yaml"}, "not 'walk'"},
        {{"suite", "new", "x.yaml"}, "--output FILE"},
        {{"suite", "run", "a.suite.yaml", "--shard", "3/2"}, "--shard's I"},
        {{"suite", "run", "a.suite.yaml", "--shard", "1"}, "--shard wants I/N"},
        {{"suite", "run", "a.suite.yaml", "--jobs", "0"}, "--jobs"},
        {{"suite", "run", "a.suite.yaml", "--json", "--tap"}, "choose one"},
        {{"suite", "run", "a.suite.yaml", "--count", "2"}, "--count belongs to"},
        {{"suite", "lint", "a.suite.yaml", "--bail"}, "--bail belongs to suite run"},
        {{"road", "--tag", "smoke"}, "--tag belongs to suite run"},
    };
    for (const auto& [arguments, hint] : cases) {
        SCOPED_TRACE(hint);
        const CliRun run = runCli(arguments);
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        EXPECT_TRUE(contains(run.err, hint)) << run.err;
    }
    // None of the rejected command lines may get as far as opening the activity log.
    EXPECT_FALSE(std::filesystem::exists("Marendolog.txt"));
}

TEST(Cli, AStoredPasswordOrStoreThatCannotBeReadExitsTwoAndSaysWhy) {
    TTempWorkingDir workDir;
    // Spoil damages one file after the settings have been saved, and Says is the part of the error
    // text that this damage must produce.
    struct Case {
        std::string Label;
        std::function<void(const SettingsSandbox&)> Spoil;
        std::string Says;
    };
    std::vector<Case> cases = {
        {"key file moved away",
         [](const SettingsSandbox& sandbox) { std::filesystem::remove(sandbox.keyFile()); },
         "the stored password cannot be decrypted (key file "},
        {"key file replaced",
         [](const SettingsSandbox& sandbox) { writeFileBytes(sandbox.keyFile(), std::string(32, 'k')); },
         "the stored password cannot be decrypted (key file "},
    };
    // The lambda captures the damage by value, because it is called in the later loop, long after
    // this loop variable is gone.
    for (const StoreDamage& damage : storeDamages())
        cases.push_back(
            {damage.Label,
             [damage](const SettingsSandbox& sandbox) { damageStore(sandbox.userStore(), damage); },
             "is damaged or is not a settings store of this program"});
    for (const Case& row : cases) {
        SCOPED_TRACE(row.Label);
        // A new sandbox for each row, so the damage done in one case cannot affect the next.
        const SettingsSandbox sandbox;
        vtSaveToreg(regroot, "ePartnerName", "VantrySMS_01");
        vtSaveProtectedToreg(regroot, "ePartnerKey", partnerPassword);
        // Nothing listens there; a request that went out anyway would fail otherwise.
        vtSaveToreg(regroot, "eReceiver", "https://127.0.0.1:9/premiumsms/receiver");
        saveProfileValues("p", {{"ePartnerKey", partnerPassword}});
        row.Spoil(sandbox);
        // The error must name the file at fault: the key file when the password cannot be
        // decrypted, otherwise the settings store. The start of the expected text decides which
        // path is looked for.
        const std::string where = row.Says.starts_with("the stored password") ? sandbox.keyFile().string()
                                                                              : sandbox.userStore().string();
        // Covers the current settings, a named profile and a command that would use the network.
        // All three must stop with the same reason before they print anything.
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"hash", "--challenge", "x"},
              std::vector<std::string>{"hash", "--challenge", "x", "--profile", "p"},
              std::vector<std::string>{"send", "--no-log"}}) {
            const CliRun run = runCli(arguments);
            EXPECT_EQ(run.exitCode, 2) << arguments[0] << ": " << run.out << run.err;
            EXPECT_TRUE(contains(run.err, row.Says)) << run.err;
            EXPECT_TRUE(contains(run.err, where)) << run.err;
            EXPECT_EQ(run.out, "");
        }
    }
    // No store at all is the first run, as before.
    const SettingsSandbox sandbox;
    const CliRun firstRun = runCli({"hash", "--challenge", "x"});
    // A missing store is no error, unlike a damaged one: with nothing saved, the command still
    // computes a hash.
    EXPECT_EQ(firstRun.exitCode, 0) << firstRun.err;
    EXPECT_EQ(firstRun.out, hmac_sha2("", "x") + "\n");
}

TEST(Cli, HashHelpAndVersion) {
    TTempWorkingDir workDir;
    const CliRun hash = runCli(
        {"hash", "--challenge", "VantrySMS_01:1734567890QWERT", "--password-env", "PW"}, {{"PW", "pw"}});
    EXPECT_EQ(hash.exitCode, 0) << hash.err;
    EXPECT_EQ(hash.out, hmac_sha2("pw", "VantrySMS_01:1734567890QWERT") + "\n");

    const CliRun raw =
        runCli({"hash", "--challenge", "SGVsbG8h", "--base64decode", "--raw", "--password-env", "PW"},
               {{"PW", "pw"}});
    EXPECT_EQ(raw.exitCode, 0) << raw.err;
    // The raw form is the bare 20 bytes of the hash with no line break after them; the plain form
    // above is Base64 text followed by one.
    EXPECT_EQ(raw.out.size(), 20u);
    // --base64decode turns the challenge SGVsbG8h into Hello! before hashing, so the expected
    // value is computed from the decoded text.
    EXPECT_EQ(raw.out, DecodeBase64(hmac_sha2("pw", "Hello!")));

    const CliRun help = runCli({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(contains(help.out, "usage: zentrix-cli"));
    EXPECT_TRUE(contains(runCli({"--version"}).out, "zentrix-cli "));
}

} // namespace

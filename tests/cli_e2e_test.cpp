// zentrix-cli as a process against the gateway simulator process: exit codes, output, the JUnit
// report, the activity log and the stored settings.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Components/Coders/coders.h"
#include "GatewaySimProcess.h"
#include "Library/unMessage.h"
#include "Library/unRegistry.h"
#include "LoopbackServer.h"
#include "TempWorkingDir.h"

extern char** environ;

namespace {

const std::string partnerPassword = "partner-secret";
const std::string regroot = "HKEY_CURRENT_USER\\Software\\Vantry\\MarendoTester";

struct CliRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Runs zentrix-cli in the working directory with `environment` added to this process's own.
CliRun runCli(const std::vector<std::string>& arguments,
              const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    std::vector<std::string> argumentTexts{ZENTRIX_CLI_EXE};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argumentTexts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    std::vector<std::string> environmentTexts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const bool replaced = std::any_of(environment.begin(), environment.end(), [&](const auto& pair) {
            return text.starts_with(pair.first + "=");
        });
        if (!replaced)
            environmentTexts.push_back(text);
    }
    for (const auto& [name, value] : environment)
        environmentTexts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& text : environmentTexts)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    const std::string outFile = (std::filesystem::current_path() / "cli.out").string();
    const std::string errFile = (std::filesystem::current_path() / "cli.err").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    CliRun run;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    run.out = readFileBytes(outFile);
    run.err = readFileBytes(errFile);
    return run;
}

class CliRoad : public testing::Test {
protected:
    static void SetUpTestSuite() {
        simDataFolder_ = std::make_unique<TTempWorkingDir>();
        simulator_ =
            std::make_unique<TGatewaySimProcess>(GATEWAY_SIM_EXE, std::vector<std::string>{},
                                                 std::vector<std::pair<std::string, std::string>>{
                                                     {"XDG_DATA_HOME", simDataFolder_->path().string()},
                                                     {"ZENTRIX_SIM_PASSWORD", partnerPassword}});
        const std::vector<std::string> banner = simulator_->waitForLines(2);
        ASSERT_GE(banner.size(), 2u);
        const size_t at = banner[1].find("SHA-256 ");
        ASSERT_NE(at, std::string::npos) << banner[1];
        fingerprint_ = banner[1].substr(at + 8);
    }

    static void TearDownTestSuite() {
        simulator_.reset();
        simDataFolder_.reset();
    }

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
        std::vector<std::string> options = {
            "--sending-url",    base() + "receiver", "--receiving-url", base() + "sender", "--confirm-url",
            base() + "confirm", "--pin-sha256",      fingerprint_,      "--password-env",  "PW"};
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }

    static std::vector<std::string> with(const std::string& command, std::vector<std::string> options) {
        options.insert(options.begin(), command);
        return options;
    }

    static inline std::unique_ptr<TTempWorkingDir> simDataFolder_;
    static inline std::unique_ptr<TGatewaySimProcess> simulator_;
    static inline std::string fingerprint_;
    TTempWorkingDir workDir_;
};

TEST_F(CliRoad, RoadSucceedsLogsEveryStepAndExitsZero) {
    const CliRun run =
        runCli(with("road", gatewayOptions({"--junit", "road.xml"})), {{"PW", partnerPassword}});

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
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
    size_t at = 0;
    for (const char* title : {"RECEIVER", "REQUEST", "RESPONSE", "SENDER", "REQUEST", "RESPONSE", "CONFIRM",
                              "REQUEST", "RESPONSE"}) {
        at = log.find(std::string("\r\n") + title + "\r\n", at);
        ASSERT_NE(at, std::string::npos) << title;
        ++at;
    }
    EXPECT_TRUE(contains(log, "<m2m:auth type=\"hash\">********</m2m:auth>"));
    EXPECT_TRUE(contains(log, "<receipt status=\"accepted\""));
}

TEST_F(CliRoad, WrongPasswordExitsOneWithTheReasonInTheJunitFile) {
    const CliRun run =
        runCli(with("road", gatewayOptions({"--junit", "road.xml"})), {{"PW", "not-the-password"}});

    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "403")) << run.out;
    const std::string junit = readFileBytes("road.xml");
    EXPECT_TRUE(contains(junit, "failures=\"1\" errors=\"0\" skipped=\"2\"")) << junit;
    EXPECT_TRUE(contains(junit, "<failure type=\"refused\" message=\"receipt rejected bad-hash")) << junit;

    // Basic mode is refused for its own reason.
    const CliRun basic = runCli(with("send", gatewayOptions({"--basic", "--junit", "send.xml"})),
                                {{"PW", "not-the-password"}});
    EXPECT_EQ(basic.exitCode, 1) << basic.out << basic.err;
    EXPECT_TRUE(contains(readFileBytes("send.xml"), "bad-password"));
}

TEST_F(CliRoad, UnreachableGatewayExitsThree) {
    const std::string nowhere = "https://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/premiumsms/";
    const CliRun run =
        runCli({"road", "--sending-url", nowhere + "receiver", "--receiving-url", nowhere + "sender",
                "--confirm-url", nowhere + "confirm", "--password-env", "PW", "--junit", "road.xml"},
               {{"PW", partnerPassword}});

    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "no answer")) << run.out;
    const std::string junit = readFileBytes("road.xml");
    EXPECT_TRUE(contains(junit, "errors=\"1\"")) << junit;
    EXPECT_TRUE(contains(junit, "12029")) << junit;
}

TEST_F(CliRoad, APinThatDoesNotMatchExitsThree) {
    const std::string certificate = (simDataFolder_->path() / "Vantry" / "gateway-sim" / "cert.pem").string();
    std::string other = fingerprint_;
    other[0] = other[0] == '0' ? '1' : '0';
    std::vector<std::string> options = gatewayOptions({"--junit", "road.xml"});
    const auto pinAt = std::find(options.begin(), options.end(), fingerprint_);
    *pinAt = other;

    const CliRun pinnedOther = runCli(with("road", options), {{"PW", partnerPassword}});
    EXPECT_EQ(pinnedOther.exitCode, 3) << pinnedOther.out << pinnedOther.err;
    EXPECT_TRUE(contains(pinnedOther.out, "not the pinned one")) << pinnedOther.out;
    EXPECT_TRUE(contains(readFileBytes("road.xml"), "12045"));

    // The pin holds even when the certificate is trusted as a root: only the pinned one will do.
    std::vector<std::string> trustedButPinned = options;
    trustedButPinned.insert(trustedButPinned.end(), {"--ca-file", certificate});
    EXPECT_EQ(runCli(with("send", trustedButPinned), {{"PW", partnerPassword}}).exitCode, 3);

    // Without a pin the self-signed certificate is refused, and --ca-file trusts it.
    options.erase(std::find(options.begin(), options.end(), other) - 1,
                  std::find(options.begin(), options.end(), other) + 1);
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

    const CliRun run = runCli({"road", "--pin-sha256", fingerprint_, "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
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
    EXPECT_TRUE(contains(readFileBytes("road.xml"), "tests=\"9\" failures=\"0\""));
    EXPECT_FALSE(std::filesystem::exists("Marendolog.txt"));
}

TEST_F(CliRoad, DownloadAndConfirmOneStepEach) {
    ASSERT_EQ(runCli(with("send", gatewayOptions()), {{"PW", partnerPassword}}).exitCode, 0);
    const CliRun download = runCli(with("download", gatewayOptions({"--json"})), {{"PW", partnerPassword}});
    ASSERT_EQ(download.exitCode, 0) << download.out << download.err;
    const size_t at = download.out.find("\"session_id\":\"");
    ASSERT_NE(at, std::string::npos) << download.out;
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

TEST(Cli, UsageErrorsExitTwoAndSayWhy) {
    TTempWorkingDir workDir;
    ASSERT_EQ(::mkfifo("fifo.pem", 0600), 0);
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no command"},
        {{"fly"}, "unknown command"},
        {{"road", "--password", "x"}, "--password-env"},
        {{"confirm"}, "--session"},
        {{"road", "--count", "0"}, "--count"},
        {{"road", "--timeout", "soon"}, "--timeout"},
        {{"road", "--pin-sha256", "ABCD"}, "64 hex digits"},
        {{"road", "--password-env", "ZENTRIX_CLI_TEST_UNSET"}, "ZENTRIX_CLI_TEST_UNSET"},
        {{"road", "--ca-file", "missing.pem"}, "--ca-file missing.pem: not found"},
        {{"road", "--ca-file", "/dev/zero"}, "--ca-file /dev/zero: not a regular file"},
        {{"road", "--ca-file", "fifo.pem"}, "--ca-file fifo.pem: not a regular file"},
        {{"send", "--challenge", "x"}, "belongs to hash"},
    };
    for (const auto& [arguments, hint] : cases) {
        SCOPED_TRACE(hint);
        const CliRun run = runCli(arguments);
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        EXPECT_TRUE(contains(run.err, hint)) << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists("Marendolog.txt"));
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
    EXPECT_EQ(raw.out.size(), 20u);
    EXPECT_EQ(raw.out, DecodeBase64(hmac_sha2("pw", "Hello!")));

    const CliRun help = runCli({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(contains(help.out, "usage: zentrix-cli"));
    EXPECT_TRUE(contains(runCli({"--version"}).out, "zentrix-cli "));
}

} // namespace

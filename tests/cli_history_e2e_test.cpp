// zentrix-cli's history against the gateway simulator process: what the steps keep (secrets
// masked), the history command's list, JSON, show and export, and writers at the same time.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "Components/Coders/coders.h"
#include "GatewaySimProcess.h"
#include "Library/unHistory.h"
#include "OutputLines.h"
#include "TempWorkingDir.h"

namespace {

// The simulator starts with this password, the CLI gets it through the PW variable, and the
// masking test searches the history's raw bytes for it.
const std::string partnerPassword = "Hist0ry-pa55";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// exitCode stays -1 when the process could not be started or was ended by a signal, so it matches
// no code the tests expect.
struct CliRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Starts zentrix-cli with this process's environment, its output into files named after `tag`.
pid_t startCli(const std::vector<std::string>& arguments, const std::string& tag) {
    // These strings own the characters that argv points into, so the list must not change once the
    // pointers are taken. Everything is built before the fork: a test may have other threads
    // running, and a child forked while one of them holds the heap lock could hang on an
    // allocation.
    std::vector<std::string> texts{ZENTRIX_CLI_EXE};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    const std::string outFile = tag + ".out";
    const std::string errFile = tag + ".err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // O_TRUNC drops the output of an earlier run with the same tag, so runs that overlap need
        // different tags.
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit leaves at once, without running the test program's exit handlers or flushing its
        // copied buffers a second time. execv returns only on failure, so 127 also reports a
        // program that could not be started.
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The parent returns without waiting. The pid, which is -1 if the fork failed, has to go to
    // finishCli, which reaps the child.
    return pid;
}

// Waits first and reads the files afterwards, because the output is complete only once the process
// has ended.
CliRun finishCli(pid_t pid, const std::string& tag) {
    CliRun run;
    int status = 0;
    // A failed fork gives -1, which waitpid would take as "any child" and so could reap another
    // run.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    run.out = readFileBytes(tag + ".out");
    run.err = readFileBytes(tag + ".err");
    return run;
}

CliRun runCli(const std::vector<std::string>& arguments) {
    return finishCli(startCli(arguments, "cli"), "cli");
}

// The simulator is shared by the whole suite, while workDir_ is made anew for each test. Every
// test therefore starts with an empty history and can count on ids from 1.
class CliHistory : public testing::Test {
protected:
    static void SetUpTestSuite() {
        simDataFolder_ = std::make_unique<TTempWorkingDir>();
        simulator_ = startSimulator(GATEWAY_SIM_EXE, simDataFolder_->path(), partnerPassword);
        fingerprint_ = simulator_->certificateFingerprint();
        ASSERT_FALSE(fingerprint_.empty()) << testing::PrintToString(simulator_->lines());
    }

    static void TearDownTestSuite() {
        // The simulator goes before the folder it was started with.
        simulator_.reset();
        simDataFolder_.reset();
    }

    void SetUp() override {
        // Children inherit these variables through execv, so the CLI keeps its settings and
        // history in this test's folder and not in the user's own.
        setenv("XDG_CONFIG_HOME", (workDir_.path() / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (workDir_.path() / "data").c_str(), 1);
        setenv("PW", partnerPassword.c_str(), 1);
    }

    // Builds the arguments of a full run against the simulator. The subcommand must stay first,
    // since tests turn the list into a plain send by replacing front(). It needs the port and
    // fingerprint, so it works only after SetUpTestSuite.
    static std::vector<std::string> road(std::vector<std::string> more = {}) {
        const std::string base = "https://127.0.0.1:" + std::to_string(simulator_->port()) + "/premiumsms/";
        std::vector<std::string> options = {"road",
                                            "--sending-url",
                                            base + "receiver",
                                            "--receiving-url",
                                            base + "sender",
                                            "--confirm-url",
                                            base + "confirm",
                                            "--pin-sha256",
                                            fingerprint_,
                                            "--password-env",
                                            "PW",
                                            "--no-log"};
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }

    [[nodiscard]] std::filesystem::path historyFile() const {
        // Must name the same file the CLI derives from XDG_DATA_HOME, because tests also write to
        // it directly.
        return workDir_.path() / "data/Vantry/history.db";
    }

    static inline std::unique_ptr<TTempWorkingDir> simDataFolder_;
    static inline std::unique_ptr<TGatewaySimProcess> simulator_;
    static inline std::string fingerprint_;
    TTempWorkingDir workDir_;
};

TEST_F(CliHistory, ThePasswordNeverReachesTheHistoryInAnyForm) {
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, std::vector<std::string>{"--basic"}}) {
        const CliRun run = runCli(road(mode));
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    }
    // Each road leaves three entries, so two give 6. Ids 1 to 3 belong to the first run, which
    // makes entry 4 the send made with --basic.
    EXPECT_EQ(linesOf(runCli({"history"}).out).size(), 6u);
    const std::string show = runCli({"history", "show", "4", "--body"}).out;
    EXPECT_TRUE(contains(show, "<m2m:auth type=\"basic\">********</m2m:auth>")) << show;

    // Every file of the history, journal files included, as bytes.
    std::string bytes;
    for (const auto& entry : std::filesystem::directory_iterator(historyFile().parent_path()))
        bytes += readFileBytes(entry.path());
    // Shows that real requests were read. Without it, the searches below would also pass on empty
    // bytes.
    ASSERT_TRUE(contains(bytes, "VantrySMS_01"));
    // The joined form needs its own search: the 13 characters before the password are not a
    // multiple of 3, so Base64 groups its bytes differently than when it is encoded alone.
    for (const std::string& form :
         {partnerPassword, EncodeBase64(partnerPassword), EncodeBase64("VantrySMS_01:" + partnerPassword)})
        EXPECT_FALSE(contains(bytes, form)) << form;
}

TEST_F(CliHistory, ListsShowsAndExportsEntries) {
    const CliRun road1 = runCli(road());
    ASSERT_EQ(road1.exitCode, 0) << road1.out << road1.err;

    const std::vector<std::string> lines = linesOf(runCli({"history"}).out);
    ASSERT_EQ(lines.size(), 3u);
    // The oldest entry comes first: id 1, two spaces, then the year's first digits.
    EXPECT_TRUE(lines[0].starts_with("1  20")) << lines[0];
    EXPECT_TRUE(contains(lines[0], "  cli send  POST  200  ok  ")) << lines[0];
    EXPECT_TRUE(contains(lines[2], "  cli confirm  GET  200  ok  ")) << lines[2];
    EXPECT_EQ(linesOf(runCli({"history", "--last", "1"}).out).size(), 1u);

    // The output is one JSON object per line, not one array, so each line is parsed by itself.
    const std::vector<std::string> json = linesOf(runCli({"history", "--json"}).out);
    ASSERT_EQ(json.size(), 3u);
    std::string messageId;
    for (const std::string& line : json) {
        QJsonParseError error{};
        const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError) << line;
        for (const char* key : {"id", "time", "action", "method", "url", "status", "outcome", "ms", "bytes",
                                "message_id", "session_id"})
            EXPECT_TRUE(object.contains(QLatin1String(key))) << key << " in " << line;
        EXPECT_EQ(object.value(QLatin1String("status")).toInt(), 200);
        if (object.value(QLatin1String("action")).toString() == QLatin1String("cli send"))
            messageId = object.value(QLatin1String("message_id")).toString().toStdString();
    }
    // With an empty id, the "Message id: " check below would match whatever value was shown.
    ASSERT_FALSE(messageId.empty());
    // The id is in the send's request and in the download's reports.
    EXPECT_EQ(linesOf(runCli({"history", "--grep", messageId}).out).size(), 2u);

    const CliRun show = runCli({"history", "show", "1"});
    EXPECT_EQ(show.exitCode, 0);
    EXPECT_TRUE(contains(show.out, "Message id: " + messageId)) << show.out;
    EXPECT_TRUE(contains(show.out, "POST /premiumsms/receiver HTTP/1.1")) << show.out;
    EXPECT_FALSE(contains(show.out, "<receipt")) << show.out; // bodies only with --body
    EXPECT_TRUE(contains(runCli({"history", "show", "1", "--body"}).out, "<receipt status=\"accepted\""));

    ASSERT_EQ(runCli({"history", "export", "1", "--output", "send.http"}).exitCode, 0);
    const std::string exported = readFileBytes("send.http");
    EXPECT_TRUE(exported.starts_with("POST /premiumsms/receiver HTTP/1.1\r\n")) << exported;
    // The export holds the request, a blank line and then the response, with CRLF line ends kept.
    EXPECT_TRUE(contains(exported, "</m2m:request>\r\n\r\nHTTP/1.1 200 OK\r\n")) << exported;

    // Exit code 1 is for a well-formed request for an entry that does not exist, 2 for wrong
    // arguments or an output file that cannot be written.
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"history", "show", "99"}, 1, "no history entry 99"},
        {{"history", "show"}, 2, "needs the ID"},
        {{"history", "--last", "0"}, 2, "--last wants a whole number"},
        {{"history", "export", "1"}, 2, "needs --output FILE"},
        {{"history", "show", "1", "--json"}, 2, "does not belong"},
        {{"history", "export", "1", "--output", "no/such/folder/x.http"}, 2, "cannot write"},
    };
    for (const Case& each : cases) {
        const CliRun run = runCli(each.arguments);
        EXPECT_EQ(run.exitCode, each.exitCode) << each.says;
        EXPECT_TRUE(contains(run.err, each.says)) << run.err;
    }
}

TEST_F(CliHistory, TwoRunsAndTheWindowsWriterShareTheHistory) {
    // One road and one send: two roads would race for each other's delivery reports.
    std::vector<std::string> sendOnly = road();
    sendOnly.front() = "send";
    // Both processes are alive at once, so each has its own tag and output files.
    const pid_t first = startCli(road(), "first");
    const pid_t second = startCli(sendOnly, "second");
    // The window's writer meanwhile, in this process.
    THistoryWriter window(historyFile());
    THistoryRecord record;
    record.action = "console";
    record.method = "GET";
    record.url = "http://127.0.0.1/window";
    int written = 0;
    for (int i = 0; i < 20; ++i)
        written += window.add(record) != 0 ? 1 : 0;
    const CliRun one = finishCli(first, "first");
    const CliRun two = finishCli(second, "second");
    EXPECT_EQ(one.exitCode, 0) << one.out << one.err;
    EXPECT_EQ(two.exitCode, 0) << two.out << two.err;
    // The exit code alone would not reveal a complaint about the history that a run survived.
    EXPECT_FALSE(contains(one.err + two.err, "history")) << one.err << two.err;
    EXPECT_EQ(written, 20);
    // 3 entries from the road, 1 from the send and 20 from the window make 24, well under the
    // limit of 100.
    EXPECT_EQ(linesOf(runCli({"history", "--last", "100"}).out).size(), 24u);
}

// What `pragma integrity_check` says of the file, read with a connection of its own.
std::string integrityOf(const std::filesystem::path& file) {
    // The verdict is "ok" only if the file opens, the check runs and its first row says so.
    // Opening read-only keeps a missing file from being created.
    sqlite3* db = nullptr;
    std::string verdict = "cannot open";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* check = nullptr;
        verdict = sqlite3_errmsg(db);
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
            sqlite3_step(check) == SQLITE_ROW)
            verdict = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
        // The text was copied into verdict before this, as finalizing frees it. The statement must
        // be finalized before the close, or sqlite3_close refuses with SQLITE_BUSY.
        sqlite3_finalize(check);
    }
    sqlite3_close(db);
    return verdict;
}

TEST_F(CliHistory, WindowThreadsAndCliRunsAtOnceKeepTheHistoryWhole) {
    std::vector<std::string> send = road();
    send.front() = "send";
    // The window's own connection stays open throughout, as the window keeps it.
    auto window = std::make_unique<THistoryStore>(historyFile());
    // Atomic because the two large-entry threads and the main thread all count here.
    std::atomic<int> written = 0;
    std::atomic<bool> failed = false;
    const auto entry = [](const std::string& url, size_t bodyBytes) {
        THistoryRecord record;
        record.action = "console";
        record.method = "GET";
        record.url = url;
        record.responseBody.assign(bodyBytes, 'b');
        return record;
    };
    // Large entries as the window writes them: each on a thread with a connection of its own.
    std::vector<std::thread> large;
    // The thread number is captured by value since the loop changes it. The rest is captured by
    // reference, which holds because the threads are joined before the test ends.
    for (int thread = 0; thread < 2; ++thread)
        large.emplace_back([&, thread] {
            for (int i = 0; i < 6; ++i) {
                // A new writer for each entry makes opening and closing connections part of the
                // contention. Each body is 3 × 524288 bytes, or 1.5 MiB.
                THistoryWriter writer(historyFile());
                if (writer.add(entry("http://127.0.0.1/large/" + std::to_string(thread), size_t{3} << 19)) !=
                    0)
                    ++written;
                else
                    failed = true;
            }
        });

    std::vector<std::pair<pid_t, std::string>> runs;
    // Nothing is waited for between rounds, so up to eight CLI processes overlap with the threads
    // and the window's small writes.
    for (int round = 0; round < 4; ++round) {
        const std::string tag = std::to_string(round);
        runs.emplace_back(startCli(send, "send" + tag), "send" + tag);
        runs.emplace_back(startCli({"history", "--last", "5"}, "list" + tag), "list" + tag);
        for (int i = 0; i < 10; ++i)
            if (window->add(entry("http://127.0.0.1/small", 100)) != 0)
                ++written;
    }
    for (std::thread& each : large)
        each.join();
    for (const auto& [pid, tag] : runs) {
        const CliRun run = finishCli(pid, tag);
        EXPECT_EQ(run.exitCode, 0) << tag << ": " << run.out << run.err;
        EXPECT_FALSE(contains(run.err, "history")) << tag << ": " << run.err;
    }
    EXPECT_FALSE(failed);
    // 2 threads with 6 large entries each, and 4 rounds of 10 small ones.
    EXPECT_EQ(written, 12 + 40);
    // Every entry is seen by the window's connection and by a fresh one, once all have closed.
    EXPECT_EQ(window->rows().size(), 52u + 4u);
    window.reset();
    EXPECT_EQ(integrityOf(historyFile()), "ok");
    EXPECT_EQ(THistoryStore(historyFile()).rows().size(), 52u + 4u);
}

} // namespace

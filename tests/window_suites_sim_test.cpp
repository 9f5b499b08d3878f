// The Suites tab against the real gateway simulator process: the same suite run in the window
// and by zentrix-cli gives the same JSON report, timings and ids aside.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QMenu>
#include <QPushButton>
#include <QTableView>

#include "FileBytes.h"
#include "GatewaySimProcess.h"
#include "Library/unProfiles.h"
#include "Platform/historystore.h"
#include "Platform/wininet.h"
#include "ProgramRun.h"
#include "ScopedEnv.h"
#include "ScopedOverride.h"
#include "ScopedWindowOverride.h"
#include "TempWorkingDir.h"
#include "tester/THistoryPanel.h"
#include "tester/TSuitePanel.h"
#include "tester/TTextView.h"
#include "tester/Unit1.h"

namespace {

// Used in three places: the simulator starts with it, the window gets it in ePartnerKey, and the
// CLI reads it from the variable PW. The saved suite file is also searched for it, so it should
// not be a word that a suite may contain by itself.
const std::string partnerPassword = "partner-secret";

// The JSON lines with what differs from run to run put aside: times, and the message and
// session ids wherever they stand (in addresses and XPath expressions too).
std::vector<std::string> comparableLines(std::string json) {
    for (const char* field : {"message_id", "session_id"}) {
        // The group needs at least one character, so an empty id is not collected. An empty one
        // would be found at every position, and the replacing loop below would not end.
        const std::regex value("\"" + std::string(field) + "\":\"([^\"]+)\"");
        // The ids are gathered before anything is replaced, because the regex iterator walks the
        // very string that the replacing changes.
        std::vector<std::string> ids;
        for (std::sregex_iterator it(json.begin(), json.end(), value), end; it != end; ++it)
            ids.push_back((*it)[1].str());
        // Each id becomes the name of its field, so a session id inside an address turns into the
        // word session_id in both reports. An id collected twice does no harm: the second search
        // finds nothing left.
        for (const std::string& id : ids)
            for (size_t at = json.find(id); at != std::string::npos; at = json.find(id, at))
                json.replace(at, id.size(), field);
    }
    // Only the number is evened out, so "milliseconds":12 and "milliseconds":340 both become 0.
    // The key stays, and a report that lacks it still differs.
    json = std::regex_replace(json, std::regex("\"milliseconds\":[0-9]+"), "\"milliseconds\":0");
    // Compared as a vector of lines, a mismatch points at the line that differs instead of
    // printing two whole reports.
    std::vector<std::string> lines;
    std::istringstream in(json);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Members are built in the order they are declared: the working folder, then the environment that
// points into it, then the replaced dialogs, and last the pointers to the simulator and the
// window. What a hook's lambda uses is declared before that hook, so it is still alive whenever
// the hook can be called.
class SuitesAgainstTheSimulator : public testing::Test {
protected:
    void SetUp() override {
        simulator_ = startSimulator(GATEWAY_SIM_EXE, workDir_.path() / "sim", partnerPassword);
        // The port and the fingerprint are asked for only after the simulator has printed its
        // three lines. A failed ASSERT here makes gtest skip the test body, but TearDown still
        // runs.
        ASSERT_EQ(simulator_->waitForLines(3).size(), 3u);
        fingerprint_ = simulator_->certificateFingerprint();
        // The fingerprint is what the CLI pins with --pin-sha256, while the window accepts the
        // certificate through its dialog.
        ASSERT_FALSE(fingerprint_.empty());
        // The tests write suite files into this folder and the window opens it, so it has to exist
        // before either.
        std::filesystem::create_directory(folder_);
        // By now the XDG variables already point into the working folder, so the window starts
        // with the test's own settings and history.
        window_ = std::make_unique<TfrmMain>();
        window_->FormCreate();
        setTextOf(window_->eReceiver, base() + "receiver");
        setTextOf(window_->eSender, base() + "sender");
        setTextOf(window_->eConfirm, base() + "confirm");
        setTextOf(window_->ePartnerKey, partnerPassword);
    }

    void TearDown() override {
        // The window goes first, while the simulator and the hooks it may call are still there.
        window_.reset();
        // The pointer is null when SetUp ended before the simulator was started.
        if (simulator_)
            simulator_->stop();
    }

    std::string base() const {
        // The address ends in a slash, so callers only add the last word, as in base() + "sender".
        return "https://127.0.0.1:" + std::to_string(simulator_->port()) + "/premiumsms/";
    }

    // Opens the folder in the tab and runs the suite `name` there.
    void runInWindow(const std::string& name) {
        // The folder has to be in chosenFolder_ before the click, because the replaced dialog
        // returns it at once. An ASSERT in a helper leaves only the helper, so after a failure
        // here the calling test goes on.
        TSuitePanel* panel = window_->suitePanel();
        chosenFolder_ = QString::fromStdString(folder_.string());
        panel->bSuiteOpenFolder->click();
        panel->openSuite((folder_ / name).string());
        panel->bSuiteRun->click();
        ASSERT_TRUE(errors_.empty()) << errors_.front();
    }

    // Writes the last run's report in `format` (an Export menu entry's name) and reads it back.
    std::string exported(const char* action) {
        // Each export writes over the same file, so the text read back is that of the entry
        // triggered last.
        const std::filesystem::path file = workDir_.path() / "report";
        savedName_ = QString::fromStdString(file.string());
        // The entries are found by object name, so a renamed action gives null here. A function
        // that returns a value cannot use ASSERT, hence the EXPECT followed by an early return.
        auto* entry =
            window_->suitePanel()->bSuiteExport->menu()->findChild<QAction*>(QString::fromLatin1(action));
        EXPECT_NE(entry, nullptr);
        if (entry == nullptr)
            return {};
        entry->trigger();
        return readFileBytes(file);
    }

    ProgramOutput runInCli(const std::vector<std::string>& arguments) const {
        // The gateway's options go after the caller's own arguments, so the command words stay in
        // front. The command line names only the variable PW; the password itself travels in the
        // environment.
        std::vector<std::string> all = arguments;
        const std::vector<std::string> gateway = {
            "--sending-url",    base() + "receiver", "--receiving-url", base() + "sender", "--confirm-url",
            base() + "confirm", "--pin-sha256",      fingerprint_,      "--password-env",  "PW"};
        all.insert(all.end(), gateway.begin(), gateway.end());
        return runProgram(ZENTRIX_CLI_EXE, all, {{{"PW", partnerPassword}}, std::nullopt});
    }

    // Must stay the first member: folder_ and the three variables below are initialised from its
    // path.
    TTempWorkingDir workDir_;
    std::filesystem::path folder_ = workDir_.path() / "suites";
    std::vector<std::string> errors_;

private:
    // The window and the CLI have to share these folders: one test reads the CLI's requests in the
    // window's history, and another opens the store at its default path from the test itself.
    ScopedEnv config_{"XDG_CONFIG_HOME", (workDir_.path() / "config").string()};
    ScopedEnv data_{"XDG_DATA_HOME", (workDir_.path() / "data").string()};
    ScopedEnv runtime_{"XDG_RUNTIME_DIR", workDir_.path().string()};

protected:
    QString savedName_;

private:
    ScopedErrorBox errorBox_{[this](const std::string& message) {
        errors_.push_back(message);
    }};
    // The user accepts the simulator's self-signed certificate whenever asked.
    ScopedDialogHook dialogHook_{[](const InternetErrorDialogRequest&) {
        return InternetErrorDialogAnswer{true, {}};
    }};
    QString chosenFolder_;
    ScopedOverride<std::function<QString(QWidget*, const QString&)>> folderDialog_{
        TfrmMain::suiteFolderName, [this](QWidget*, const QString&) {
            return chosenFolder_;
        }};
    ScopedOverride<std::function<QString(QWidget*, const QString&)>> saveDialog_{
        TfrmMain::saveFileName, [this](QWidget*, const QString&) {
            return savedName_;
        }};

protected:
    // Declared after the hooks and so destroyed before them, the window before the simulator.
    std::unique_ptr<TGatewaySimProcess> simulator_;
    std::string fingerprint_;
    std::unique_ptr<TfrmMain> window_;
};

TEST_F(SuitesAgainstTheSimulator, TheWindowAndTheCliGiveTheSameJsonReport) {
    // The road, with the confirmation expected to be refused: one step fails, the last is skipped.
    std::string road = readFileBytes(std::filesystem::path(ZENTRIX_SOURCE_DIR) / "examples/road.suite.yaml");
    const std::string confirmed = "equals: confirmed";
    // Without this check a reworded example would make replace throw on npos instead of failing
    // with a plain message.
    ASSERT_NE(road.find(confirmed), std::string::npos);
    road.replace(road.find(confirmed), confirmed.size(), "equals: refused");
    writeFileBytes(folder_ / "road.suite.yaml", road);

    runInWindow("road.suite.yaml");
    const std::string window = exported("aSuiteExportJson");
    // The CLI runs the same file against the same simulator after the window has, so only times
    // and ids should differ.
    const ProgramOutput cli = runInCli({"suite", "run", (folder_ / "road.suite.yaml").string(), "--json"});
    EXPECT_EQ(cli.exitCode, 1) << cli.err;
    // Two reports of a run that held would be equal as well; this makes sure that the failure is
    // in what is compared.
    EXPECT_NE(window.find("\"outcome\":\"failed\""), std::string::npos) << window;
    EXPECT_EQ(comparableLines(window), comparableLines(cli.out));

    // The other reports are the CLI's too.
    EXPECT_NE(exported("aSuiteExportJunit").find("<testsuites name=\"zentrix-cli suite run\""),
              std::string::npos);
    EXPECT_NE(exported("aSuiteExportHtml").find("<html"), std::string::npos);
}

TEST_F(SuitesAgainstTheSimulator, ARoadKeptInTheHistorySavedAsASuiteRunsBackAndHolds) {
    // The road is made by the CLI, so its entries reach the window only through the history they
    // share.
    const ProgramOutput road = runInCli({"road"});
    ASSERT_EQ(road.exitCode, 0) << road.out << road.err;

    THistoryPanel* history = window_->historyPanel();
    // The window was created before the CLI wrote its entries, so the tab is brought to the front
    // before its rows are selected.
    window_->PageControl1->setCurrentWidget(history);
    history->History->selectAll();
    const std::vector<int64_t> ids = history->selectedIds();
    // One entry for each of the road's requests: the message, the download and the confirmation.
    ASSERT_EQ(ids.size(), 3U);
    const std::filesystem::path file = folder_ / "again.suite.yaml";
    // The replaced save dialog returns this name as soon as the button is clicked.
    savedName_ = QString::fromStdString(file.string());
    history->bHistorySaveSuite->click();
    ASSERT_TRUE(errors_.empty()) << errors_.front();
    const std::string suite = readFileBytes(file);
    for (const char* step :
         {"post-message:", "download: {}", "confirm: {}", "status: 200", "equals: \"accepted\""})
        EXPECT_NE(suite.find(step), std::string::npos) << step << "\n" << suite;
    EXPECT_EQ(suite.find(partnerPassword), std::string::npos) << suite;
    // Saving also opens the new file in the Suites tab, which is why the Run button below needs no
    // folder or file chosen first.
    EXPECT_EQ(window_->suitePanel()->suiteFile(), file.string());
    EXPECT_TRUE(window_->suitePanel()->lintErrors().empty())
        << errorText(window_->suitePanel()->lintErrors().front());

    window_->suitePanel()->bSuiteRun->click();
    ASSERT_TRUE(errors_.empty()) << errors_.front();
    ASSERT_TRUE(window_->suitePanel()->report().has_value());
    EXPECT_EQ(window_->suitePanel()->report()->result.outcome, TSuiteOutcome::Held)
        << exported("aSuiteExportJson");

    // The same from zentrix-cli, with the simulator's addresses in a profile.
    saveProfileValues("sim", {{"eReceiver", base() + "receiver"},
                              {"eSender", base() + "sender"},
                              {"eConfirm", base() + "confirm"}});
    // The command gets the ids in the order the window gave them, so both files should list the
    // same steps in the same order.
    std::vector<std::string> save = {"history", "save-suite"};
    for (const int64_t id : ids)
        save.push_back(std::to_string(id));
    const std::string cliFile = (folder_ / "cli.suite.yaml").string();
    save.insert(save.end(), {"--output", cliFile, "--profile", "sim"});
    // Only the profile gives this command its addresses; it gets neither the gateway options nor
    // the password.
    const ProgramOutput saved = runProgram(ZENTRIX_CLI_EXE, save);
    ASSERT_EQ(saved.exitCode, 0) << saved.err;
    // Only the part from "steps:" on has to be equal; what stands above it may differ. If either
    // file lacks that word, substr throws and the test fails.
    EXPECT_EQ(readFileBytes(cliFile).substr(readFileBytes(cliFile).find("steps:")),
              suite.substr(suite.find("steps:")));
    const ProgramOutput run = runInCli({"suite", "run", cliFile});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

// The first entry of the newest kept run of suite `name`.
int64_t firstEntryOf(const std::string& name) {
    // The last row is taken as the run's first entry. With nothing kept the result is 0, which the
    // caller would hand on as the id of the run.
    THistoryStore store(THistoryStore::defaultFile());
    std::vector<THistoryRow> rows = store.suiteRows(name);
    return rows.empty() ? 0 : rows.back().id;
}

TEST_F(SuitesAgainstTheSimulator, SuiteCheckJudgesAKeptRunAgainWithoutSendingAndNamesWhatIsMissing) {
    const std::string road =
        readFileBytes(std::filesystem::path(ZENTRIX_SOURCE_DIR) / "examples/road.suite.yaml");
    writeFileBytes(folder_ / "road.suite.yaml", road);
    const ProgramOutput run = runInCli({"suite", "run", (folder_ / "road.suite.yaml").string()});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::string first = std::to_string(firstEntryOf("road"));
    // Counted after the run, so the run's own lines are included and any later request would show
    // as a larger number.
    const size_t simulatorLines = simulator_->lines().size();
    // Each call writes over the same file and judges it against the same kept run, so only the
    // suite's text changes between the calls.
    const auto check = [&](const std::string& suite) {
        writeFileBytes(folder_ / "check.suite.yaml", suite);
        return runProgram(ZENTRIX_CLI_EXE,
                          {"suite", "check", (folder_ / "check.suite.yaml").string(), "--run", first});
    };

    const ProgramOutput same = check(road);
    EXPECT_EQ(same.exitCode, 0) << same.out << same.err;
    EXPECT_NE(same.out.find("4 of 4 steps held"), std::string::npos) << same.out;

    // An expectation changed to fail: its line, what it expected and what the kept answer held.
    std::string changed = road;
    const std::string delivered = "equals: delivered";
    const size_t at = changed.find(delivered);
    const auto line =
        1 + std::count(changed.begin(), changed.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    changed.replace(at, delivered.size(), "equals: expired");
    const ProgramOutput failed = check(changed);
    EXPECT_EQ(failed.exitCode, 1) << failed.out << failed.err;
    // The message starts with file and line, so the number counted above is looked for between its
    // colons.
    EXPECT_NE(failed.out.find("check.suite.yaml:" + std::to_string(line) + ":"), std::string::npos)
        << failed.out;
    EXPECT_NE(failed.out.find("expired"), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("delivered"), std::string::npos) << failed.out;

    // A step the run never made is reported missing.
    const ProgramOutput missing =
        check(road + "  - name: a step added since\n    request: { url: \"" + base() + "sender\" }\n");
    // The added text is indented like the other steps, so it becomes one more list item after
    // them. A missing step makes the check fail, although the steps that were kept still hold.
    EXPECT_EQ(missing.exitCode, 1) << missing.out;
    EXPECT_NE(missing.out.find("missing"), std::string::npos) << missing.out;
    // None of the three checks may have reached the simulator, not even the one whose new step
    // names its address.
    EXPECT_EQ(simulator_->lines().size(), simulatorLines) << "something was sent";
}

} // namespace

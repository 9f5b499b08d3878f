#pragma once

#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "Library/unSuite.h"
#include "Library/unSuiteReport.h"
#include "Library/unSuiteRunner.h"

class QLabel;
class QListWidget;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class TTextView;

/// One exchange of a step as the Request and Response views show it.
struct TSuiteShownExchange {
    std::string requestHead;
    std::string requestBody;
    std::string responseHead;
    std::string responseBody;
};

/// A step of the last run: what the engine reported and its exchanges, attempt by attempt.
struct TSuiteStepRecord {
    TSuiteStepResult result;
    /// The data row the step ran in; empty for a suite without rows.
    std::string row;
    std::vector<TSuiteShownExchange> exchanges;
};

/// The "Suites" tab: the suite files of a folder, an editor for the chosen one with the engine's
/// lint errors marked at their lines, and the results of the last run as a tree of suite, row,
/// step and attempt. It shows what it is given and says what the user asks; the window runs.
class TSuitePanel final : public QWidget {
    Q_OBJECT

public:
    explicit TSuitePanel(QWidget* parent = nullptr);
    ~TSuitePanel() override;
    TSuitePanel(const TSuitePanel&) = delete;
    TSuitePanel& operator=(const TSuitePanel&) = delete;

    /// Lists the `*.suite.yaml` files of `folder` and opens the first (or the one named).
    void openFolder(const std::string& folder, const std::string& chosen = {});
    [[nodiscard]] const std::string& folder() const { return Folder; }
    /// The suite open in the editor; empty for none.
    [[nodiscard]] const std::string& suiteFile() const { return SuiteFile; }
    /// Opens `file` in the editor (its folder is not listed again).
    void openSuite(const std::string& file);
    /// Writes the editor's text to the open file; throws EInOutError when it cannot.
    void saveSuite() const;
    /// The editor's text, LF between lines.
    [[nodiscard]] std::string suiteText() const;
    /// Checks the editor's text at once (without the pause) and waits for the result.
    void lintNow();
    /// The errors of the last check, and the editor lines (from 1) marked with them.
    [[nodiscard]] const std::vector<TSuiteError>& lintErrors() const { return LintErrors; }
    [[nodiscard]] std::vector<int> markedLines() const;
    /// Moves the editor's cursor to `line` (from 1) and column, and gives it the focus.
    void showLine(int line, int column);

    /// A run begins: the tree is emptied, Run is not available and Stop is.
    void runStarted(const TSuite& suite);
    void rowStarted(const std::string& row);
    void stepStarted(const TSuiteStep& step);
    void attemptEnded(const TSuiteAttempt& attempt, TSuiteShownExchange exchange);
    void stepEnded(const TSuiteStepResult& step, const std::string& row);
    void rowEnded(const TSuiteRowResult& row);
    /// The run has ended (`stopped`: by Stop, without a result of the engine's).
    void runEnded(const TSuiteResult& result, bool stopped);
    [[nodiscard]] bool running() const { return Running; }
    /// The last run as the reports show it, kept for Export.
    void setReport(TSuiteReportEntry report);
    [[nodiscard]] const std::optional<TSuiteReportEntry>& report() const { return Report; }

    /// The report files Export writes.
    enum class TReportFormat { JUnit, Json, Html };

    /// The steps of the last run, in the order they ended.
    [[nodiscard]] const std::vector<TSuiteStepRecord>& steps() const { return Steps; }
    /// The step whose item is selected in the tree (its index in steps()); -1 for none.
    [[nodiscard]] int selectedStep() const;
    /// Selects the item of step `index`.
    void selectStep(int index);
    /// The failure lines shown under the tree for the selected step.
    [[nodiscard]] QStringList failureLines() const;

    QLabel* SuiteFolder = nullptr;
    QPushButton* bSuiteOpenFolder = nullptr;
    QPushButton* bSuiteNew = nullptr;
    QPushButton* bSuiteSave = nullptr;
    QPushButton* bSuiteRun = nullptr;
    QPushButton* bSuiteRunFailed = nullptr;
    QPushButton* bSuiteStop = nullptr;
    QPushButton* bSuiteExport = nullptr;
    QPushButton* bSuiteCheck = nullptr;
    QListWidget* SuiteFiles = nullptr;
    TTextView* mSuite = nullptr;
    QTreeWidget* SuiteResults = nullptr;
    QListWidget* SuiteFailures = nullptr;

    /// The pause after the last key before the text is checked.
    static constexpr int LintPauseMs = 400;

Q_SIGNALS:
    void openFolderRequested();
    void newSuiteRequested();
    void runRequested();
    void runFailedRequested();
    void stopRequested();
    void checkRequested();
    void exportRequested(TSuitePanel::TReportFormat format);
    /// A step (its index in steps()) or one of its attempts (its index among the step's
    /// exchanges; -1 for the step itself, which shows its last) was selected.
    void stepSelected(int index, int attempt);
    /// A failure of the selected step was chosen: the XPath nodes it found, to be shown.
    void nodesChosen(const std::vector<std::string>& nodes);

private:
    void startLint();
    void takeLint();
    void markErrors();
    void updateButtons();
    void showFailures(int index);
    void failureChosen(int row);
    QTreeWidgetItem* newItem(QTreeWidgetItem* parent, const std::string& name);

    std::string Folder;
    std::string SuiteFile;
    std::vector<TSuiteError> LintErrors;
    QTimer* LintTimer = nullptr;
    QTimer* LintPoll = nullptr;
    std::future<std::vector<TSuiteError>> Lint;
    bool LintAgain = false;
    bool Running = false;
    std::optional<TSuiteReportEntry> Report;

    std::vector<TSuiteStepRecord> Steps;
    QTreeWidgetItem* SuiteItem = nullptr;
    QTreeWidgetItem* RowItem = nullptr;
    QTreeWidgetItem* StepItem = nullptr;
    std::vector<TSuiteShownExchange> StepExchanges;
};

/*
 * Lists the suite files of a folder, edits one with its errors marked while the user types, and
 * shows a run as a tree of rows, steps and attempts, with the failures of the selected step below
 * it. The editor's text goes as a copy to a parser thread, and its errors come back through a
 * polling timer. A run is fed in from outside: runStarted() first, then the row, step and attempt
 * calls in the order they happen, then runEnded(). Tree items hold indexes into Steps, not the
 * records, so both are emptied together when a run starts.
 */
#include "tester/TSuitePanel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>

#include <fcntl.h>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "Library/unErrors.h"
#include "Library/unSuiteReport.h"
#include "Platform/fileio.h"
#include "Platform/uniquefd.h"
#include "tester/ByteText.h"
#include "tester/TTextView.h"

namespace {

// The editor's margin that carries the marks of lint errors, and the mark's number.
constexpr int LintMargin = 1;
// The calls that add and delete marks take this number, but a search takes a bit mask: 1 << 1 = 2
// in markedLines().
constexpr int LintMarker = 1;

// What a tree item keeps: the index of its step in the panel's list, for step items.
constexpr int StepRole = Qt::UserRole + 1;
// And for attempt items, the attempt's index among the step's exchanges.
constexpr int AttemptRole = Qt::UserRole + 2;

// The order must match the header labels set in the constructor. The Name column also carries the
// StepRole and AttemptRole data.
enum Column { Name, Outcome, Status, Time };

QString milliseconds(int64_t ms) {
    return QStringLiteral("%1 ms").arg(ms);
}

// A status of 0 leaves the cell blank; rows and the whole suite pass 0, as they have no status of
// their own.
void showEnd(QTreeWidgetItem* item, TSuiteOutcome outcome, int status, int64_t ms) {
    item->setText(Outcome, QString::fromLatin1(suiteOutcomeName(outcome)));
    item->setText(Status, status != 0 ? QString::number(status) : QString());
    item->setText(Time, milliseconds(ms));
}

// The node count comes from nodesFound, not from the length of the list, so the two may differ:
// expression "//a", nodesFound 3 and nodes x and y add " (//a: 3 node(s) x y)".
QString failureLine(const TSuiteFailure& failure) {
    std::string text = positionText(failure.at) + ": " + failure.what + ": expected " + failure.expected +
                       ", found " + failure.actual;
    if (!failure.expression.empty()) {
        text += " (" + failure.expression + ": " + std::to_string(failure.nodesFound) + " node(s)";
        for (const std::string& node : failure.nodes)
            text += " " + node;
        text += ")";
    }
    return textFromBytes(text);
}

// Compares the end of the name with case: "login.suite.yaml" is listed, "login.yaml" and
// "login.SUITE.YAML" are not.
bool isSuiteFile(const std::filesystem::path& path) {
    return path.filename().string().ends_with(".suite.yaml");
}

} // namespace

TSuitePanel::TSuitePanel(QWidget* parent) : QWidget(parent) {
    SuiteFolder = new QLabel(this);
    SuiteFolder->setObjectName(QStringLiteral("SuiteFolder"));
    SuiteFolder->setTextFormat(Qt::PlainText);
    // With its width ignored, a long path is cut off instead of forcing the window wider; the
    // stretch given in the tool row lets it take the space that is left.
    SuiteFolder->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    const auto button = [this](const char* name, const QString& text) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QString::fromLatin1(name));
        return b;
    };
    bSuiteOpenFolder = button("bSuiteOpenFolder", tr("Open folder\u2026"));
    bSuiteNew = button("bSuiteNew", tr("New suite"));
    bSuiteSave = button("bSuiteSave", tr("Save"));
    bSuiteRun = button("bSuiteRun", tr("Run"));
    bSuiteRun->setToolTip(tr("Runs the suite with the chosen profile (F5)"));
    bSuiteRunFailed = button("bSuiteRunFailed", tr("Run failed steps again"));
    bSuiteStop = button("bSuiteStop", tr("Stop"));
    bSuiteStop->setToolTip(tr("Ends the run at once (Shift+F5)"));
    bSuiteCheck = button("bSuiteCheck", tr("Check again"));
    bSuiteCheck->setToolTip(
        tr("Judges the expectations again by the answers the newest kept run of the suite "
           "recorded; sends nothing"));
    bSuiteExport = button("bSuiteExport", tr("Export"));
    auto* formats = new QMenu(bSuiteExport);
    for (const auto& [name, text, format] :
         {std::tuple{"aSuiteExportJunit", tr("JUnit XML\u2026"), TReportFormat::JUnit},
          std::tuple{"aSuiteExportJson", tr("JSON lines\u2026"), TReportFormat::Json},
          std::tuple{"aSuiteExportHtml", tr("HTML page\u2026"), TReportFormat::Html}}) {
        QAction* action = formats->addAction(text);
        action->setObjectName(QString::fromLatin1(name));
        // The format is copied into the lambda, since the loop's variable is gone by the time the
        // action is triggered.
        connect(action, &QAction::triggered, this,
                [this, chosen = format] { Q_EMIT exportRequested(chosen); });
    }
    bSuiteExport->setMenu(formats);

    SuiteFiles = new QListWidget(this);
    SuiteFiles->setObjectName(QStringLiteral("SuiteFiles"));
    mSuite = new TTextView(this);
    mSuite->setObjectName(QStringLiteral("mSuite"));
    mSuite->useYamlLexer();
    mSuite->setLineNumbers(true);
    mSuite->setMarginType(LintMargin, QsciScintilla::SymbolMargin);
    mSuite->setMarginWidth(LintMargin, 12);
    mSuite->markerDefine(QsciScintilla::Circle, LintMarker);
    mSuite->setMarkerBackgroundColor(QColor(0xd0, 0x30, 0x30), LintMarker);
    mSuite->setAnnotationDisplay(QsciScintilla::AnnotationBoxed);
    SuiteResults = new QTreeWidget(this);
    SuiteResults->setObjectName(QStringLiteral("SuiteResults"));
    SuiteResults->setHeaderLabels({tr("Step"), tr("Outcome"), tr("Status"), tr("Time")});
    SuiteResults->header()->setSectionResizeMode(Name, QHeaderView::Stretch);
    SuiteResults->header()->setStretchLastSection(false);
    SuiteFailures = new QListWidget(this);
    SuiteFailures->setObjectName(QStringLiteral("SuiteFailures"));
    SuiteFailures->setWordWrap(true);

    auto* tools = new QHBoxLayout;
    for (QWidget* w : {static_cast<QWidget*>(bSuiteOpenFolder), static_cast<QWidget*>(bSuiteNew),
                       static_cast<QWidget*>(bSuiteSave), static_cast<QWidget*>(bSuiteRun),
                       static_cast<QWidget*>(bSuiteRunFailed), static_cast<QWidget*>(bSuiteStop),
                       static_cast<QWidget*>(bSuiteCheck), static_cast<QWidget*>(bSuiteExport)})
        tools->addWidget(w);
    tools->addWidget(SuiteFolder, 1);
    auto* results = new QSplitter(Qt::Vertical, this);
    results->addWidget(SuiteResults);
    results->addWidget(SuiteFailures);
    results->setStretchFactor(0, 3);
    results->setStretchFactor(1, 1);
    auto* panes = new QSplitter(Qt::Horizontal, this);
    panes->setObjectName(QStringLiteral("SuitePanes"));
    panes->addWidget(SuiteFiles);
    panes->addWidget(mSuite);
    panes->addWidget(results);
    panes->setStretchFactor(0, 1);
    panes->setStretchFactor(1, 3);
    panes->setStretchFactor(2, 3);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addLayout(tools);
    layout->addWidget(panes, 1);

    // Checked after a pause in typing, on a thread of its own: a large suite or slow disk
    // must not hold up the keys.
    LintTimer = new QTimer(this);
    // Each start() of a running timer begins the pause anew, so a burst of keys leads to one
    // parse, LintPauseMs after the last of them.
    LintTimer->setSingleShot(true);
    LintTimer->setInterval(LintPauseMs);
    LintPoll = new QTimer(this);
    // A std::future sends no signal when it is ready, so it is polled. The result is thus taken on
    // the window's thread, where widgets may be touched.
    LintPoll->setInterval(20);
    connect(LintTimer, &QTimer::timeout, this, [this] { startLint(); });
    connect(LintPoll, &QTimer::timeout, this, [this] { takeLint(); });
    connect(mSuite, &QsciScintilla::textChanged, this, [this] {
        // With no file open, a change of the text, such as openFolder() emptying the editor,
        // starts no check.
        if (!SuiteFile.empty())
            LintTimer->start();
    });

    connect(bSuiteOpenFolder, &QPushButton::clicked, this, &TSuitePanel::openFolderRequested);
    connect(bSuiteNew, &QPushButton::clicked, this, &TSuitePanel::newSuiteRequested);
    connect(bSuiteRun, &QPushButton::clicked, this, &TSuitePanel::runRequested);
    connect(bSuiteRunFailed, &QPushButton::clicked, this, &TSuitePanel::runFailedRequested);
    connect(bSuiteStop, &QPushButton::clicked, this, &TSuitePanel::stopRequested);
    connect(bSuiteCheck, &QPushButton::clicked, this, &TSuitePanel::checkRequested);
    // The name is empty when the list loses its current entry. During a run the editor keeps its
    // suite.
    connect(SuiteFiles, &QListWidget::currentTextChanged, this, [this](const QString& name) {
        if (!name.isEmpty() && !Running)
            openSuite((std::filesystem::path(Folder) / bytesFromText(name)).string());
    });
    // Suite and row items carry no step index and give -1, as does no item at all; that empties
    // the failure list and reports no step.
    connect(SuiteResults, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        const int index =
            item != nullptr && item->data(Name, StepRole).isValid() ? item->data(Name, StepRole).toInt() : -1;
        showFailures(index);
        // An attempt of -1 stands for the step as a whole; an attempt's item gives its index among
        // the step's exchanges.
        if (index >= 0)
            Q_EMIT stepSelected(
                index, item->data(Name, AttemptRole).isValid() ? item->data(Name, AttemptRole).toInt() : -1);
    });
    connect(SuiteFailures, &QListWidget::currentRowChanged, this, [this](int row) { failureChosen(row); });
    updateButtons();
}

// A parse that still runs is waited for. It works on its own copies of the text and path, so it
// needs nothing from the panel.
TSuitePanel::~TSuitePanel() {
    if (Lint.valid())
        Lint.wait();
}

void TSuitePanel::openFolder(const std::string& folder, const std::string& chosen) {
    Folder = folder;
    SuiteFolder->setText(textFromBytes(folder));
    std::vector<std::string> names;
    // With an error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.is_regular_file(error) && isSuiteFile(entry.path()))
            names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    // Without this, filling the list and setting its row would open files through
    // currentTextChanged; the chosen one is opened once, explicitly, below.
    const QSignalBlocker quiet(SuiteFiles);
    SuiteFiles->clear();
    for (const std::string& name : names)
        SuiteFiles->addItem(textFromBytes(name));
    const auto at = std::ranges::find(names, chosen);
    // A name that is not in the folder, an empty one included, falls back to the first file in
    // sorted order.
    const int row = at != names.end() ? static_cast<int>(at - names.begin()) : 0;
    if (names.empty()) {
        // Cleared before the editor, so that the textChanged this causes finds no file and leaves
        // the timer alone.
        SuiteFile.clear();
        mSuite->clearLines();
    } else {
        SuiteFiles->setCurrentRow(row);
        openSuite((std::filesystem::path(folder) / names[static_cast<size_t>(row)]).string());
    }
    updateButtons();
}

// A file that cannot be read leaves the editor empty. SuiteFile is set first because the check
// started below passes it to the parser.
void TSuitePanel::openSuite(const std::string& file) {
    SuiteFile = file;
    const std::optional<std::string> text = readWholeFile(file);
    mSuite->setText(text.value_or(std::string()));
    mSuite->setModified(false);
    // Setting the text has started the typing pause; this check replaces it, so the marks are in
    // place on return.
    lintNow();
    updateButtons();
}

std::string TSuitePanel::suiteText() const {
    return bytesFromText(mSuite->toPlainText());
}

// Does nothing without an open file. When the write fails, the exception leaves before the
// modified flag is cleared, so the text still counts as unsaved.
void TSuitePanel::saveSuite() const {
    if (SuiteFile.empty())
        return;
    const std::string text = suiteText();
    const UniqueFd fd(::open(SuiteFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd || !writeAll(fd.get(), text))
        throw EInOutError("cannot write " + SuiteFile + ": " + std::strerror(errno), errno);
    mSuite->setModified(false);
}

// Keeps to one parse at a time. Assigning over a future of std::async whose task still runs would
// block the window until that task ended.
void TSuitePanel::startLint() {
    if (Lint.valid()) {
        LintAgain = true; // once the check that runs now is in
        return;
    }
    // Text and path are copied here, on the window's thread, because the parser must not read the
    // editor and the user may go on typing.
    Lint = std::async(std::launch::async,
                      [text = suiteText(), file = SuiteFile] { return parseSuiteText(text, file).errors; });
    LintPoll->start();
}

void TSuitePanel::takeLint() {
    // A wait of zero seconds only asks whether the result is there, so a tick of the timer never
    // blocks.
    if (!Lint.valid() || Lint.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return;
    LintPoll->stop();
    // get() leaves Lint invalid, which startLint() reads as free for the next parse.
    LintErrors = Lint.get();
    markErrors();
    // However many changes came in during the parse, one more follows, with the text as it is now.
    // The flag is reset first, so that it does not repeat without a new change.
    if (std::exchange(LintAgain, false))
        startLint();
}

// Blocks until the errors belong to the text now in the editor. A parse already under way may have
// older text, so it is waited for and taken first; that also frees Lint for the new one.
void TSuitePanel::lintNow() {
    LintTimer->stop();
    if (Lint.valid())
        Lint.wait();
    takeLint();
    LintAgain = false;
    startLint();
    Lint.wait();
    takeLint();
}

void TSuitePanel::markErrors() {
    mSuite->markerDeleteAll(LintMarker);
    mSuite->clearAnnotations();
    for (const TSuiteError& error : LintErrors) {
        // An error without a line (an unreadable file) stands at the top.
        const int line = std::max(error.at.line, 1) - 1;
        mSuite->markerAdd(line, LintMarker);
        const QString earlier = mSuite->annotation(line);
        const QString text = textFromBytes(error.message);
        mSuite->annotate(line, earlier.isEmpty() ? text : earlier + QLatin1Char('\n') + text, 0);
    }
}

std::vector<int> TSuitePanel::markedLines() const {
    std::vector<int> lines;
    for (int line = mSuite->markerFindNext(0, 1 << LintMarker); line >= 0;
         line = mSuite->markerFindNext(line + 1, 1 << LintMarker))
        lines.push_back(line + 1);
    return lines;
}

// Not const in spirit: it moves the editor's cursor and focus.
void TSuitePanel::showLine(int line, int column) { // NOLINT(readability-make-member-function-const)
    mSuite->setCursorPosition(std::max(line, 1) - 1, std::max(column, 1) - 1);
    mSuite->ensureLineVisible(std::max(line, 1) - 1);
    mSuite->setFocus(Qt::OtherFocusReason);
}

// Derives every button from SuiteFile, Running, Steps and Report, so it must be called after a
// change to one of them. Saving stays possible during a run.
void TSuitePanel::updateButtons() {
    const bool suite = !SuiteFile.empty();
    bSuiteRun->setEnabled(suite && !Running);
    bSuiteSave->setEnabled(suite);
    bSuiteRunFailed->setEnabled(suite && !Running &&
                                std::ranges::any_of(Steps, [](const TSuiteStepRecord& step) {
                                    return step.result.outcome == TSuiteOutcome::Failed ||
                                           step.result.outcome == TSuiteOutcome::Error;
                                }));
    bSuiteStop->setEnabled(Running);
    bSuiteCheck->setEnabled(suite && !Running);
    // runStarted() drops the report, so after a run Export waits for setReport().
    bSuiteExport->setEnabled(!Running && Report.has_value());
    bSuiteOpenFolder->setEnabled(!Running);
    bSuiteNew->setEnabled(!Running);
    SuiteFiles->setEnabled(!Running);
}

// Not const in spirit: it adds to the tree.
QTreeWidgetItem*
TSuitePanel::newItem(QTreeWidgetItem* parent, // NOLINT(readability-make-member-function-const)
                     const std::string& name) {
    // The item belongs to its parent, or to the tree when there is none, and is deleted by the
    // tree's clear().
    auto* item = parent != nullptr ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(SuiteResults);
    item->setText(Name, textFromBytes(name));
    // This text is also the state: stepEnded() and runEnded() look for it to find items that have
    // not ended.
    item->setText(Outcome, tr("running"));
    item->setExpanded(true);
    SuiteResults->scrollToItem(item);
    return item;
}

// Clearing the tree deletes the items of the last run, so the three item pointers must be set anew
// here.
void TSuitePanel::runStarted(const TSuite& suite) {
    Running = true;
    SuiteResults->clear();
    SuiteFailures->clear();
    Steps.clear();
    StepExchanges.clear();
    Report.reset();
    SuiteItem = newItem(nullptr, suite.name);
    RowItem = nullptr;
    StepItem = nullptr;
    updateButtons();
}

void TSuitePanel::rowStarted(const std::string& row) {
    RowItem = newItem(SuiteItem, row.empty() ? tr("the steps").toStdString() : row);
}

void TSuitePanel::stepStarted(const TSuiteStep& step) {
    // A step outside any row hangs directly under the suite.
    StepItem = newItem(RowItem != nullptr ? RowItem : SuiteItem, step.name);
    StepExchanges.clear();
}

void TSuitePanel::attemptEnded(const TSuiteAttempt& attempt, TSuiteShownExchange exchange) {
    // Kept even when there is no item to show it under, since stepEnded() hands all exchanges to
    // the step's record.
    StepExchanges.push_back(std::move(exchange));
    if (StepItem == nullptr)
        return;
    QTreeWidgetItem* item = newItem(StepItem, "attempt " + std::to_string(attempt.number));
    // An attempt that did not hold counts as failed when an answer came, and as an error when none
    // did.
    item->setText(Outcome, attempt.held ? tr("held") : attempt.answered ? tr("failed") : tr("error"));
    item->setText(Status, attempt.status != 0 ? QString::number(attempt.status) : QString());
    item->setText(Time, milliseconds(attempt.milliseconds));
    // The step joins Steps only when it ends, so the present size is the index it will get: after
    // two ended steps, the second attempt of the third stores step 2, attempt 1.
    item->setData(Name, StepRole, static_cast<int>(Steps.size()));
    item->setData(Name, AttemptRole, static_cast<int>(StepExchanges.size()) - 1);
}

void TSuitePanel::stepEnded(const TSuiteStepResult& step, const std::string& row) {
    // A step that is not run has no stepStarted before it.
    QTreeWidgetItem* item = StepItem != nullptr && StepItem->text(Name) == textFromBytes(step.name) &&
                                    StepItem->text(Outcome) == tr("running")
                                ? StepItem
                                : newItem(RowItem != nullptr ? RowItem : SuiteItem, step.name);
    showEnd(item, step.outcome, step.status, step.milliseconds);
    if (!step.reason.empty())
        item->setToolTip(Outcome, textFromBytes(step.reason));
    // Must come before the push below, while the size is still the index of the new record.
    item->setData(Name, StepRole, static_cast<int>(Steps.size()));
    // The exchanges move into the record and leave an empty list, so a following step that never
    // starts does not inherit them.
    Steps.push_back({step, row, std::exchange(StepExchanges, {})});
    StepItem = nullptr;
}

void TSuitePanel::rowEnded(const TSuiteRowResult& row) {
    if (RowItem != nullptr)
        showEnd(RowItem, row.outcome, 0, row.milliseconds);
    RowItem = nullptr;
}

void TSuitePanel::runEnded(const TSuiteResult& result, bool stopped) {
    Running = false;
    // A stopped suite shows no time or outcome of its own; a finished one shows both.
    if (SuiteItem != nullptr) {
        if (stopped)
            SuiteItem->setText(Outcome, tr("stopped"));
        else
            showEnd(SuiteItem, result.outcome, 0, result.milliseconds);
        // What was still running when the run stopped did not end.
        for (QTreeWidgetItemIterator it(SuiteItem); *it != nullptr; ++it)
            if ((*it)->text(Outcome) == tr("running"))
                (*it)->setText(Outcome, tr("stopped"));
        // Errors of the suite as a whole belong to no step; their items get no step index, so
        // selecting one shows no failures.
        for (const TSuiteError& error : result.errors)
            newItem(SuiteItem, errorText(error))->setText(Outcome, tr("error"));
    }
    updateButtons();
}

void TSuitePanel::setReport(TSuiteReportEntry report) {
    Report = std::move(report);
    updateButtons();
}

// An attempt's item gives the index of its step. While that step runs, the index equals
// Steps.size(), so callers must check it before use.
int TSuitePanel::selectedStep() const {
    const QTreeWidgetItem* item = SuiteResults->currentItem();
    return item != nullptr && item->data(Name, StepRole).isValid() ? item->data(Name, StepRole).toInt() : -1;
}

// Not const in spirit: it changes the selection.
void TSuitePanel::selectStep(int index) { // NOLINT(readability-make-member-function-const)
    // Attempts carry the same step index, so they are passed over. When no step matches, the
    // selection stays as it was.
    for (QTreeWidgetItemIterator it(SuiteResults); *it != nullptr; ++it)
        if ((*it)->data(Name, StepRole).isValid() && (*it)->data(Name, StepRole).toInt() == index &&
            !(*it)->data(Name, AttemptRole).isValid()) {
            SuiteResults->setCurrentItem(*it);
            return;
        }
}

void TSuitePanel::showFailures(int index) {
    SuiteFailures->clear();
    // Also covers an attempt of a step still running, whose record does not exist yet.
    if (index < 0 || static_cast<size_t>(index) >= Steps.size())
        return;
    const TSuiteStepResult& step = Steps[static_cast<size_t>(index)].result;
    // One line per failure, in order: failureChosen() uses the row as the index into the same
    // list.
    for (const TSuiteFailure& failure : step.failures) {
        auto* item = new QListWidgetItem(failureLine(failure), SuiteFailures);
        item->setToolTip(textFromBytes(failure.excerpt));
    }
    // A step without failures may still have a reason to show; this line has no failure behind it.
    if (step.failures.empty() && !step.reason.empty())
        new QListWidgetItem(textFromBytes(step.reason), SuiteFailures);
}

QStringList TSuitePanel::failureLines() const {
    QStringList lines;
    for (int row = 0; row < SuiteFailures->count(); ++row)
        lines << SuiteFailures->item(row)->text();
    return lines;
}

void TSuitePanel::failureChosen(int row) {
    const int index = selectedStep();
    if (row < 0 || index < 0 || static_cast<size_t>(index) >= Steps.size())
        return;
    const std::vector<TSuiteFailure>& failures = Steps[static_cast<size_t>(index)].result.failures;
    // The line that shows only a reason ends here: its row is 0 and the failure list is empty.
    if (static_cast<size_t>(row) >= failures.size())
        return;
    const TSuiteFailure& failure = failures[static_cast<size_t>(row)];
    if (!failure.nodes.empty())
        Q_EMIT nodesChosen(failure.nodes);
    // The editor moves only for a position in the suite it shows; an empty file name counts as
    // that suite. A failure placed in another file leaves the cursor alone.
    if (failure.at.line > 0 && (failure.at.file == SuiteFile || failure.at.file.empty()))
        showLine(failure.at.line, failure.at.column);
}

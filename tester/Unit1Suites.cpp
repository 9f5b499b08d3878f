/*
 * Runs suites from the window, shows and exports their results, and makes suite files from a
 * starter text or from kept exchanges. runSuite parses the panel's text, settles the production
 * question and hands one TWindowSuiteRun to the engine both as transport and as observer: exchange
 * sends a request, and the observer calls pass results to the panel and gather the exchange texts
 * for the report. InFlight points to the request state for the length of a run, which keeps a
 * second run out and gives stopSuite something to cancel. A cancel surfaces as TSuiteStopped,
 * thrown from the run's own calls and caught in runSuite. checkSuiteAgain fills the same panel
 * from the history without sending.
 */
#include "tester/Unit1.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>

#include <QElapsedTimer>
#include <QFileDialog>
#include <QListWidget>
#include <QScopedValueRollback>
#include <QShortcut>
#include <QTreeWidget>

#include "Library/unErrors.h"
#include "Library/unHTTPClient.h"
#include "Library/unHistory.h"
#include "Library/unMailbox.h"
#include "Library/unStrings.h"
#include "Library/unSuite.h"
#include "Library/unSuiteCheck.h"
#include "Library/unSuiteFromHistory.h"
#include "Library/unSuiteReport.h"
#include "Library/unSuiteRunner.h"
#include "Library/unSuiteStarter.h"
#include "Platform/fileio.h"
#include "Platform/textcase.h"
#include "Platform/uniquefd.h"
#include "tester/ByteText.h"
#include "tester/THistoryPanel.h"
#include "tester/TRequestInFlight.h"
#include "tester/TSuitePanel.h"
#include "zentrix_version.h"

// The "Suites" tab: suite files edited, run with the chosen profile through the window's own
// requests (the certificate questions, the log, the history and Cancel as for Start), and the
// engine's report shown as a tree.

const QKeySequence TfrmMain::SuiteRunKeys(Qt::Key_F5);
const QKeySequence TfrmMain::SuiteStopKeys(Qt::SHIFT | Qt::Key_F5);

// An empty result means that the dialog was cancelled; chooseSuiteFolder then keeps the folder it
// has.
std::function<QString(QWidget* parent, const QString& start)> TfrmMain::suiteFolderName =
    [](QWidget* parent, const QString& start) {
        return QFileDialog::getExistingDirectory(parent, QObject::tr("Folder of suite files"), start);
    };

namespace {

// Ends a run from inside the engine: Stop was pressed.
struct TSuiteStopped final : std::exception {
    // runSuite catches the type itself and words the message on its own, so this text is not what
    // the user reads.
    [[nodiscard]] const char* what() const noexcept override { return "stopped"; }
};

// A Content-Length header missing is recorded by the client too, but the body is read in full.
bool recordedFailure(const TvtHTTPClient& client) {
    // With this exception an answer without Content-Length still counts as answered in answerFrom;
    // other nonzero codes do not.
    return client.errorcode != 0 && client.errorcode != static_cast<int32_t>(ERROR_HTTP_HEADER_NOT_FOUND);
}

// Keeps widgets disabled while it lives: nothing may change the run's profile or start another.
class TDisabledDuring final {
public:
    // The widgets must outlive this object and should be enabled beforehand, since the destructor
    // enables them all whatever their state was.
    explicit TDisabledDuring(std::vector<QWidget*> widgets) : Widgets(std::move(widgets)) {
        for (QWidget* widget : Widgets)
            widget->setEnabled(false);
    }
    // Runs on each way out of runSuite, by return or by exception, so a failed run does not leave
    // the widgets dead.
    ~TDisabledDuring() {
        for (QWidget* widget : Widgets)
            widget->setEnabled(true);
    }
    // A copy's destructor would enable the widgets while the original still means to keep them
    // disabled.
    TDisabledDuring(const TDisabledDuring&) = delete;
    TDisabledDuring& operator=(const TDisabledDuring&) = delete;

private:
    std::vector<QWidget*> Widgets;
};

// The chosen profile as the fields show it now, unsaved edits included.
TSuiteProfile windowProfile(const TfrmMain& form) {
    // The production mark is not filled in here: runSuite sets it after asking
    // productionProfileOf, and checkSuiteAgain sends nothing.
    TSuiteProfile profile;
    profile.name = form.chosenProfile();
    profile.fields.partnerName = textOf(form.ePartnerName);
    profile.fields.partnerKey = textOf(form.ePartnerKey);
    profile.fields.suffix = textOf(form.eSuffix);
    profile.fields.phoneTo = textOf(form.ePhoneTo);
    profile.fields.hash = form.rbhash->isChecked();
    profile.sendingUrl = textOf(form.eReceiver);
    profile.receivingUrl = textOf(form.eSender);
    profile.confirmUrl = textOf(form.eConfirm);
    profile.headers = textOf(form.mHeaders);
    return profile;
}

// Where the newest run of `suite` begins among its kept exchanges (oldest first): the last
// exchange of its first step that follows another step's.
size_t newestRunStart(const std::vector<THistoryRow>& rows, const TSuite& suite) {
    // Looks through setup, steps and teardown in the order they run. Wait steps are passed over,
    // as they have no exchange that could mark the start of a run.
    const TSuiteStep* first = nullptr;
    for (const std::vector<TSuiteStep>* section : {&suite.setup, &suite.steps, &suite.teardown})
        for (const TSuiteStep& step : *section)
            if (first == nullptr && step.kind != TSuiteStepKind::Wait)
                first = &step;
    // A suite without data keeps its exchanges under the empty row name; with data, a run begins
    // in the first row.
    const std::string row = suite.data.empty() ? std::string() : suite.data.front().name;
    const auto isFirst = [&](const THistoryRow& entry) {
        return first != nullptr && entry.suiteRow == row && entry.suiteStep == first->name;
    };
    size_t start = 0;
    // Repeated attempts of the first step stand side by side and count as one start: for the steps
    // A A B A B the starts are 0 and 3, and 3 is returned. Without a match the result is 0, so all
    // rows are taken.
    for (size_t i = 0; i < rows.size(); ++i)
        if (isFirst(rows[i]) && (i == 0 || !isFirst(rows[i - 1])))
            start = i;
    return start;
}

} // namespace

// One run of a suite in the window: the transport sends as Start does, in the window's own
// wait (its events handled, Stop and Shift+F5 cancelling); the observer fills the tab.
class TWindowSuiteRun final : public TSuiteTransport, public TSuiteObserver {
public:
    // The zero wait makes take give up at once on a busy mailbox, where waiting would freeze the
    // window.
    TWindowSuiteRun(TfrmMain& form, TRequestInFlight& inFlight)
        : Form(form), InFlight(inFlight),
          Mailbox(textOf(form.ePartnerName), textOf(form.eSender), std::chrono::milliseconds(0)) {}

    // A busy mailbox, a refused POST and a failed transfer come back as an answer with its
    // errorText, so the engine can record them as a result. A Stop leaves as TSuiteStopped
    // instead.
    TSuiteAnswer exchange(const TSuiteRequest& request) override {
        stopIfAsked();
        TSuiteAnswer answer;
        if (request.stepKind == "download" || request.stepKind == "confirm") {
            // Another run (a zentrix-cli in a terminal, say) on this mailbox would confirm this
            // run's reports. The window does not wait for it: it says so.
            try {
                // The lock is not given back here but in stepEnded or rowEnded, so a confirm still
                // holds the mailbox that its download took.
                Mailbox.take();
            } catch (const EMailboxBusy& busy) {
                answer.errorText = busy.what();
                return answer;
            }
        }
        // Stands before the log entry and the client, so a refused POST leaves no trace of a send
        // in the log or the history.
        if (!mayPost(request)) {
            answer.errorText = "not sent: the address is the Sending URL of a production profile";
            return answer;
        }
        if (!request.logTitle.empty())
            Form.ADDTOLOG(request.logTitle, maskedAddress(request.url));
        // A new client for each request, so headers and error codes of the previous exchange
        // cannot be mistaken for this one's.
        TvtHTTPClient client;
        client.keepResponseStream = false;
        THistoryClock clock;
        // Reports arrive during the transfer. Handling the window's events in them lets a click on
        // Stop be noticed while the client is busy.
        client.onReport = [this, &clock](const std::string& info) {
            clock.report(info);
            Form.progressReport(info);
            InFlight.handleEventsIfDue();
        };
        client.popforcert = true;
        client.useragent.clear();
        // A copy, as the request is const. The content type goes to the client in a field of its
        // own, and text/xml stands in when the headers name none.
        std::string headers = request.headers;
        const std::string contentType = takeContentType(headers);
        client.contentType = contentType.empty() ? std::string("text/xml") : contentType;
        client.headers.setText(headers);
        const bool post = request.method == "POST";
        QElapsedTimer elapsed;
        elapsed.start();
        std::string body;
        std::string failure;
        try {
            // An empty method counts as GET. Methods other than POST and GET go through sendData
            // together with the request's body.
            body = post ? client.postData(request.url, request.body)
                   : request.method == "GET" || request.method.empty()
                       ? client.getData(request.url)
                       : client.sendData(request.method, request.url, request.body);
        } catch (const std::exception& error) {
            // Held back and not passed on, so the failed exchange is still timed, kept in the
            // history and shown before answerFrom turns it into an error text.
            failure = error.what();
        }
        // Read before the history and the log are written, so their time does not count as the
        // server's.
        answer.milliseconds = elapsed.elapsed();
        // Comes before the next stopIfAsked, so a cancelled exchange is kept too, with its
        // cancelled flag set.
        Form.keepInHistory(client,
                           {.action = "suite " + request.stepKind,
                            .method = request.method,
                            .url = request.url,
                            .extraHeaders = headers,
                            .requestBody = request.body,
                            .responseBody = body,
                            .messageId = request.messageId,
                            .sessionId = request.sessionId,
                            .cancelled = InFlight.cancelRequested(),
                            .failure = failure,
                            .suite = request.suite,
                            .suiteRow = request.row,
                            .suiteStep = request.step},
                           clock, [this] { InFlight.handleEvents(); });
        // Waits here for attemptEnded, which hands it to the panel. It holds the headers as the
        // client recorded them, not those the suite asked for.
        Shown = {client.ARequestHeaders.text(), request.body, client.AResponseHeaders.text(), body};
        // A Stop during the transfer ends the run here; without this check the engine would judge
        // the broken exchange as an ordinary failed attempt.
        stopIfAsked();
        answerFrom(client, failure, answer);
        // Shown has taken its copy above, and writeRecords reads the body from the answer, so the
        // move has to stand between the two.
        answer.body = std::move(body);
        // Both sides are seconds since the epoch: an end at 1000 with the clock at 900 leaves 100,
        // and a negative number means that the certificate has run out.
        if (client.serverCertificateNotAfter)
            answer.certificateSecondsLeft =
                *client.serverCertificateNotAfter - std::chrono::duration_cast<std::chrono::seconds>(
                                                        std::chrono::system_clock::now().time_since_epoch())
                                                        .count();
        writeRecords(client, request, answer);
        return answer;
    }

    // Waits in slices of at most 10 ms with the window's events handled between them: 25 ms become
    // about 10, 10 and 5. A time of zero skips the loop but still looks for a Stop.
    void sleep(std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            stopIfAsked();
            InFlight.handleEvents();
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(10), end - std::chrono::steady_clock::now()));
        }
        // Catches a Stop that was handled in the last pass, after the loop's own check.
        stopIfAsked();
    }

    void suiteStarted(const TSuite& suite) override {
        // Worked out once for the run; stepEnded uses it to give the mailbox back as early as it
        // can.
        LastMailboxStep = lastMailboxStep(suite);
        Form.SuitesTab->runStarted(suite);
    }
    void rowStarted(const TSuite& /*suite*/, const TSuiteDataRow& row) override {
        Form.SuitesTab->rowStarted(row.name);
    }
    void stepStarted(const TSuiteStep& step, const std::string& row) override {
        Form.SuitesTab->stepStarted(step);
        Form.progressReport("Suite step: " + step.name + (row.empty() ? "" : " [" + row + "]"));
    }
    void stepEnded(const TSuiteStepResult& step, const std::string& row) override {
        // The step is known by its position in the suite. After it the row has no further use for
        // the mailbox, so others may take it while the remaining steps run.
        if (LastMailboxStep && samePosition(step.at, *LastMailboxStep))
            Mailbox.release();
        Form.SuitesTab->stepEnded(step, row);
        // Texts are gathered on three levels: attempts into a step, steps into a row, rows into
        // the run. Each exchange with {} empties a level for the next one. A step that sent
        // nothing still adds an empty text, so the places keep to the order of the steps.
        RowExchanges.push_back(std::exchange(StepExchanges, {}));
    }
    void rowEnded(const TSuiteRowResult& row) override {
        // Covers a row that ended before its last mailbox step; the next row takes the mailbox
        // anew. The lock may be free already, when stepEnded gave it back.
        Mailbox.release();
        Form.SuitesTab->rowEnded(row);
        Exchanges.push_back(std::exchange(RowExchanges, {}));
    }
    void attemptEnded(const TSuiteRequest& request, const TSuiteAnswer& answer,
                      const TSuiteAttempt& attempt) override {
        // Taken out and left empty, so an attempt that sent nothing, such as a refused POST, does
        // not show the exchange of the one before.
        Form.SuitesTab->attemptEnded(attempt, std::exchange(Shown, {}));
        StepExchanges += suiteExchangeText(request, answer);
    }

    /// The exchanges of every step as the reports show them, by row and step.
    [[nodiscard]] std::vector<std::vector<std::string>> takeExchanges() { return std::move(Exchanges); }

    /// The run's production question was answered yes: POSTs to that Sending URL go on.
    void allowProductionPosts() { ProductionAllowed = true; }

private:
    // A POST to a production gateway goes only when the user said so, once for the run.
    bool mayPost(const TSuiteRequest& request) {
        // Requests other than POST pass without a question. A yes is kept for the rest of the run;
        // a no stops this POST alone, and the next one to such an address asks again.
        if (request.method != "POST" || ProductionAllowed || !Form.productionProfileOf(request.url))
            return true;
        ProductionAllowed = Form.productionSendConfirmed(request.url);
        return ProductionAllowed;
    }

    void stopIfAsked() const {
        // Called from exchange and sleep, where the engine hands control to the window; the
        // exception unwinds the engine and lands in runSuite.
        if (InFlight.cancelRequested())
            throw TSuiteStopped();
    }

    static void answerFrom(const TvtHTTPClient& client, const std::string& failure, TSuiteAnswer& answer) {
        if (client.AResponseHeaders.count() > 0) {
            answer.statusLine = client.AResponseHeaders[0];
            const size_t codeAt = answer.statusLine.find(' ');
            // In "HTTP/1.1 200 OK" the space is at 8, so atoi reads from 9 and stops at the next
            // space, giving 200. Without a space the status keeps its default.
            if (codeAt != std::string::npos)
                answer.status = std::atoi(answer.statusLine.c_str() + codeAt + 1);
            for (int32_t i = 1; i < client.AResponseHeaders.count(); ++i)
                answer.headerBlock += client.AResponseHeaders[i] + "\r\n";
        }
        // Headers alone do not make an answer: a transfer that broke off later is unanswered,
        // although its status and headers are filled in above.
        answer.answered = client.AResponseHeaders.count() > 0 && !recordedFailure(client) && failure.empty();
        answer.errorCode = client.errorcode;
        // The exception's text goes first, then the client's code and message, as in "7 (text)";
        // with neither, it says "no answer".
        if (!answer.answered)
            answer.errorText = !failure.empty() ? failure
                               : client.errormessage.empty()
                                   ? std::string("no answer")
                                   : std::to_string(client.errorcode) + " (" + client.errormessage + ")";
    }

    // The exchange's records, as the console writes them after a Start.
    void writeRecords(const TvtHTTPClient& client, const TSuiteRequest& request, TSuiteAnswer& answer) {
        // A log that cannot be written does not undo an exchange that took place, so the failure
        // is noted in the answer. Both entries share the try: when the first fails, the second is
        // not attempted.
        try {
            Form.ADDTOLOG("REQUEST", client.ARequestHeaders.text() + request.body);
            Form.ADDTOLOG("RESPONSE", client.AResponseHeaders.text() + answer.body);
        } catch (const EInOutError& error) {
            answer.recordsWritten = false;
            answer.recordsError = error.what();
        }
    }

    TfrmMain& Form;
    // Form and InFlight are borrowed and must outlive the run; runSuite therefore creates inFlight
    // before it.
    TRequestInFlight& InFlight;
    TMailboxLock Mailbox;
    std::optional<TSourcePosition> LastMailboxStep;
    TSuiteShownExchange Shown;
    bool ProductionAllowed = false;
    std::string StepExchanges;
    std::vector<std::string> RowExchanges;
    std::vector<std::vector<std::string>> Exchanges;
};

// Must run before the other methods here, which use SuitesTab unchecked. Work that throws on
// failure is wrapped in runAction, while runSuite shows the engine's errors itself and is called
// directly.
void TfrmMain::installSuites() {
    SuitesTab = new TSuitePanel(PageControl1);
    SuitesTab->setObjectName(QStringLiteral("TabSheetSuites"));
    PageControl1->addTab(SuitesTab, tr("Suites"));
    connect(SuitesTab, &TSuitePanel::openFolderRequested, this, [this] { chooseSuiteFolder(); });
    connect(SuitesTab, &TSuitePanel::newSuiteRequested, this,
            [this] { runAction([this] { writeNewSuite(); }); });
    connect(SuitesTab->bSuiteSave, &QPushButton::clicked, this,
            [this] { runAction([this] { SuitesTab->saveSuite(); }); });
    connect(SuitesTab, &TSuitePanel::runRequested, this, [this] { runSuite(false); });
    connect(SuitesTab, &TSuitePanel::runFailedRequested, this, [this] { runSuite(true); });
    connect(SuitesTab, &TSuitePanel::stopRequested, this, [this] { stopSuite(); });
    connect(SuitesTab, &TSuitePanel::checkRequested, this,
            [this] { runAction([this] { checkSuiteAgain(); }); });
    connect(SuitesTab, &TSuitePanel::stepSelected, this,
            [this](int index, int attempt) { showSuiteStep(index, attempt); });
    connect(SuitesTab, &TSuitePanel::exportRequested, this, [this](TSuitePanel::TReportFormat format) {
        runAction([this, format] { exportSuiteReport(static_cast<int>(format)); });
    });
    connect(SuitesTab, &TSuitePanel::nodesChosen, this,
            [this](const std::vector<std::string>& nodes) { showSuiteNodes(nodes); });
    connect(HistoryTab, &THistoryPanel::saveSuiteRequested, this,
            [this] { runAction([this] { saveSuiteFromHistory(); }); });
    // As a click does: nothing while the button is disabled.
    auto* run = new QShortcut(SuiteRunKeys, this);
    connect(run, &QShortcut::activated, SuitesTab->bSuiteRun, &QPushButton::click);
    auto* stop = new QShortcut(SuiteStopKeys, this);
    // Needs no test of its own: stopSuite does nothing when no suite runs.
    connect(stop, &QShortcut::activated, this, [this] { stopSuite(); });
}

void TfrmMain::openSuites() {
    if (const std::string folder = rememberedSuiteFolder(); !folder.empty())
        SuitesTab->openFolder(folder);
}

void TfrmMain::chooseSuiteFolder() {
    const QString folder = suiteFolderName(this, textFromBytes(SuitesTab->folder()));
    if (folder.isEmpty())
        return;
    SuitesTab->openFolder(bytesFromText(folder));
    // Stores the folder as the panel holds it, after openFolder, and not the dialog's text.
    rememberSuiteFolder(SuitesTab->folder());
}

void TfrmMain::writeNewSuite() {
    if (SuitesTab->folder().empty())
        chooseSuiteFolder();
    // Tested again, since the folder dialog above may have been cancelled.
    if (SuitesTab->folder().empty())
        return;
    const std::optional<std::string> name = textInputBox("Name of the new suite", "road");
    if (!name || name->empty())
        return;
    std::string fileName = *name;
    // "road" and "road.suite.yaml" both give the file road.suite.yaml.
    if (!fileName.ends_with(".suite.yaml"))
        fileName += ".suite.yaml";
    // A '/' would lead the path out of the folder that the panel lists.
    if (fileName.find('/') != std::string::npos)
        throw EInOutError("a suite's name cannot hold '/': " + *name, EINVAL);
    const std::string path = (std::filesystem::path(SuitesTab->folder()) / fileName).string();
    // A suite written over by accident is work lost: an existing file is left alone.
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd || !writeAll(fd.get(), starterSuite()))
        throw EInOutError("cannot write " + path + ": " + std::strerror(errno), errno);
    // Opened again so that the list takes in the new file, whose name goes along.
    SuitesTab->openFolder(SuitesTab->folder(), fileName);
    progressReport("Wrote the starter suite " + path + ".");
}

void TfrmMain::stopSuite() {
    // Both tests are needed: InFlight can also belong to a plain request, which Shift+F5 must not
    // cancel. The run itself ends when stopIfAsked next looks.
    if (SuitesTab->running() && InFlight != nullptr)
        InFlight->cancel();
}

// Parsing, the production question and the choice of rows come before inFlight is created, so a
// return up to there has nothing to undo.
void TfrmMain::runSuite(bool failedOnly) {
    // Events are handled during a run, so a click or F5 can arrive here while one is still going
    // on.
    if (InFlight != nullptr || SuitesTab->running() || SuitesTab->suiteFile().empty())
        return;
    TSuiteParse parse = parseSuiteText(SuitesTab->suiteText(), SuitesTab->suiteFile());
    if (!parse.ok()) {
        std::string text = "The suite has errors; nothing was sent:";
        for (const TSuiteError& error : parse.errors) {
            text += '\n';
            text += errorText(error);
        }
        errorBox(text);
        return;
    }
    const TSuite& suite = *parse.suite;
    TSuiteProfile profile = windowProfile(*this);
    TSuiteOptions options;
    // A yes here is passed on by allowProductionPosts, so the first POST does not ask again. When
    // the Sending URL is no production address, mayPost still guards steps that post to one.
    if (productionProfileOf(profile.sendingUrl)) {
        profile.production = true;
        if (!productionSendConfirmed(profile.sendingUrl)) {
            progressReport("The suite was not run: its messages would go to the live gateway.");
            return;
        }
        options.production = true;
    }
    // Chooses whole rows, not single steps: one failed or erroneous step is enough. With rows a,
    // b, c and a failure in b, chosen is {false, true, false}. The panel's records are read now,
    // before the new run reports to it.
    if (failedOnly) {
        std::set<std::string> rows;
        for (const TSuiteStepRecord& step : SuitesTab->steps())
            if (step.result.outcome == TSuiteOutcome::Failed || step.result.outcome == TSuiteOutcome::Error)
                rows.insert(step.row);
        // A suite without data counts as one row with an empty name, hence at least one place.
        std::vector<bool> chosen(std::max<size_t>(suite.data.size(), 1));
        for (size_t row = 0; row < chosen.size(); ++row)
            chosen[row] = rows.contains(suite.data.empty() ? std::string() : suite.data[row].name);
        // Captures chosen by value, because options outlives this block. A row past the end is not
        // selected.
        options.rowSelected = [chosen](size_t row) {
            return row < chosen.size() && chosen[row];
        };
    }

    // The objects from here on are undone in reverse order on each way out: the run first, then
    // the widgets, then the InFlight pointer, and last inFlight, to which the others refer.
    TRequestInFlight inFlight(*this, *SuitesTab->bSuiteStop);
    inFlight.cancelKeys = SuiteStopKeys;
    // The steps that ended can be looked at while the next one runs.
    inFlight.liveWidgets = {SuitesTab->SuiteResults, SuitesTab->SuiteFailures};
    const QScopedValueRollback<TRequestInFlight*> running(InFlight, &inFlight);
    const TDisabledDuring fixed({bGo, cbProfile, bProfileMenu});
    TWindowSuiteRun run(*this, inFlight);
    if (options.production)
        run.allowProductionPosts();
    // Sends the engine's waits through run.sleep, which keeps the window alive and sees a Stop.
    options.clock.sleep = [&run](std::chrono::milliseconds time) {
        run.sleep(time);
    };
    PageControl1->setCurrentWidget(SuitesTab);
    TSuiteResult result;
    bool stopped = false;
    try {
        // run is passed twice, as transport and as observer. The leading :: reaches the engine's
        // function, which this method's own name hides.
        result = ::runSuite(suite, profile, run, run, options);
    } catch (const TSuiteStopped&) {
        // Caught ahead of std::exception, its base; in the other order a Stop would be shown as an
        // error.
        stopped = true;
    } catch (const std::exception& error) {
        // The assignment did not take place, so result is still empty, but the panel has to be
        // told that the run ended.
        SuitesTab->runEnded(result, true);
        errorBox(error.what());
        return;
    }
    SuitesTab->runEnded(result, stopped);
    if (stopped) {
        progressReport("The suite was stopped.");
        return;
    }
    // Reads the outcome before setReport below moves result away.
    progressReport("Suite " + suite.name + ": " +
                   (result.outcome == TSuiteOutcome::Held ? "every step held." : "not every step held."));
    // A stopped or broken run returned above and sets no report. The addresses are masked, as the
    // report can be written to a file.
    SuitesTab->setReport({.result = std::move(result),
                          .partner = profile.fields.partnerName,
                          .sendingUrl = maskedAddress(profile.sendingUrl),
                          .receivingUrl = maskedAddress(profile.receivingUrl),
                          .confirmUrl = maskedAddress(profile.confirmUrl),
                          .hasRows = !suite.data.empty(),
                          .exchanges = run.takeExchanges()});
}

void TfrmMain::showSuiteStep(int index, int attempt) {
    const std::vector<TSuiteStepRecord>& steps = SuitesTab->steps();
    if (index < 0 || static_cast<size_t>(index) >= steps.size())
        return;
    const std::vector<TSuiteShownExchange>& exchanges = steps[static_cast<size_t>(index)].exchanges;
    if (exchanges.empty())
        return;
    // An attempt outside the range shows the last one: with 3 exchanges, -1 gives index 2 and 0
    // gives the first.
    const size_t shown = attempt >= 0 && static_cast<size_t>(attempt) < exchanges.size()
                             ? static_cast<size_t>(attempt)
                             : exchanges.size() - 1;
    const TSuiteShownExchange& exchange = exchanges[shown];
    mRequestData->setText(exchange.requestHead, exchange.requestBody);
    mResponse->setText(exchange.responseHead, exchange.responseBody);
    PageControl2->setCurrentWidget(TabSheet4);
}

void TfrmMain::showSuiteNodes(const std::vector<std::string>& nodes) {
    PageControl2->setCurrentWidget(TabSheet4);
    // The first node the expression found, selected where it stands in the answer.
    const std::string_view text = mResponse->bytes();
    for (const std::string& node : nodes) {
        // An empty node would be found at 0 and select nothing, so it counts as a miss and the
        // next one is tried.
        const size_t at = node.empty() ? std::string_view::npos : text.find(node);
        if (at == std::string_view::npos)
            continue;
        mResponse->SendScintilla(QsciScintilla::SCI_SETSEL, static_cast<unsigned long>(at),
                                 static_cast<long>(at + node.size()));
        mResponse->SendScintilla(QsciScintilla::SCI_SCROLLCARET);
        return;
    }
}

void TfrmMain::exportSuiteReport(int format) {
    const std::optional<TSuiteReportEntry>& report = SuitesTab->report();
    if (!report)
        return;
    // The number is a TReportFormat that installSuites cast to int.
    const auto chosen = static_cast<TSuitePanel::TReportFormat>(format);
    const char* extension = chosen == TSuitePanel::TReportFormat::JUnit  ? ".junit.xml"
                            : chosen == TSuitePanel::TReportFormat::Json ? ".json"
                                                                         : ".html";
    const QString name = saveFileName(this, textFromBytes(report->result.name + extension));
    if (name.isEmpty())
        return;
    std::string text;
    switch (chosen) {
    case TSuitePanel::TReportFormat::JUnit:
        text = suiteJunitXml({*report}, zentrix::VersionText);
        break;
    case TSuitePanel::TReportFormat::Html:
        text = suiteHtml({*report}, zentrix::VersionText);
        break;
    case TSuitePanel::TReportFormat::Json:
        // The lines zentrix-cli suite run --json prints.
        for (const TSuiteRowResult& row : report->result.rows)
            for (const TSuiteStepResult& step : row.steps)
                text += suiteStepJson(step, report->result.name, report->result.file, row.name) + "\n";
        text += suiteJson(*report) + "\n";
        // The totals are those of a run of one suite: 1 in all, and 1 or 0 that held.
        text += suiteRunJson(1, report->result.outcome == TSuiteOutcome::Held ? 1 : 0,
                             exitStatusOf(report->result.verdict)) +
                "\n";
        break;
    }
    const std::string path = bytesFromText(name);
    // Replaces an existing file, unlike writeNewSuite. The text is complete by now, so an error
    // while making it leaves the old file as it was.
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd || !writeAll(fd.get(), text))
        throw EInOutError("cannot write the report " + path + ": " + std::strerror(errno), errno);
    progressReport("Wrote the report " + path + ".");
}

void TfrmMain::saveSuiteFromHistory() {
    std::vector<THistoryRecord> records;
    // Selected entries that can no longer be read are passed over, and the closing message counts
    // those that were.
    for (const int64_t id : HistoryTab->selectedIds())
        if (std::optional<THistoryRecord> record = historyRecordOf(id))
            records.push_back(std::move(*record));
    if (records.empty())
        return;
    // With no folder open, the suggestion starts in the current directory.
    const std::filesystem::path suggested =
        std::filesystem::path(SuitesTab->folder().empty() ? std::string(".") : SuitesTab->folder()) /
        "history.suite.yaml";
    const QString chosen = saveFileName(this, textFromBytes(suggested.string()));
    if (chosen.isEmpty())
        return;
    const std::filesystem::path file = bytesFromText(chosen);
    std::string name = file.filename().string();
    // "history.suite.yaml" becomes the suite name "history"; a file with another ending keeps its
    // whole name.
    if (name.ends_with(".suite.yaml"))
        name.resize(name.size() - std::string_view(".suite.yaml").size());
    const std::string text =
        suiteFromHistory(records, {textOf(eReceiver), textOf(eSender), textOf(eConfirm)}, name);
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd || !writeAll(fd.get(), text))
        throw EInOutError("cannot write " + file.string() + ": " + std::strerror(errno), errno);
    // The panel moves to the file's own folder, which need not be the one that was open, and that
    // folder is then remembered.
    SuitesTab->openFolder(file.parent_path().string(), file.filename().string());
    rememberSuiteFolder(SuitesTab->folder());
    PageControl1->setCurrentWidget(SuitesTab);
    progressReport("Wrote the suite " + file.string() + " of " + std::to_string(records.size()) +
                   " exchange(s).");
}

// Judges the newest kept run by the suite text as the panel holds it now, so changed expectations
// can be tried on old answers.
void TfrmMain::checkSuiteAgain() {
    if (SuitesTab->running() || SuitesTab->suiteFile().empty())
        return;
    TSuiteParse parse = parseSuiteText(SuitesTab->suiteText(), SuitesTab->suiteFile());
    if (!parse.ok())
        throw EInOutError("the suite has errors: " + errorText(parse.errors.front()), EINVAL);
    const TSuite& suite = *parse.suite;
    THistoryStore* store = HistoryWriter->store();
    if (store == nullptr)
        throw EInOutError("the history cannot be read: " + HistoryWriter->lastError(), EIO);
    // Has to stand before the query: exchanges that reach the store later would be missing from
    // the rows.
    waitForHistory();
    std::vector<THistoryRow> rows = store->suiteRows(suite.name);
    // Puts the rows in the oldest-first order that newestRunStart expects.
    std::ranges::sort(rows, {}, &THistoryRow::id);
    std::vector<THistoryRecord> run;
    // The newest run reaches from its start to the last row. With no rows the loop does not run,
    // and the message below says so.
    for (size_t i = newestRunStart(rows, suite); i < rows.size(); ++i)
        if (std::optional<THistoryRecord> record = store->record(rows[i].id))
            run.push_back(std::move(*record));
    if (run.empty()) {
        progressReport("The history holds no run of suite " + suite.name + " to check again.");
        return;
    }
    const TSuiteProfile profile = windowProfile(*this);
    TSuiteResult result = checkSuiteRun(suite, profile, run);
    // Replays the result with the calls of a live run in the same order, so the panel fills as
    // usual. attemptEnded is left out, so no exchanges are handed to it from here.
    SuitesTab->runStarted(suite);
    for (const TSuiteRowResult& row : result.rows) {
        SuitesTab->rowStarted(row.name);
        for (const TSuiteStepResult& step : row.steps)
            SuitesTab->stepEnded(step, row.name);
        SuitesTab->rowEnded(row);
    }
    SuitesTab->runEnded(result, false);
    progressReport("Checked suite " + suite.name + " again by the " + std::to_string(run.size()) +
                   " kept exchange(s) of its newest run, " + run.front().startedLocal.substr(0, 19) +
                   "; nothing was sent.");
}

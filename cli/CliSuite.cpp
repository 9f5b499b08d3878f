/*
 * Runs suites of gateway requests from the command line and turns their verdicts into an exit
 * status; it can also lint them, write a starter, judge exchanges kept in the history, or
 * challenge a suite with a simulator that plays faults. A run reads and plans its suites, deals
 * out their rows and opens the log and report files before worker threads send anything. Each
 * worker takes a suite through runOne, where one TCliSuiteRun object is both the transport and the
 * observer of runSuite. The workers share a printer with its own lock, the process-wide exchange
 * mutex, and the list of report entries, in which each writes only at the index it claimed.
 */
#include "CliSuite.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>

#include "CliChallenge.h"
#include "CliMain.h"
#include "CliProfiles.h"
#include "CliReport.h"
#include "CliSteps.h"
#include "Library/unErrors.h"
#include "Library/unHistory.h"
#include "Library/unLog.h"
#include "Library/unMailbox.h"
#include "Library/unProfiles.h"
#include "Library/unStrings.h"
#include "Library/unSuite.h"
#include "Library/unSuiteCheck.h"
#include "Library/unSuiteReport.h"
#include "Library/unSuiteRunner.h"
#include "Library/unSuiteStarter.h"
#include "Platform/fileio.h"
#include "Platform/textcase.h"
#include "Platform/uniquefd.h"
#include "zentrix_version.h"

namespace {

// The HTTP layer's wait hook and cancellation act on the whole process, so the suites that
// --jobs runs at once send one request at a time; their waits between requests overlap.
std::mutex& exchangeMutex() {
    // A local static is constructed on the first call, and the language makes that safe when
    // several workers arrive at once.
    static std::mutex mutex;
    return mutex;
}

// Everything the suites print while they run, from any of the jobs: whole lines at a time.
class TSuitePrinter final {
public:
    // The TAP version line has to come before any test line, so it is written here, when no worker
    // can print yet and no lock is needed. With both options set, Json wins in the later output.
    TSuitePrinter(const TCliOptions& options, std::ostream& out, std::ostream& err)
        : Json(options.json), Tap(options.tap), Out(out), Err(err) {
        if (Tap)
            Out << "TAP version 13\n" << std::flush;
    }

    // The title needs no shared state and is built before the lock. TapCount is raised under the
    // lock, so test numbers rise in the order of the printed lines even when steps of several
    // suites interleave.
    void step(const TSuiteStepResult& step, const TSuite& suite, const std::string& row) {
        const std::string title = rowTitle(suite.name, row, !suite.data.empty());
        const std::lock_guard lock(Mutex);
        if (Json)
            Out << suiteStepJson(step, suite.name, suite.file, row) << "\n";
        else if (Tap)
            Out << suiteStepTap(++TapCount, step, title);
        else
            Out << suiteStepLine(step, title) << "\n" << suiteFailureLines(step);
        Out << std::flush;
    }

    void suite(const TSuiteReportEntry& entry) {
        const std::lock_guard lock(Mutex);
        if (Json)
            Out << suiteJson(entry) << "\n";
        else if (Tap)
            Out << "# " << suiteSummaryLine(entry.result) << "\n";
        else
            Out << suiteSummaryLine(entry.result) << "\n";
        Out << std::flush;
    }

    // Shows a request of a dry run. The JSON form masks the address, headers and body itself,
    // while the text form prints what suiteRequestText gives, passed through terminalText.
    void wouldSend(const TSuiteRequest& request) {
        const std::string where =
            request.suite + (request.row.empty() ? "" : " [" + request.row + "]") + ": " + request.step;
        const std::lock_guard lock(Mutex);
        if (Json) {
            Out << "{\"type\":\"request\",\"suite\":" << jsonString(request.suite)
                << ",\"row\":" << jsonString(request.row) << ",\"step\":" << jsonString(request.step)
                << ",\"method\":" << jsonString(request.method)
                << ",\"url\":" << jsonString(maskedAddress(request.url))
                << ",\"headers\":" << jsonString(maskedForHistory(request.headers))
                << ",\"body\":" << jsonString(maskedForHistory(request.body)) << "}\n";
        } else {
            const std::string text = "would send (" + where + "):\n" + suiteRequestText(request);
            std::string shown = terminalText(text);
            if (Tap) {
                // Every line needs its own "# ", or a TAP reader could take request text for a
                // test result. For "a\nb\n" the loop cuts at 1 and 3 and gives "# a\n# b\n"; it
                // stops at the end, so the last line feed adds no empty comment. Text without a
                // final line feed gets one.
                std::string commented;
                for (size_t at = 0; at < shown.size();) {
                    const size_t end = shown.find('\n', at);
                    commented += "# " + shown.substr(at, end - at) + "\n";
                    at = end == std::string::npos ? shown.size() : end + 1;
                }
                shown = commented;
            }
            Out << shown;
        }
        Out << std::flush;
    }

    // Notes go to Err, so the JSON or TAP stream on Out stays parseable.
    void note(const std::string& text) {
        const std::lock_guard lock(Mutex);
        Err << "zentrix-cli: " << terminalText(text) << "\n" << std::flush;
    }

    // Call once, after all workers have ended: the TAP plan "1..N" needs the final TapCount, and
    // TAP allows the plan at the end. Held suites are counted by outcome, while the exit status
    // comes from the verdicts, so a suite can be missing from the held count without making the
    // status a failure.
    void finish(const std::vector<TSuiteReportEntry>& entries, int exitStatus) {
        const std::lock_guard lock(Mutex);
        size_t held = 0;
        for (const TSuiteReportEntry& entry : entries)
            held += entry.result.outcome == TSuiteOutcome::Held ? 1 : 0;
        const std::string summary = std::to_string(entries.size()) + " suite(s), " + std::to_string(held) +
                                    " held; exit status " + std::to_string(exitStatus);
        if (Json)
            Out << suiteRunJson(entries.size(), held, exitStatus) << "\n";
        else if (Tap)
            Out << "1.." << TapCount << "\n# " << summary << "\n";
        else
            Out << summary << "\n";
        Out << std::flush;
    }

private:
    bool Json;
    bool Tap;
    std::ostream& Out;
    std::ostream& Err;
    // Guards both streams and TapCount. Each public method takes it once and calls no other public
    // method, which matters because a std::mutex must not be locked again by the thread that holds
    // it.
    std::mutex Mutex;
    size_t TapCount = 0;
};

// One suite's run: the transport that sends its requests as the road sends its own, and the
// observer that prints its steps, keeps their exchanges for the reports and lets go of the
// mailbox after a row's last download or confirm.
class TCliSuiteRun final : public TSuiteTransport, public TSuiteObserver {
public:
    // Mailbox is built from the member Settings, because the parameter has been moved from by
    // then. Members are initialised in the order of their declaration, so Settings must stay
    // declared before Mailbox.
    TCliSuiteRun(const TSuite& suite, TGatewaySettings settings, bool mayPostToProduction, bool keepExchanges,
                 std::chrono::seconds lockWait, TSuitePrinter& printer)
        : Suite(suite), Settings(std::move(settings)), MayPostToProduction(mayPostToProduction),
          KeepExchanges(keepExchanges), LastMailboxStep(lastMailboxStep(suite)),
          Mailbox(Settings.fields.partnerName, Settings.receivingUrl, lockWait), Printer(printer) {}

    // Carries one request for runSuite. Refusals come first, so a request that may not go neither
    // waits for the mailbox nor takes a lock. A refusal or a busy mailbox is no exception for the
    // caller: it comes back as an answer with only errorText set.
    TSuiteAnswer exchange(const TSuiteRequest& request) override {
        TSuiteAnswer answer;
        if (const std::string refusal = refusalOf(request); !refusal.empty()) {
            answer.errorText = refusal;
            return answer;
        }
        // Only these two kinds work on the partner's mailbox. It is taken before each such request
        // and let go in stepEnded or rowEnded, so a download and its confirm run under one hold.
        if (request.stepKind == "download" || request.stepKind == "confirm") {
            try {
                Mailbox.take([this](const std::string& what) { Printer.note(what); });
            } catch (const EMailboxBusy& busy) {
                answer.errorText = busy.what();
                return answer;
            }
        }
        // Taken only after the mailbox. Waiting for a mailbox with this mutex held would stop the
        // requests of all other suites, including a confirm that would let that very mailbox go.
        const std::lock_guard one(exchangeMutex());
        return send(request);
    }

    // Steps are matched by their position in the source, so two steps with the same name are not
    // confused. Letting the mailbox go here, and not at the end of the row, frees it while later
    // steps of the row still run.
    void stepEnded(const TSuiteStepResult& step, const std::string& row) override {
        Printer.step(step, Suite, row);
        if (LastMailboxStep && samePosition(step.at, *LastMailboxStep))
            Mailbox.release();
        // Adds one text per ended step, even an empty one, so the position in RowExchanges follows
        // the order of the steps. A step with two attempts followed by one that sent nothing gives
        // two entries, the second empty. std::exchange also clears the buffer for the next step.
        if (KeepExchanges)
            RowExchanges.push_back(std::exchange(StepExchanges, {}));
    }

    // Covers rows that end before their last mailbox step, where stepEnded had no reason to let
    // go. Without it the mailbox would stay held into the next row.
    void rowEnded(const TSuiteRowResult& /*row*/) override {
        Mailbox.release();
        if (KeepExchanges)
            Exchanges.push_back(std::exchange(RowExchanges, {}));
    }

    void attemptStarted(const TSuiteRequest& request) override {
        if (DryRun)
            Printer.wouldSend(request);
    }

    // Appends, so that all attempts of one step end up in a single text until stepEnded moves it
    // on.
    void attemptEnded(const TSuiteRequest& request, const TSuiteAnswer& answer,
                      const TSuiteAttempt& /*attempt*/) override {
        if (KeepExchanges)
            StepExchanges += suiteExchangeText(request, answer);
    }

    void setDryRun(bool dryRun) { DryRun = dryRun; }
    /// Sends only to addresses that start with `prefix` (a challenge's own simulator).
    void setOnlyTo(std::string prefix) { OnlyTo = std::move(prefix); }

    // Empties the store, so call it once, after runSuite has returned or thrown. Only rows that
    // reached rowEnded are in it; the steps of a row cut short by an exception stay behind.
    [[nodiscard]] std::vector<std::vector<std::string>> takeExchanges() { return std::move(Exchanges); }

private:
    // Why a request is not sent at all; empty when it may go.
    [[nodiscard]] std::string refusalOf(const TSuiteRequest& request) const {
        // This limit holds for every method, GET included, and is checked even when production is
        // allowed.
        if (!OnlyTo.empty() && !request.url.starts_with(OnlyTo))
            return "a challenge sends only to its own simulator (" + OnlyTo + "), not to " +
                   maskedAddress(request.url);
        // A GET posts no message and passes. For the other methods the address of each request is
        // checked again here, since plan only looked at the suite's Sending URL and a request may
        // name another.
        if (request.method != "GET" && !MayPostToProduction)
            if (const std::optional<std::string> production = productionProfileFor(request.url))
                return "the address is the Sending URL of production profile '" + *production +
                       "': nothing was sent. Add --production to send it anyway";
        return {};
    }

    TSuiteAnswer send(const TSuiteRequest& request) {
        // Works on a copy because the request's headers replace the configured ones as a whole;
        // Settings must stay as it is for the next request.
        TGatewaySettings settings = Settings;
        settings.headers = request.headers;
        TStepResult step;
        step.step = "suite " + request.stepKind;
        step.method = request.method;
        step.messageId = request.messageId;
        step.sessionId = request.sessionId;
        // The suite, row and step names go into the history with the exchange, and keptRun later
        // finds a run by that suite name. If contentType stays empty, the request is sent as
        // text/xml.
        TSuiteExchangeDetail detail{request.suite, request.row, request.step, {}, {}, {}, {}};
        detail.contentType = takeContentType(settings.headers);
        TStepResult seen;
        TSuiteAnswer answer;
        try {
            // The callback stores the result before the exchange is logged. When writing the log
            // then throws, the assignment from the return value never happens, but seen already
            // holds what the gateway answered.
            seen = sendSuiteRequest(settings, std::move(step), request.url, request.body, request.logTitle,
                                    detail, [&seen](const TStepResult& result) { seen = result; });
        } catch (const EInOutError& error) {
            // Reported before its records were written: what was sent stays known.
            answer.recordsWritten = false;
            answer.recordsError = error.what();
        }
        // A refusal is still an answer. A 404 that came whole gives answered with status 404; a
        // 200 whose body broke off is Failed, so answered is false although status still says 200.
        answer.answered = !seen.statusLine.empty() && seen.outcome != TOutcome::Failed;
        answer.status = seen.status;
        answer.statusLine = seen.statusLine;
        // The end of the certificate and the clock are both seconds since the epoch: an end at
        // 1000600 with the clock at 1000000 leaves 600. An expired certificate gives a negative
        // number. Without a certificate end, the field keeps its default.
        if (detail.certificateNotAfter)
            answer.certificateSecondsLeft =
                *detail.certificateNotAfter - std::chrono::duration_cast<std::chrono::seconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count();
        answer.headerBlock = std::move(detail.headerBlock);
        answer.body = std::move(detail.body);
        answer.milliseconds = seen.milliseconds;
        answer.errorCode = seen.errorCode;
        // If logging the address throws before the request went out, seen is still empty and
        // recordsWritten is false. That case is told by recordsError alone and must not look like
        // a network error as well.
        if (seen.outcome == TOutcome::Failed || (seen.statusLine.empty() && answer.recordsWritten))
            answer.errorText = seen.reason.empty() ? seen.errorText : seen.reason;
        return answer;
    }

    // Held by reference: the planned suite must outlive this object.
    const TSuite& Suite;
    TGatewaySettings Settings;
    bool MayPostToProduction;
    bool KeepExchanges;
    bool DryRun = false;
    std::string OnlyTo;
    std::optional<TSourcePosition> LastMailboxStep;
    TMailboxLock Mailbox;
    // Shared with the other workers; it does its own locking, so it may be called with or without
    // the exchange mutex held.
    TSuitePrinter& Printer;
    std::string StepExchanges;
    std::vector<std::string> RowExchanges;
    std::vector<std::vector<std::string>> Exchanges;
};

// A suite ready to run: read, checked, its rows chosen and its profile resolved.
struct TPlannedSuite {
    TSuite suite;
    // Indices from zero; a suite without data counts as the single row 0. plan leaves the set
    // empty, and dealShards or challengeSuite fills it.
    std::set<size_t> rows;
    // The settings decide how requests are sent, and the profile is what runSuite and
    // checkSuiteRun are given. Both carry the three addresses, so code that changes them must
    // change both, as runAgainst does.
    TGatewaySettings settings;
    TSuiteProfile profile;
};

// A report file, opened (and created) before anything is sent so that a path that cannot be
// written costs nothing; written once at the end.
class TReportFile final {
public:
    // Path is declared before Fd because open reads the member, not the moved-from parameter.
    // O_TRUNC empties an existing report at once, so the old one is gone even if the run stops
    // before writing.
    TReportFile(std::string what, std::string path)
        : What(std::move(what)), Path(std::move(path)),
          Fd(::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {
        if (!Fd)
            throw EUsage("cannot open the " + What + " " + Path + ": " + std::strerror(errno));
    }

    // Returns nothing on success and the error text on failure. The result of close counts too,
    // because some file systems report a failed write only then. release gives up ownership first,
    // so the destructor does not close the descriptor a second time; hence one call per object.
    [[nodiscard]] std::optional<std::string> write(const std::string& text) {
        if (writeAll(Fd.get(), text) && ::close(Fd.release()) == 0)
            return std::nullopt;
        return "cannot write the " + What + " " + Path + ": " + std::strerror(errno);
    }

private:
    std::string What;
    std::string Path;
    UniqueFd Fd;
};

std::string readSuiteProblems(const std::vector<TSuiteError>& errors) {
    std::string text;
    for (const TSuiteError& error : errors)
        text += errorText(error) + "\n";
    return text;
}

// Reads every file; the problems of all of them, or none.
std::vector<TSuite> readSuites(const TCliOptions& options, std::vector<TSuiteError>& problems) {
    std::vector<TSuite> suites;
    // A bad file does not end the loop, so one call reports the problems of all files. The result
    // can also be empty without any problem, when the tags leave every suite out.
    for (const std::string& file : options.suiteFiles) {
        TSuiteParse parse = parseSuite(file);
        problems.insert(problems.end(), parse.errors.begin(), parse.errors.end());
        if (!parse.ok())
            continue;
        // Done before the tag filter, so data errors are reported even for a suite the tags would
        // drop. A suite with data errors may still enter the list; callers must look at problems
        // before they use it.
        if (options.dataFile) {
            const std::vector<TSuiteError> dataErrors = useDataFile(*parse.suite, *options.dataFile);
            problems.insert(problems.end(), dataErrors.begin(), dataErrors.end());
        }
        if (suiteHasTag(*parse.suite, options.tags))
            suites.push_back(std::move(*parse.suite));
    }
    return suites;
}

// The options a suite runs with: its own profile unless --profile names one.
TCliOptions suiteOptions(const TCliOptions& options, const TSuite& suite) {
    TCliOptions own = options;
    if (!own.profile && !suite.profile.empty())
        own.profile = suite.profile;
    return own;
}

// Whether the suite's profile or Sending URL is production; refused without --production.
bool productionTarget(const TCliOptions& options, const TSuite& suite, const std::string& sendingUrl) {
    // Asks the guard with the permission switched off, so that its exception answers the question:
    // no exception means no production target. With --production given, the exception becomes the
    // value true instead of an error.
    TCliOptions asked = options;
    asked.production = false;
    try {
        checkProductionGuard(asked, sendingUrl);
        return false;
    } catch (const EProfileError& production) {
        if (!options.production)
            throw std::runtime_error(suite.file + ": " + production.what());
        return true;
    }
}

// Turns a parsed suite into one that can run; nothing is sent. Errors get the name of the suite's
// file in front, since a run may hold several suites, and leave as exceptions.
TPlannedSuite plan(const TCliOptions& options, TSuite suite) {
    TPlannedSuite planned;
    const TCliOptions own = suiteOptions(options, suite);
    try {
        planned.settings = gatewaySettings(own);
    } catch (const std::exception& error) {
        throw std::runtime_error(suite.file + ": " + error.what());
    }
    const TGatewaySettings& s = planned.settings;
    planned.profile = {.name = own.profile.value_or(""),
                       .fields = s.fields,
                       .sendingUrl = s.sendingUrl,
                       .receivingUrl = s.receivingUrl,
                       .confirmUrl = s.confirmUrl,
                       .headers = s.headers,
                       .production = productionTarget(own, suite, s.sendingUrl)};
    // Comes last because productionTarget above still reads the suite; moving it earlier would
    // leave that call with an emptied object.
    planned.suite = std::move(suite);
    return planned;
}

// Deals the rows of all suites out to the shards in turn: row k (counting the rows of the
// suites in the order given, a suite without data as one row) belongs to shard k mod N + 1.
void dealShards(const TCliOptions& options, std::vector<TPlannedSuite>& planned) {
    // Counts on across suites. For shard 2 of 2 with a suite of three rows and one without data,
    // the units are 0 to 3; units 1 and 3 match, so this shard gets row 1 of the first suite and
    // row 0 of the second. shardCount and shardIndex must be at least 1.
    size_t unit = 0;
    for (TPlannedSuite& p : planned) {
        const size_t rows = std::max<size_t>(p.suite.data.size(), 1);
        for (size_t row = 0; row < rows; ++row, ++unit)
            if (unit % static_cast<size_t>(options.shardCount) == static_cast<size_t>(options.shardIndex - 1))
                p.rows.insert(row);
    }
    // A suite without a row on this shard is dropped entirely, so it appears in no report and in
    // no count.
    std::erase_if(planned, [](const TPlannedSuite& p) { return p.rows.empty(); });
}

// Fills in file, name and profile ahead of the run, so an entry still says which suite it is about
// when runSuite throws or --bail leaves the suite unrun. Addresses are masked here because the
// entry goes into reports.
TSuiteReportEntry entryOf(const TPlannedSuite& planned) {
    TSuiteReportEntry entry;
    entry.partner = planned.settings.fields.partnerName;
    entry.sendingUrl = maskedAddress(planned.settings.sendingUrl);
    entry.receivingUrl = maskedAddress(planned.settings.receivingUrl);
    entry.confirmUrl = maskedAddress(planned.settings.confirmUrl);
    entry.hasRows = !planned.suite.data.empty();
    entry.result.file = planned.suite.file;
    entry.result.name = planned.suite.name;
    entry.result.profile = planned.profile.name;
    return entry;
}

// Standard exceptions of the run end here as an Error entry. runAll calls this on its own threads,
// where an exception that escaped would terminate the whole process.
void runOne(const TCliOptions& options, const TPlannedSuite& planned, TSuiteReportEntry& entry,
            TSuitePrinter& printer, const std::string& onlyTo = {}) {
    // Exchange texts are only needed for the report files; without one, nothing is collected.
    const bool keep = options.junitFile.has_value() || options.htmlFile.has_value();
    TCliSuiteRun run(planned.suite, planned.settings, options.production, keep,
                     std::chrono::seconds(options.lockWaitSeconds), printer);
    run.setDryRun(options.dryRun);
    // An empty prefix sets no limit on the addresses.
    run.setOnlyTo(onlyTo);
    TSuiteOptions suiteOptions;
    suiteOptions.rowSelected = [&planned](size_t row) {
        return planned.rows.contains(row);
    };
    suiteOptions.bail = options.bail;
    suiteOptions.dryRun = options.dryRun;
    suiteOptions.production = options.production;
    try {
        entry.result = runSuite(planned.suite, planned.profile, run, run, suiteOptions);
    } catch (const std::exception& error) {
        // runSuite threw before its result could be assigned, so the entry still has what entryOf
        // put there; only the outcome, verdict and error are added.
        entry.result.outcome = TSuiteOutcome::Error;
        entry.result.verdict = TSuiteVerdict::Invalid;
        TSuiteError problem;
        problem.at.file = planned.suite.file;
        problem.message = error.what();
        entry.result.errors.push_back(std::move(problem));
    }
    entry.exchanges = run.takeExchanges();
    printer.suite(entry);
}

// Runs the suites, up to --jobs at once; with --bail a suite that did not hold leaves the
// suites not yet started unrun.
void runAll(const TCliOptions& options, const std::vector<TPlannedSuite>& planned,
            std::vector<TSuiteReportEntry>& entries, TSuitePrinter& printer) {
    // Each increment hands an index to exactly one worker, so no two write the same entry and the
    // list needs no lock. It must already have its full size.
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    const auto worker = [&] {
        for (size_t i = next++; i < planned.size(); i = next++) {
            // Suites already running are not interrupted. The remaining indices are only counted
            // through, and their entries keep what entryOf filled in.
            if (stop)
                continue;
            runOne(options, planned[i], entries[i], printer);
            // A suite skipped by its tags or a dry run did not fail.
            if (options.bail && entries[i].result.verdict != TSuiteVerdict::Held)
                stop = true;
        }
    };
    // The calling thread works too, so one thread fewer is started: --jobs 4 with two suites gives
    // two jobs, one new thread and this one. With one job no thread is started.
    const size_t jobs = std::min<size_t>(static_cast<size_t>(options.jobs), planned.size());
    std::vector<std::thread> threads;
    for (size_t j = 1; j < jobs; ++j)
        threads.emplace_back(worker);
    worker();
    for (std::thread& thread : threads)
        thread.join();
}

// All files are parsed and all suites planned before the first request, so a mistake in the last
// file still means that nothing was sent. Exceptions from planning or from opening files pass
// through to the caller.
int runSuites(const TCliOptions& options, std::ostream& out, std::ostream& err) {
    std::vector<TSuiteError> problems;
    std::vector<TSuite> suites = readSuites(options, problems);
    if (!problems.empty()) {
        err << terminalText(readSuiteProblems(problems)) << "zentrix-cli: nothing was sent\n";
        return 2;
    }
    std::vector<TPlannedSuite> planned;
    planned.reserve(suites.size());
    for (TSuite& suite : suites)
        planned.push_back(plan(options, std::move(suite)));
    dealShards(options, planned);
    // Having nothing to run counts as success: three rows dealt to shard 4 of 4 leave it empty,
    // and it returns 0. No log or report file has been opened at this point.
    if (planned.empty()) {
        err << "zentrix-cli: no suite to run (none has the tags asked for, or this shard has no rows)\n";
        return 0;
    }
    // A dry run leaves the trust settings and the log untouched, but the report files below are
    // opened for it as well.
    if (!options.dryRun) {
        trustAsAsked(options);
        if (planned.front().settings.logFile)
            openLogFile(*planned.front().settings.logFile);
    }
    std::optional<TReportFile> junit;
    std::optional<TReportFile> html;
    if (options.junitFile)
        junit.emplace("JUnit report", *options.junitFile);
    if (options.htmlFile)
        html.emplace("HTML report", *options.htmlFile);

    TSuitePrinter printer(options, out, err);
    std::vector<TSuiteReportEntry> entries;
    // One entry per planned suite in the same order, because runAll pairs the two lists by index.
    entries.reserve(planned.size());
    for (const TPlannedSuite& p : planned)
        entries.push_back(entryOf(p));
    runAll(options, planned, entries, printer);

    // Starts from the best verdict and only gets worse, so one bad suite decides the exit status.
    TSuiteVerdict verdict = TSuiteVerdict::Held;
    for (const TSuiteReportEntry& entry : entries)
        verdict = worseVerdict(verdict, entry.result.verdict);
    std::vector<std::string> unwritten;
    if (junit)
        if (std::optional<std::string> failed = junit->write(suiteJunitXml(entries, zentrix::VersionText)))
            unwritten.push_back(*failed);
    if (html)
        if (std::optional<std::string> failed = html->write(suiteHtml(entries, zentrix::VersionText)))
            unwritten.push_back(*failed);
    // Both reports are tried before either failure is told. The Records verdict is merged, not
    // assigned, so it cannot hide a worse one, and finish runs afterwards so that the printed
    // status is the one returned.
    for (const std::string& why : unwritten) {
        printer.note(why);
        verdict = worseVerdict(verdict, TSuiteVerdict::Records);
    }
    printer.finish(entries, exitStatusOf(verdict));
    return exitStatusOf(verdict);
}

// Only parses: no profile is resolved and no data file is applied. All files are checked even
// after a bad one; problems go to err, and one bad file makes the result 2.
int lintSuites(const TCliOptions& options, std::ostream& out, std::ostream& err) {
    bool clean = true;
    for (const std::string& file : options.suiteFiles) {
        const TSuiteParse parse = parseSuite(file);
        if (parse.ok()) {
            out << terminalText(file) << ": no problems\n";
            continue;
        }
        clean = false;
        err << terminalText(readSuiteProblems(parse.errors));
    }
    return clean ? 0 : 2;
}

// The exchanges of suite `name` that the history kept from entry `first` on, oldest first.
std::vector<THistoryRecord> keptRun(const std::string& name, int64_t first) {
    // The order of the store is not relied on: with ids 7, 3 and 5 and first 4, the result is 5
    // then 7. Rows whose record cannot be fetched are left out, and a history that cannot be
    // opened throws.
    THistoryWriter writer;
    THistoryStore* store = writer.store();
    if (store == nullptr)
        throw EHistoryError(writer.lastError());
    std::vector<THistoryRecord> records;
    std::vector<THistoryRow> rows = store->suiteRows(name);
    std::ranges::sort(rows, {}, &THistoryRow::id);
    for (const THistoryRow& row : rows)
        if (row.id >= first)
            if (std::optional<THistoryRecord> record = store->record(row.id))
                records.push_back(std::move(*record));
    return records;
}

// Judges a finished run again from the history. Uses only the first file and expects runEntry to
// be set, as it is read without a test.
int checkSuite(const TCliOptions& options, std::ostream& out, std::ostream& err) {
    const std::string& file = options.suiteFiles.front();
    TSuiteParse parse = parseSuite(file);
    if (!parse.ok()) {
        err << terminalText(readSuiteProblems(parse.errors));
        return 2;
    }
    // Nothing is sent: a production profile is only read.
    TCliOptions reading = options;
    reading.production = true;
    // Switching production on only keeps plan from refusing. The profile still says whether its
    // target is production, because productionTarget asks the guard with the switch off.
    const TPlannedSuite planned = plan(reading, std::move(*parse.suite));
    const std::vector<THistoryRecord> run = keptRun(planned.suite.name, *options.runEntry);
    if (run.empty()) {
        err << "zentrix-cli: the history holds no exchange of suite '" << terminalText(planned.suite.name)
            << "' from entry " << *options.runEntry << " on\n";
        return 2;
    }
    const TSuiteResult result = checkSuiteRun(planned.suite, planned.profile, run);
    for (const TSuiteRowResult& row : result.rows)
        for (const TSuiteStepResult& step : row.steps)
            out << suiteStepLine(step, rowTitle(result.name, row.name, !planned.suite.data.empty())) << "\n"
                << suiteFailureLines(step);
    out << suiteSummaryLine(result) << "\n";
    return exitStatusOf(result.verdict);
}

int writeStarter(const TCliOptions& options, std::ostream& out) {
    if (!options.outputFile) {
        out << starterSuite();
        return 0;
    }
    // A suite written over by accident is work lost: an existing file is left alone.
    const UniqueFd fd(::open(options.outputFile->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    // O_EXCL lets open fail when the path already exists, so the check and the creation are one
    // step and no other program can slip a file in between.
    if (!fd)
        throw EUsage("cannot write " + *options.outputFile + ": " + std::strerror(errno));
    if (!writeAll(fd.get(), starterSuite()))
        throw EInOutError("cannot write " + *options.outputFile + ": " + std::strerror(errno), errno);
    return 0;
}

} // namespace

// ---- suite challenge ----

struct TChallengeRow {
    std::string fault; // empty: the suite as it stands
    bool caught = false;
    // caughtBy fills this even when the suite held, so read it only when caught is true.
    std::string by; // the step and expectation that caught it
};

// The first step that did not hold, and its first failure or reason, in words.
std::string caughtBy(const TSuiteResult& result) {
    // Gives text such as "download (f:12:5: ...)", with file, line and column of the first
    // failure. A step without failures gives its reason, if it has one. If no step failed, the
    // first error of the suite is used, and "the suite" is the last resort.
    for (const TSuiteRowResult& row : result.rows)
        for (const TSuiteStepResult& step : row.steps) {
            if (step.outcome != TSuiteOutcome::Failed && step.outcome != TSuiteOutcome::Error)
                continue;
            if (step.failures.empty())
                return step.name + (step.reason.empty() ? "" : " (" + step.reason + ")");
            const TSuiteFailure& failure = step.failures.front();
            return step.name + " (" + failure.at.file + ":" + std::to_string(failure.at.line) + ":" +
                   std::to_string(failure.at.column) + ": " + failure.what + ")";
        }
    for (const TSuiteError& error : result.errors)
        return errorText(error);
    return "the suite";
}

// One run of the suite against `simulator`: its addresses, its certificate pinned, and sent
// nowhere else. Steps and summary go nowhere: the table says what counts.
TSuiteResult runAgainst(const TCliOptions& options, TPlannedSuite planned,
                        const TChallengeSimulator& simulator) {
    // planned is a copy, so each pass starts from the same plan. The base address must end in a
    // slash, since the three path names are appended directly.
    const std::string base = simulator.base();
    planned.settings.sendingUrl = base + "receiver";
    planned.settings.receivingUrl = base + "sender";
    planned.settings.confirmUrl = base + "confirm";
    planned.settings.pinnedCertificates = {simulator.fingerprint()};
    planned.profile.sendingUrl = planned.settings.sendingUrl;
    planned.profile.receivingUrl = planned.settings.receivingUrl;
    planned.profile.confirmUrl = planned.settings.confirmUrl;
    planned.profile.production = false;
    TCliOptions quietly = options;
    // bail and dryRun are switched off so that the requests are really sent, and with both report
    // files reset runOne collects no exchanges.
    quietly.json = quietly.tap = quietly.bail = quietly.dryRun = false;
    quietly.production = true; // the simulator is no production gateway
    quietly.junitFile.reset();
    quietly.htmlFile.reset();
    std::ostringstream nowhere;
    TSuitePrinter printer(quietly, nowhere, nowhere);
    TSuiteReportEntry entry = entryOf(planned);
    // Cuts the base after the first slash behind the host. With "host:4433" after the eight
    // characters of the scheme, that slash is at index 17 and the prefix has 18 characters.
    // Keeping the slash matters: without it, port 44331 would match as well.
    runOne(quietly, planned, entry, printer,
           base.substr(0, base.find('/', std::string_view("https://").size()) + 1));
    return entry.result;
}

// The pass without a fault is no test case, hence the size less one; rows must hold exactly one
// such pass. The cases are built first because the missed count stands in the element that
// encloses them.
std::string challengeJunit(const std::string& suite, const std::vector<TChallengeRow>& rows) {
    size_t missed = 0;
    std::string cases;
    for (const TChallengeRow& row : rows) {
        if (row.fault.empty())
            continue;
        cases += "    <testcase classname=\"challenge\" name=\"" + xmlEscaped(row.fault) + "\">";
        if (!row.caught) {
            ++missed;
            cases += "<failure message=\"missed: the suite held although the simulator played " +
                     xmlEscaped(row.fault) + "\"/>";
        } else {
            cases += "<system-out>" + xmlEscaped("caught by " + row.by) + "</system-out>";
        }
        cases += "</testcase>\n";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n  <testsuite name=\"challenge " +
           xmlEscaped(suite) + "\" tests=\"" + std::to_string(rows.size() - 1) + "\" failures=\"" +
           std::to_string(missed) + "\">\n" + cases + "  </testsuite>\n</testsuites>\n";
}

// In the text form, names are padded to 18 columns: one of 11 characters gets 7 spaces, and one of
// 18 or more gets a single space. With ten rows and two missed, the last line reads "9 faults: 7
// caught, 2 missed".
void printChallenge(const TCliOptions& options, const std::vector<TChallengeRow>& rows, std::ostream& out) {
    size_t missed = 0;
    for (const TChallengeRow& row : rows) {
        if (row.fault.empty())
            continue;
        missed += row.caught ? 0 : 1;
        if (options.json)
            out << "{\"fault\": " << jsonString(row.fault)
                << ", \"caught\": " << (row.caught ? "true" : "false")
                << ", \"by\": " << jsonString(row.caught ? row.by : std::string()) << "}\n";
        else
            out << row.fault << std::string(row.fault.size() < 18 ? 18 - row.fault.size() : 1, ' ')
                << (row.caught ? terminalText(row.by) : std::string("missed")) << "\n";
    }
    if (!options.json)
        out << rows.size() - 1 << " faults: " << rows.size() - 1 - missed << " caught, " << missed
            << " missed\n";
}

int challengeSuite(const TCliOptions& options, std::ostream& out, std::ostream& err) {
    std::vector<TSuiteError> problems;
    std::vector<TSuite> suites = readSuites(options, problems);
    // Needs exactly one suite after the tag filter. None or several end here as well, without a
    // problem text of their own.
    if (!problems.empty() || suites.size() != 1) {
        err << terminalText(readSuiteProblems(problems)) << "zentrix-cli: nothing was sent\n";
        return 2;
    }
    TCliOptions planning = options;
    planning.production = true; // its addresses are replaced by the simulator's
    TPlannedSuite planned;
    std::optional<TReportFile> junit;
    try {
        planned = plan(planning, std::move(suites.front()));
        // Takes every row, so sharding options have no effect on a challenge.
        for (size_t row = 0; row < std::max<size_t>(planned.suite.data.size(), 1); ++row)
            planned.rows.insert(row);
        if (options.junitFile)
            junit.emplace("JUnit report", *options.junitFile);
    } catch (const std::exception& error) {
        err << "zentrix-cli: " << terminalText(error.what()) << "\nzentrix-cli: nothing was sent\n";
        return 2;
    }
    const std::filesystem::path program = gatewaySimulatorProgram();
    if (program.empty()) {
        err << "zentrix-cli: no zentrix-gateway-sim beside zentrix-cli (set ZENTRIX_GATEWAY_SIM to it)\n";
        return 2;
    }
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal. The folder is read from it only after the call.
    char pattern[] = "/tmp/zentrix-challenge-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        err << "zentrix-cli: cannot make a folder for the simulator: " << std::strerror(errno) << "\n";
        return 2;
    }
    const std::filesystem::path folder(pattern);
    std::vector<TChallengeRow> rows;
    // Ends as 0 when every fault was caught, 1 when one was missed or the suite fails without a
    // fault, 3 after an exception and 4 when the report could not be written. The 2 of the early
    // returns means no simulator was started.
    int status = 0;
    try {
        const auto pass = [&](const std::string& fault) {
            std::vector<std::string> arguments;
            if (!fault.empty())
                arguments = {"--fault", fault};
            // Lives for one pass only, so every fault is played by a fresh simulator and no state
            // of one pass reaches the next.
            const TChallengeSimulator simulator(program, folder, planned.settings.fields.partnerName,
                                                planned.settings.fields.partnerKey, arguments);
            const TSuiteResult result = runAgainst(options, planned, simulator);
            rows.push_back({fault, result.verdict != TSuiteVerdict::Held, caughtBy(result)});
        };
        // The pass without a fault must come first and must hold. A suite that fails against the
        // plain simulator would seem to catch every fault, so the table would prove nothing.
        pass({});
        if (rows.front().caught) {
            out << "The suite does not hold against the simulator as it stands: "
                << terminalText(rows.front().by) << "\n";
            status = 1;
        } else {
            for (const std::string& fault : simulatorFaults()) {
                if (!options.json)
                    err << "challenge: " << fault << "\n";
                pass(fault);
            }
            printChallenge(options, rows, out);
            status = std::all_of(rows.begin(), rows.end(),
                                 [](const TChallengeRow& r) { return r.fault.empty() || r.caught; })
                         ? 0
                         : 1;
            if (junit)
                if (const std::optional<std::string> problem =
                        junit->write(challengeJunit(planned.suite.name, rows))) {
                    err << "zentrix-cli: " << *problem << "\n";
                    // Replaces 0 or 1: a report that could not be written outranks the result of
                    // the challenge, which has been printed already.
                    status = 4;
                }
        }
    } catch (const std::exception& error) {
        err << "zentrix-cli: " << terminalText(error.what()) << "\n";
        status = 3;
    }
    // Runs after success and exceptions alike, when the simulators of all passes are gone. The
    // error code overload keeps a failed removal from throwing or changing the status.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}

// The switch has no default, so compilers that check enum switches can point out a new action not
// handled here. Run leaves the switch and reaches the call below it.
int runSuiteCommand(const TCliOptions& options, std::ostream& out, std::ostream& err) {
    switch (options.suiteAction) {
    case TSuiteAction::Lint:
        return lintSuites(options, out, err);
    case TSuiteAction::New:
        return writeStarter(options, out);
    case TSuiteAction::Check:
        return checkSuite(options, out, err);
    case TSuiteAction::Challenge:
        return challengeSuite(options, out, err);
    case TSuiteAction::Run:
        break;
    }
    return runSuites(options, out, err);
}

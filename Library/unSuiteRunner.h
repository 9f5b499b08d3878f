#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Library/unMessage.h"
#include "Library/unSuite.h"
#include "Library/unSuiteNames.h"

// Runs a suite: composes each step's request as the partner road does (the same template,
// hash, message and session ids), hands it to a transport that sends, logs and keeps it, and
// judges the answer by the step's expectations. The CLI and the window share this engine and
// differ only in their transport and observer.

/// The partner values a suite runs with.
struct TSuiteProfile {
    std::string name;
    TMessageFields fields;
    std::string sendingUrl;
    std::string receivingUrl;
    std::string confirmUrl;
    /// Extra header lines sent with every request.
    std::string headers;
    /// A production profile runs only with TSuiteOptions::production.
    bool production = false;
};

/// The names of a row as a run starts it: the built-ins, the row's columns, then the vars (a var
/// is the default of a column of the same name).
[[nodiscard]] TSuiteNames rowNames(const TSuite& suite, const TSuiteProfile& profile,
                                   const TSuiteDataRow& row);

/// One exchange for the transport to send, log and keep in the history.
struct TSuiteRequest {
    /// "post-message", "download", "confirm", "request".
    std::string stepKind;
    /// The log record that names the address before the exchange: "RECEIVER", "SENDER",
    /// "CONFIRM", or empty for a request step (which the console logs as it sends).
    std::string logTitle;
    std::string method;
    std::string url;
    /// Header lines, CR LF or LF between them.
    std::string headers;
    std::string body;
    std::string messageId;
    std::string sessionId;
    std::string suite;
    std::string row;
    std::string step;
    /// From 1; more than one under `until`.
    int attempt = 1;
};

/// What came back. Without an answer (`answered` false) the error fields say what failed.
struct TSuiteAnswer {
    bool answered = false;
    int status = 0;
    std::string statusLine;
    /// The response's header lines after the status line, as received.
    std::string headerBlock;
    std::string body;
    int64_t milliseconds = 0;
    int32_t errorCode = 0;
    std::string errorText;
    /// Of the server's certificate, over HTTPS.
    std::optional<int64_t> certificateSecondsLeft;
    /// False when the transport could not write the exchange's log records.
    bool recordsWritten = true;
    std::string recordsError;
};

/// Sends one request. Called on the runner's thread, one exchange at a time.
class TSuiteTransport {
public:
    virtual ~TSuiteTransport() = default;
    virtual TSuiteAnswer exchange(const TSuiteRequest& request) = 0;
};

enum class TSuiteOutcome {
    Held,    // every expectation held
    Failed,  // an expectation or capture did not hold
    Error,   // no answer, records not written, a name or expression that failed at run time
    Skipped, // not run: an earlier step did not hold, --bail, a dry run, a tag
};

/// The end of a run, worst first as exitStatusOf orders them.
enum class TSuiteVerdict {
    Held = 0,         // all held
    Failed = 1,       // an expectation failed
    Invalid = 2,      // usage, suite file or configuration error: nothing was sent
    Network = 3,      // a network or TLS failure
    Records = 4,      // records not written
    UntilExpired = 5, // an `until` reached its `within` without its expectations holding
};

/// The process exit status of a verdict (its number).
[[nodiscard]] int exitStatusOf(TSuiteVerdict verdict);

/// The verdict that decides among several: Invalid, Records, Network, UntilExpired, Failed, Held.
[[nodiscard]] TSuiteVerdict worseVerdict(TSuiteVerdict a, TSuiteVerdict b);

/// The outcome that decides among several: Error, Failed, Held, Skipped.
[[nodiscard]] TSuiteOutcome worseOutcome(TSuiteOutcome a, TSuiteOutcome b);

/// One expectation (or capture) that did not hold.
struct TSuiteFailure {
    /// Of the expectation or capture.
    TSourcePosition at;
    /// What was checked, in a few words: "status", "header Location", "xpath count", ...
    std::string what;
    std::string expected;
    std::string actual;
    /// For XPath: the expression as evaluated, the nodes found (a few, as text) and a short
    /// excerpt of the answer around the first of them.
    std::string expression;
    size_t nodesFound = 0;
    std::vector<std::string> nodes;
    std::string excerpt;
};

/// One exchange of a step. The answer's body is not kept here (the observer sees it).
struct TSuiteAttempt {
    int number = 1;
    std::string method;
    std::string url;
    bool answered = false;
    int status = 0;
    std::string statusLine;
    int64_t milliseconds = 0;
    size_t bytes = 0;
    std::string errorText;
    /// Whether this attempt's expectations (the until's, then the step's) held.
    bool held = false;
    std::vector<TSuiteFailure> failures;
};

struct TSuiteStepResult {
    std::string name;
    TSuiteStepKind kind = TSuiteStepKind::Request;
    /// "setup", "steps" or "teardown".
    std::string section;
    TSourcePosition at;
    TSuiteOutcome outcome = TSuiteOutcome::Skipped;
    TSuiteVerdict verdict = TSuiteVerdict::Held;
    /// Of the last attempt; 0 without an answer.
    int status = 0;
    /// The whole step, its waits between attempts included.
    int64_t milliseconds = 0;
    /// Why the step did not hold or was skipped, in words (the failures give the details).
    std::string reason;
    std::string messageId;
    std::string sessionId;
    std::vector<TSuiteAttempt> attempts;
    /// Of the last attempt.
    std::vector<TSuiteFailure> failures;
    /// The names this step defined, with their values.
    std::map<std::string, std::string> captured;
};

/// A judged step's outcome, verdict and reason from its failures: Error when a check could not
/// be made (`broken`), Failed when an expectation did not hold, else Held.
void settleOutcome(TSuiteStepResult& result, bool broken);

struct TSuiteRowResult {
    std::string name;
    TSuiteOutcome outcome = TSuiteOutcome::Skipped;
    TSuiteVerdict verdict = TSuiteVerdict::Held;
    int64_t milliseconds = 0;
    std::vector<TSuiteStepResult> steps;
};

struct TSuiteResult {
    std::string file;
    std::string name;
    std::string profile;
    TSuiteOutcome outcome = TSuiteOutcome::Skipped;
    TSuiteVerdict verdict = TSuiteVerdict::Held;
    int64_t milliseconds = 0;
    /// Why nothing was sent (Invalid): the suite's or the data file's errors, production.
    std::vector<TSuiteError> errors;
    std::vector<TSuiteRowResult> rows;
};

/// Sees the run as it goes, on the runner's thread. Every method has a default that does
/// nothing. A step that is not run comes to stepEnded alone (Skipped, with its reason). A dry
/// run calls attemptStarted with each request it would send, and no attemptEnded.
class TSuiteObserver {
public:
    virtual ~TSuiteObserver() = default;
    virtual void suiteStarted(const TSuite& /*suite*/) {}
    virtual void suiteEnded(const TSuiteResult& /*result*/) {}
    virtual void rowStarted(const TSuite& /*suite*/, const TSuiteDataRow& /*row*/) {}
    virtual void rowEnded(const TSuiteRowResult& /*row*/) {}
    virtual void stepStarted(const TSuiteStep& /*step*/, const std::string& /*row*/) {}
    virtual void stepEnded(const TSuiteStepResult& /*step*/, const std::string& /*row*/) {}
    virtual void attemptStarted(const TSuiteRequest& /*request*/) {}
    virtual void attemptEnded(const TSuiteRequest& /*request*/, const TSuiteAnswer& /*answer*/,
                              const TSuiteAttempt& /*attempt*/) {}
};

/// The clock, the sleep and the random draws a run uses; tests replace them.
struct TSuiteClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::milliseconds)> sleep;
    /// The moment a message is composed at (its id and time stamp).
    std::function<std::chrono::system_clock::time_point()> wallNow = [] {
        return std::chrono::system_clock::now();
    };
    /// A number in [0, 1) for the jitter of until's waits. Empty: the process's random source.
    std::function<double()> random;
};

struct TSuiteOptions {
    /// Run only when the suite has one of these tags (all when empty).
    std::vector<std::string> tags{};
    /// A CSV file whose rows replace the suite's data.
    std::optional<std::string> dataFile{};
    /// Which rows to run, by their index (all when unset): for sharding.
    std::function<bool(size_t row)> rowSelected{};
    /// Stop at the first step that does not hold: the remaining rows are skipped (each row's
    /// teardown still runs).
    bool bail = false;
    /// Compose every request and show it to the observer; send nothing.
    bool dryRun = false;
    /// Whether a production profile may run.
    bool production = false;
    TSuiteClock clock{};
};

/// Runs `suite` with `profile` through `transport`. Within a row, a step that does not hold
/// skips the steps after it except the teardown's. Never throws for what the suite or the
/// gateway does. An EInOutError from the transport counts as records not written (as
/// recordsWritten false does); any other exception of the transport or the observer is passed on.
[[nodiscard]] TSuiteResult runSuite(const TSuite& suite, const TSuiteProfile& profile,
                                    TSuiteTransport& transport, TSuiteObserver& observer,
                                    const TSuiteOptions& options = {});

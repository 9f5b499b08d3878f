/*
 * Runs one suite against one profile: the selected data rows go one after another through setup,
 * steps and teardown, and outcomes and verdicts roll up from step to row to suite, the worse one
 * winning. A step has its names put in first, is then built into a request, sent through the
 * transport and judged, and is sent again while its until expectations fail and time remains. The
 * names map made for a row is the state its steps share: building a request and settling a
 * judgement write to it, and later steps read from it. The observer is called synchronously along
 * the way, so a slow one lengthens the measured times.
 */
#include "Library/unSuiteRunner.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "Library/unErrors.h"
#include "Library/unStrings.h"
#include "Library/unSuiteExpect.h"
#include "Library/unSuiteNames.h"
#include "Platform/fileio.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Until's waits grow by this much after each attempt, up to this many times `every`.
constexpr double BackoffFactor = 1.5;
// The cap applies before the jitter, so with an `every` of 1000 ms a single wait can reach 4800
// ms.
constexpr double BackoffCap = 4.0;
// Each wait is drawn from this share around it, so that runs polling one gateway drift apart.
constexpr double JitterShare = 0.2;

// Orders verdicts for worseVerdict, apart from the enum's own numbers, which exitStatusOf hands
// on. Without a default label the compiler can warn when a new verdict has no rank; a value that
// matches no case ranks worst.
int severity(TSuiteVerdict verdict) {
    switch (verdict) {
    case TSuiteVerdict::Held:
        return 0;
    case TSuiteVerdict::Failed:
        return 1;
    case TSuiteVerdict::UntilExpired:
        return 2;
    case TSuiteVerdict::Network:
        return 3;
    case TSuiteVerdict::Records:
        return 4;
    case TSuiteVerdict::Invalid:
        break;
    }
    return 5;
}

// The cast cuts off fractions: 1.9 ms counts as 1.
int64_t millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<milliseconds>(to - from).count();
}

// Line ends are stripped from the profile's block first, so that exactly one CRLF stands between
// it and the step's lines; a blank line there would end the HTTP header block early. "A: 1\r\n"
// with the step line "B: 2" gives "A: 1\r\nB: 2", and an empty profile block adds no leading CRLF.
std::string joinedHeaders(const std::string& profileHeaders, const std::vector<std::string>& stepHeaders) {
    std::string joined = profileHeaders;
    while (joined.ends_with('\n') || joined.ends_with('\r'))
        joined.pop_back();
    for (const std::string& line : stepHeaders)
        joined += (joined.empty() ? "" : "\r\n") + line;
    return joined;
}

// A step's texts with the names put in; the first name that was not defined, if one was not.
class TResolver final {
public:
    // Keeps a reference, so the names must outlive the resolver.
    explicit TResolver(const TSuiteNames& names) : Names(names) {}

    // May be called for many texts in turn; a later undefined name does not replace the first one
    // found.
    std::string operator()(std::string_view text) {
        TSubstitution substitution = substituteNames(text, Names);
        if (!substitution.ok() && Missing.empty())
            Missing = substitution.missing;
        return std::move(substitution.text);
    }

    // Works on its own copy, so the suite's expectation keeps its ${...} text and can be resolved
    // again for the next attempt.
    TExpectation operator()(TExpectation expectation) {
        expectation.subject = (*this)(expectation.subject);
        expectation.value = (*this)(expectation.value);
        return expectation;
    }

    [[nodiscard]] const std::string& missing() const { return Missing; }

private:
    const TSuiteNames& Names;
    std::string Missing;
};

// A step with every name put in, as the attempts send and judge it.
struct TResolvedStep {
    std::map<std::string, std::string> parameters;
    std::vector<std::string> headers;
    std::string body;
    std::vector<TExpectation> expect;
    std::vector<TCapture> capture;
    std::vector<TExpectation> until;
    // For until, the base length of the wait between attempts; a Wait step keeps its whole
    // duration here.
    milliseconds every{0};
    milliseconds within{0};
    std::string missing; // a name not defined: the step that defines it did not hold
    std::string problem; // why the step cannot run
};

// Lives for one call of run and holds references to its arguments, which must all outlive it.
class TSuiteRun final {
public:
    TSuiteRun(const TSuite& suite, const TSuiteProfile& profile, TSuiteTransport& transport,
              TSuiteObserver& observer, const TSuiteOptions& options)
        : Suite(suite), Profile(profile), Transport(transport), Observer(observer), Options(options) {}

    // Each return is preceded by suiteEnded, so an observer can pair it with suiteStarted even
    // when no row ran.
    TSuiteResult run() {
        const Clock::time_point start = now();
        TSuiteResult result;
        result.file = Suite.file;
        result.name = Suite.name;
        result.profile = Profile.name;
        Observer.suiteStarted(Suite);
        // A suite that the tags leave out is not an error: it ends with no rows and the outcome
        // and verdict a fresh result has.
        if (!suiteHasTag(Suite, Options.tags)) {
            Observer.suiteEnded(result);
            return result;
        }
        // A copy, because refusals passes it on to useDataFile as a changeable suite while Suite
        // itself is const. Rows and steps below must be taken from this copy.
        TSuite withData = Suite;
        if (std::vector<TSuiteError> errors = refusals(withData); !errors.empty()) {
            result.outcome = TSuiteOutcome::Error;
            result.verdict = TSuiteVerdict::Invalid;
            result.errors = std::move(errors);
            Observer.suiteEnded(result);
            return result;
        }
        std::vector<TSuiteDataRow> rows = withData.data;
        // A suite without data still runs once, with an empty row; that row has index 0 when
        // rowSelected is asked.
        if (rows.empty())
            rows.push_back({});
        bool bailed = false;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Rows not selected leave no trace in the result, unlike rows skipped by bail.
            if (Options.rowSelected && !Options.rowSelected(i))
                continue;
            // After a bail the remaining rows still pass through here, so that their steps are
            // reported as skipped with a reason.
            TSuiteRowResult row = runRow(withData, rows[i], bailed);
            result.outcome = worseOutcome(result.outcome, row.outcome);
            result.verdict = worseVerdict(result.verdict, row.verdict);
            // Once set it stays set. It is decided after the row has ended, so the failing row's
            // own teardown has already run.
            bailed = bailed || (Options.bail && row.verdict != TSuiteVerdict::Held);
            result.rows.push_back(std::move(row));
        }
        result.milliseconds = millisecondsBetween(start, now());
        Observer.suiteEnded(result);
        return result;
    }

private:
    // Why the suite may not run at all: nothing is sent then.
    std::vector<TSuiteError> refusals(TSuite& suite) const {
        // Checked before the data file, so a refused production run does not even read it. An
        // empty list means the suite may run.
        if (Profile.production && !Options.production)
            return {suiteError(
                Suite.file, 0, 0,
                "the profile '" + Profile.name +
                    "' is a production profile: a suite runs against it only when production is allowed "
                    "(--production)")};
        if (Options.dataFile)
            return useDataFile(suite, *Options.dataFile);
        return {};
    }

    // All times and deadlines come from here; the steady clock keeps them unaffected by changes to
    // the system time.
    [[nodiscard]] Clock::time_point now() const { return Options.clock.now(); }

    void sleep(milliseconds length) const {
        if (length <= milliseconds(0))
            return;
        if (Options.clock.sleep)
            Options.clock.sleep(length);
        else
            std::this_thread::sleep_for(length);
    }

    // backoff expects a value from 0 to 1, where 0.5 means no jitter; a replacement in
    // Options.clock has to keep to that range.
    [[nodiscard]] double random() const {
        if (Options.clock.random)
            return Options.clock.random();
        constexpr uint32_t steps = 1U << 20;
        return static_cast<double>(randomInt(steps)) / steps;
    }

    // The names are built afresh for each row, so nothing captured in one row reaches the next.
    TSuiteRowResult runRow(const TSuite& suite, const TSuiteDataRow& row, bool bailed) {
        const Clock::time_point start = now();
        TSuiteRowResult result;
        result.name = row.name;
        Observer.rowStarted(suite, row);
        TSuiteNames names = rowNames(suite, Profile, row);
        // An empty text means "run"; any other text is the reason given for each step skipped from
        // then on.
        std::string skipWhy = bailed ? "not run: an earlier row did not hold (bail)" : "";
        // Setup and steps share skipWhy, so a setup step that fails also keeps the main steps from
        // running.
        for (const auto& [section, steps] :
             {std::pair{"setup", &suite.setup}, std::pair{"steps", &suite.steps}})
            for (const TSuiteStep& step : *steps) {
                TSuiteStepResult done = runStep(step, section, names, row.name, skipWhy);
                // Only the first failure sets the reason: if a fails before b and c, both say that
                // step 'a' did not hold. A step that was itself skipped, as in a dry run, does not
                // stop the ones after it.
                if (skipWhy.empty() && done.outcome != TSuiteOutcome::Held &&
                    done.outcome != TSuiteOutcome::Skipped)
                    skipWhy = "not run: step '" + done.name + "' did not hold";
                addStep(result, std::move(done));
            }
        // The teardown cleans up after a failure too; only a row never started has nothing to undo.
        const std::string teardownWhy = bailed ? skipWhy : "";
        // teardownWhy does not change in this loop, so a failing teardown step does not keep the
        // next ones from running, though it still worsens the row's result.
        for (const TSuiteStep& step : suite.teardown)
            addStep(result, runStep(step, "teardown", names, row.name, teardownWhy));
        result.milliseconds = millisecondsBetween(start, now());
        Observer.rowEnded(result);
        return result;
    }

    // Outcome and verdict are read before the step is moved into the row.
    static void addStep(TSuiteRowResult& row, TSuiteStepResult step) {
        row.outcome = worseOutcome(row.outcome, step.outcome);
        row.verdict = worseVerdict(row.verdict, step.verdict);
        row.steps.push_back(std::move(step));
    }

    static TSuiteStepResult stepResult(const TSuiteStep& step, const std::string& section) {
        TSuiteStepResult result;
        result.name = step.name;
        result.kind = step.kind;
        result.section = section;
        result.at = step.at;
        return result;
    }

    // Decides in a fixed order: skipped by an earlier failure, a name missing, a problem found
    // while resolving, a wait, and only then requests. A step skipped through skipWhy gets
    // stepEnded without a stepStarted, which observers must allow for.
    TSuiteStepResult runStep(const TSuiteStep& step, const std::string& section, TSuiteNames& names,
                             const std::string& row, const std::string& skipWhy) {
        TSuiteStepResult result = stepResult(step, section);
        if (!skipWhy.empty()) {
            result.reason = skipWhy;
            Observer.stepEnded(result, row);
            return result;
        }
        Observer.stepStarted(step, row);
        const Clock::time_point start = now();
        TResolvedStep resolved = resolve(step, names);
        // Tested before problem, because a duration built from an undefined name may also fail to
        // parse, and the missing name is the real cause.
        if (!resolved.missing.empty()) {
            result.reason =
                "not run: ${" + resolved.missing + "} is not defined, the step that defines it did not hold";
        } else if (!resolved.problem.empty()) {
            // The outcome tells this apart from an expectation that failed, while the verdict, and
            // with it the exit status, is the same; settleOutcome does likewise for a check that
            // could not be made.
            result.outcome = TSuiteOutcome::Error;
            result.verdict = TSuiteVerdict::Failed;
            result.reason = resolved.problem;
        } else if (step.kind == TSuiteStepKind::Wait) {
            if (!Options.dryRun)
                sleep(resolved.every);
            result.outcome = Options.dryRun ? TSuiteOutcome::Skipped : TSuiteOutcome::Held;
            if (Options.dryRun)
                result.reason = "dry run: not waited";
        } else {
            // The step's start is passed on because until's `within` counts from there, not from
            // the first request.
            runAttempts(step, resolved, names, row, start, result);
        }
        result.milliseconds = millisecondsBetween(start, now());
        Observer.stepEnded(result, row);
        return result;
    }

    // Fills everything that does not depend on the request itself. The checks are resolved here
    // mainly to find undefined names before anything is sent; runAttempts resolves them again for
    // each attempt.
    [[nodiscard]] TResolvedStep resolve(const TSuiteStep& step, const TSuiteNames& names) const {
        TResolvedStep out;
        TResolver resolver(names);
        for (const auto& [key, value] : step.parameters)
            out.parameters[key] = resolver(value);
        for (const std::string& line : step.headers)
            out.headers.push_back(resolver(line));
        if (const auto body = out.parameters.find("body"); body != out.parameters.end())
            out.body = body->second;
        // A body-file wins over a body parameter when both are given. Its path is taken relative
        // to the suite's folder, and names inside the file's content are put in as well.
        if (const auto bodyFile = out.parameters.find("body-file"); bodyFile != out.parameters.end()) {
            const std::filesystem::path path = fileIn(Suite.folder, bodyFile->second);
            const std::optional<std::string> body = readRegularFile(path, BodyFileLimit);
            if (!body) {
                out.problem = "cannot read the body file " + path.string() + ": " + std::strerror(errno);
                return out;
            }
            out.body = resolver(*body);
        }
        if (step.until) {
            out.problem = durationOf(resolver(step.until->every), "every", out.every);
            // `within` is parsed only if `every` was good, so the first problem is not
            // overwritten.
            if (out.problem.empty())
                out.problem = durationOf(resolver(step.until->within), "within", out.within);
        }
        if (step.kind == TSuiteStepKind::Wait)
            out.problem = durationOf(out.parameters["duration"], "wait", out.every);
        out.missing = resolver.missing();
        // The step's own message id or session is known only once its request is made.
        TSuiteNames withOwn = names;
        // Defining the name lets checks that use it pass the search for undefined names. emplace
        // keeps an id an earlier step left, and since withOwn is a copy, the row's names stay
        // unchanged.
        if (step.kind == TSuiteStepKind::PostMessage)
            withOwn.emplace("message_id", "");
        if (step.kind == TSuiteStepKind::Download)
            withOwn.emplace("session", "");
        resolveChecks(step, withOwn, out);
        return out;
    }

    // The expectations and captures with the names as they stand, for each attempt anew.
    static void resolveChecks(const TSuiteStep& step, const TSuiteNames& names, TResolvedStep& out) {
        TResolver resolver(names);
        // The lists are emptied because this runs again for each attempt; otherwise the checks of
        // earlier attempts, with their old ids, would be judged too.
        out.expect.clear();
        out.until.clear();
        out.capture.clear();
        for (const TExpectation& expectation : step.expect)
            out.expect.push_back(resolver(expectation));
        for (TCapture capture : step.capture) {
            capture.expression = resolver(capture.expression);
            out.capture.push_back(std::move(capture));
        }
        if (step.until)
            for (const TExpectation& expectation : step.until->expectations)
                out.until.push_back(resolver(expectation));
        // Keeps a name already found missing in the parameters, headers or body.
        if (out.missing.empty())
            out.missing = resolver.missing();
    }

    // Returns the problem as text, or an empty text on success; `out` is written only on success.
    static std::string durationOf(const std::string& text, const std::string& what, milliseconds& out) {
        const auto duration = parseDuration(text);
        if (!duration)
            return "'" + text + "' is no duration for " + what;
        out = *duration;
        return {};
    }

    // Has a side effect besides building the request: a new message id or session goes into names,
    // replacing the one of the attempt before. Checks must therefore be resolved after this call.
    TSuiteRequest request(const TSuiteStep& step, const TResolvedStep& resolved, const std::string& row,
                          int attempt, TSuiteNames& names) const {
        TSuiteRequest out;
        out.stepKind = stepKindName(step.kind);
        out.suite = Suite.name;
        out.row = row;
        out.step = step.name;
        out.attempt = attempt;
        out.headers = Profile.headers;
        // Null means the parameter was not given, which differs from one given as empty: an empty
        // msisdn still replaces the profile's number.
        const auto parameter = [&resolved](const std::string& key) -> const std::string* {
            const auto found = resolved.parameters.find(key);
            return found == resolved.parameters.end() ? nullptr : &found->second;
        };
        switch (step.kind) {
        case TSuiteStepKind::PostMessage: {
            TMessageFields fields = Profile.fields;
            if (const std::string* msisdn = parameter("msisdn"))
                fields.phoneTo = *msisdn;
            if (const std::string* suffix = parameter("suffix"))
                fields.suffix = *suffix;
            if (const std::string* partner = parameter("partner"))
                fields.partnerName = *partner;
            // Any value other than "basic" turns hashing on; without the parameter the profile's
            // setting stays.
            if (const std::string* auth = parameter("auth"))
                fields.hash = *auth != "basic";
            // Unrelated to the real password, which a basic message would otherwise show.
            if (parameter("password") != nullptr)
                fields.partnerKey = "wrong-" + randomStringL(12);
            // Composed anew for each attempt, so after polling the names hold the id of the last
            // message sent.
            const TComposedMessage composed = composeMessage(fields, Options.clock.wallNow(), randomStringL);
            out.logTitle = "RECEIVER";
            out.method = "POST";
            out.url = Profile.sendingUrl;
            out.body = composed.message;
            out.messageId = composed.id;
            names["message_id"] = composed.id;
            break;
        }
        case TSuiteStepKind::Download:
            out.logTitle = "SENDER";
            out.method = "GET";
            // A fresh session for each attempt; a later Confirm without a session parameter uses
            // the one left in names by the last download.
            out.sessionId = randomString();
            out.url = Profile.receivingUrl + "?session=" + out.sessionId;
            names["session"] = out.sessionId;
            break;
        case TSuiteStepKind::Confirm: {
            const std::string* session = parameter("session");
            out.logTitle = "CONFIRM";
            out.method = "GET";
            out.sessionId = session != nullptr ? *session : names["session"];
            out.url = Profile.confirmUrl + "?session=" + out.sessionId;
            break;
        }
        // Wait is listed to keep the switch complete; runStep handles such steps before any
        // request is built.
        case TSuiteStepKind::Request:
        case TSuiteStepKind::Wait: {
            const std::string* method = parameter("method");
            // Without a method parameter the body decides: GET when it is empty, POST otherwise.
            out.method = method != nullptr ? *method : resolved.body.empty() ? "GET" : "POST";
            out.url = parameter("url") != nullptr ? *parameter("url") : std::string();
            // Only here do the step's own headers go out; the other kinds send the profile's
            // headers alone.
            out.headers = joinedHeaders(Profile.headers, resolved.headers);
            out.body = resolved.body;
            break;
        }
        }
        // Steps that send no message of their own carry the row's current message id. The contains
        // test keeps operator[] from adding an empty entry, which would make the name look
        // defined.
        if (out.messageId.empty() && names.contains("message_id"))
            out.messageId = names["message_id"];
        return out;
    }

    // An input/output error is turned into an answer marked as not recorded, which runAttempts
    // reports with the Records verdict. Other exceptions pass through and end the run.
    TSuiteAnswer exchange(const TSuiteRequest& request) {
        try {
            return Transport.exchange(request);
        } catch (const EInOutError& error) {
            TSuiteAnswer answer;
            answer.recordsWritten = false;
            answer.recordsError = error.what();
            return answer;
        }
    }

    // Leaves held and failures alone; runAttempts fills them in once the answer has been judged.
    static TSuiteAttempt attemptOf(const TSuiteRequest& request, const TSuiteAnswer& answer) {
        TSuiteAttempt attempt;
        attempt.number = request.attempt;
        attempt.method = request.method;
        attempt.url = request.url;
        attempt.answered = answer.answered;
        attempt.status = answer.status;
        attempt.statusLine = answer.statusLine;
        attempt.milliseconds = answer.milliseconds;
        attempt.bytes = answer.body.size();
        attempt.errorText = answer.answered ? std::string() : answer.errorText;
        return attempt;
    }

    // The wait before attempt `next` (2, 3, ...): growing, capped, with jitter.
    [[nodiscard]] milliseconds backoff(milliseconds every, int next) const {
        // With `every` at 1000 ms the waits before attempts 2 to 6 grow as 1000, 1500, 2250, 3375
        // and 4000 ms; the last would be 5062.5 without the cap.
        const double grown = std::min(static_cast<double>(every.count()) * std::pow(BackoffFactor, next - 2),
                                      static_cast<double>(every.count()) * BackoffCap);
        // A draw of 0 gives 80 % of the wait, 0.5 leaves it as it is and 1 gives 120 %, so 1000 ms
        // becomes 800 to 1200 ms.
        const double jittered = grown * (1.0 - JitterShare + 2 * JitterShare * random());
        return milliseconds(std::llround(jittered));
    }

    // Judges one answer: until's expectations first, then the step's, then its captures.
    struct TJudgement {
        // Stays true for a step without until, which is then judged once and never repeated.
        bool untilHeld = true;
        // A check could not be made at all, as opposed to one that was made and did not hold.
        bool broken = false;
        std::vector<TSuiteFailure> failures;
        std::map<std::string, std::string> captured;
    };

    TJudgement judge(const TSuiteStep& step, const TResolvedStep& resolved, const TSuiteAnswer& answer) {
        TJudgement judgement;
        TAnswerChecks checks(answer, Suite.namespaces, Suite.folder, Schemas);
        // Collects failures instead of stopping at the first, so a report can show everything
        // wrong with an answer.
        const auto take = [&judgement](TCheckResult result) {
            judgement.broken = judgement.broken || result.broken;
            if (!result.held)
                judgement.failures.push_back(std::move(result.failure));
        };
        for (const TExpectation& expectation : resolved.until)
            take(checks.check(expectation));
        // While until does not hold, the step's own expectations are not looked at, so an answer
        // that is merely early does not report them as failures.
        if (!judgement.failures.empty()) {
            judgement.untilHeld = false;
            return judgement;
        }
        for (const TExpectation& expectation : resolved.expect)
            take(checks.check(expectation));
        if (auto failure = checks.unexpectedStatus(step.at, resolved.expect, resolved.until))
            judgement.failures.push_back(std::move(*failure));
        // Captures are taken only from an answer that met its expectations, so later steps do not
        // work with values from a wrong one.
        if (!judgement.failures.empty())
            return judgement;
        for (const TCapture& capture : resolved.capture) {
            TCheckResult result = checks.capture(capture);
            // Captures that succeeded before or after a failing one are still kept and reach the
            // names through settle.
            if (result.held)
                judgement.captured[capture.name] = std::move(result.value);
            else
                take(std::move(result));
        }
        return judgement;
    }

    // Takes `resolved` by value because its checks are rewritten for each attempt. The loop has no
    // count limit: it goes on only while until fails and the deadline lies ahead.
    void runAttempts(const TSuiteStep& step, TResolvedStep resolved, TSuiteNames& names,
                     const std::string& row, Clock::time_point start, TSuiteStepResult& result) {
        const Clock::time_point deadline = start + resolved.within;
        for (int number = 1;; ++number) {
            const TSuiteRequest sent = request(step, resolved, row, number, names);
            // Must follow request, which has just put this attempt's message id or session into
            // names; the other way round, the checks would compare with the previous attempt's id.
            resolveChecks(step, names, resolved);
            result.messageId = sent.messageId;
            result.sessionId = sent.sessionId;
            if (!sent.sessionId.empty() && step.kind == TSuiteStepKind::Download)
                result.captured["session"] = sent.sessionId;
            if (step.kind == TSuiteStepKind::PostMessage)
                result.captured["message_id"] = sent.messageId;
            Observer.attemptStarted(sent);
            // The request has been built and shown to the observer by now, but nothing is sent and
            // attemptEnded is not called.
            if (Options.dryRun) {
                // Later steps show the names they would take.
                for (const TCapture& capture : step.capture)
                    names[capture.name] = "${" + capture.name + "}";
                result.outcome = TSuiteOutcome::Skipped;
                result.reason = "dry run: not sent";
                return;
            }
            const TSuiteAnswer answer = exchange(sent);
            TSuiteAttempt attempt = attemptOf(sent, answer);
            result.status = answer.status;
            // Not retried, even under until: polling is for answers that came but do not hold yet.
            // When both went wrong, the records failure is the one reported.
            if (!answer.recordsWritten || !answer.answered) {
                const bool records = !answer.recordsWritten;
                result.outcome = TSuiteOutcome::Error;
                result.verdict = records ? TSuiteVerdict::Records : TSuiteVerdict::Network;
                result.reason = records ? "records not written: " + answer.recordsError
                                        : (answer.errorText.empty() ? "no answer" : answer.errorText);
                endAttempt(sent, answer, std::move(attempt), result);
                return;
            }
            TJudgement judgement = judge(step, resolved, answer);
            attempt.held = judgement.failures.empty();
            // Copied, not moved, because the same failures go into the step's result further down.
            attempt.failures = judgement.failures;
            endAttempt(sent, answer, std::move(attempt), result);
            // A check that cannot be made ends the step at once, even with time left for another
            // attempt.
            if (!judgement.untilHeld && !judgement.broken) {
                const Clock::time_point at = now();
                // The wait is cut to the time left and is followed by one more attempt. With a
                // `within` of 10 s, a failure at 9.9 s waits at most 100 ms and tries again, so
                // the step can outlast `within` by that last exchange. A `within` of zero gives a
                // single attempt.
                if (at < deadline) {
                    sleep(std::min(backoff(resolved.every, number + 1),
                                   std::chrono::duration_cast<milliseconds>(deadline - at)));
                    continue;
                }
                result.outcome = TSuiteOutcome::Failed;
                result.verdict = TSuiteVerdict::UntilExpired;
                result.reason = "until reached its within (" + step.until->within + ") after " +
                                std::to_string(number) + (number == 1 ? " attempt" : " attempts");
                result.failures = std::move(judgement.failures);
                return;
            }
            settle(judgement, names, result);
            return;
        }
    }

    // The observer sees the attempt before it is moved into the result, where attempts stay in the
    // order sent.
    void endAttempt(const TSuiteRequest& sent, const TSuiteAnswer& answer, TSuiteAttempt attempt,
                    TSuiteStepResult& result) {
        Observer.attemptEnded(sent, answer, attempt);
        result.attempts.push_back(std::move(attempt));
    }

    // Captured values go to names for the row's later steps, replacing values of the same name,
    // and to the result for the reports.
    static void settle(TJudgement& judgement, TSuiteNames& names, TSuiteStepResult& result) {
        for (const auto& [name, value] : judgement.captured) {
            names[name] = value;
            result.captured[name] = value;
        }
        // Has to come before settleOutcome, which reads the failures from the result.
        result.failures = std::move(judgement.failures);
        settleOutcome(result, judgement.broken);
    }

    const TSuite& Suite;
    const TSuiteProfile& Profile;
    TSuiteTransport& Transport;
    TSuiteObserver& Observer;
    const TSuiteOptions& Options;
    // Kept for the whole run, so that all attempts, steps and rows share one cache.
    TSchemaCache Schemas;
};

} // namespace

// The numeric values of TSuiteVerdict are the exit statuses, so renumbering the enum changes what
// callers get.
int exitStatusOf(TSuiteVerdict verdict) {
    return static_cast<int>(verdict);
}

// Skipped ranks below Held: a row with one held step and the rest skipped counts as held, and only
// a row with nothing but skipped steps stays skipped.
TSuiteOutcome worseOutcome(TSuiteOutcome a, TSuiteOutcome b) {
    const auto rank = [](TSuiteOutcome outcome) {
        switch (outcome) {
        case TSuiteOutcome::Skipped:
            return 0;
        case TSuiteOutcome::Held:
            return 1;
        case TSuiteOutcome::Failed:
            return 2;
        case TSuiteOutcome::Error:
            break;
        }
        return 3;
    };
    return rank(a) >= rank(b) ? a : b;
}

TSuiteVerdict worseVerdict(TSuiteVerdict a, TSuiteVerdict b) {
    return severity(a) >= severity(b) ? a : b;
}

TSuiteResult runSuite(const TSuite& suite, const TSuiteProfile& profile, TSuiteTransport& transport,
                      TSuiteObserver& observer, const TSuiteOptions& options) {
    return TSuiteRun(suite, profile, transport, observer, options).run();
}

// Later sources win over earlier ones: a data column may replace a built-in name such as partner,
// and a suite variable may do so too unless the row has a column of that name.
TSuiteNames rowNames(const TSuite& suite, const TSuiteProfile& profile, const TSuiteDataRow& row) {
    TSuiteNames names = {{"suite", suite.name},
                         {"row", row.name},
                         {"partner", profile.fields.partnerName},
                         {"sending_url", profile.sendingUrl},
                         {"receiving_url", profile.receivingUrl},
                         {"confirm_url", profile.confirmUrl}};
    for (const auto& [column, value] : row.values)
        names[column] = value;
    // Each variable is resolved against the names gathered so far, so it can use built-in names,
    // columns and variables that come before it in this loop. A column `host` in the row makes the
    // suite's variable `host` a mere default.
    for (const auto& [name, value] : suite.vars)
        if (!row.values.contains(name))
            names[name] = substituteNames(value, names).text;
    return names;
}

// Expects result.failures to be filled in already, with at least one entry when broken is true,
// since front() on an empty vector is undefined. Broken wins over plain failures.
void settleOutcome(TSuiteStepResult& result, bool broken) {
    if (broken) {
        result.outcome = TSuiteOutcome::Error;
        result.verdict = TSuiteVerdict::Failed;
        result.reason = "a check could not be made: " + result.failures.front().actual;
    } else if (!result.failures.empty()) {
        result.outcome = TSuiteOutcome::Failed;
        result.verdict = TSuiteVerdict::Failed;
        result.reason = result.failures.size() == 1
                            ? "an expectation did not hold"
                            : std::to_string(result.failures.size()) + " expectations did not hold";
    } else {
        result.outcome = TSuiteOutcome::Held;
    }
}

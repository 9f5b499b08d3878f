/*
 * Checks a recorded run against its suite again, judging the stored exchanges and sending nothing.
 * The walk goes row by row through setup, steps and teardown, and each step other than a wait
 * takes its exchanges from a cursor that only moves forward, so the records must stand in the
 * order in which the steps ran. The last exchange of a step is turned into an answer and judged.
 * The names it defines or captures pass to the later steps of the same row, and outcomes and
 * verdicts fold upwards from step to row to suite.
 */
#include "Library/unSuiteCheck.h"

#include <string>
#include <utility>

#include "Library/unSuiteExpect.h"
#include "Library/unSuiteNames.h"

namespace {

// Walks the run's exchanges in order, as the steps take them.
class TRecordedRun final {
public:
    // Both arguments are kept by reference and must outlive this object.
    TRecordedRun(const std::vector<THistoryRecord>& exchanges, const std::string& suite)
        : Exchanges(exchanges), Suite(suite) {}

    /// The exchanges of `step` in `row` that come next; empty when the next one is another's.
    std::vector<const THistoryRecord*> take(const std::string& row, const std::string& step) {
        // Needed before the first comparison, or a record of another suite at the cursor would
        // hide the step's own.
        skipOthers();
        std::vector<const THistoryRecord*> taken;
        while (Next < Exchanges.size() && Exchanges[Next].suiteRow == row &&
               Exchanges[Next].suiteStep == step) {
            // The pointers lead into the caller's vector, so it must not change while they are in
            // use.
            taken.push_back(&Exchanges[Next++]);
            // Records of other suites may stand between two attempts of a step; without this they
            // would cut the list short.
            skipOthers();
        }
        return taken;
    }

private:
    void skipOthers() {
        while (Next < Exchanges.size() && Exchanges[Next].suite != Suite)
            ++Next;
    }

    const std::vector<THistoryRecord>& Exchanges;
    const std::string& Suite;
    size_t Next = 0;
};

// Good for one check(): a second call would go on from where the cursor in Run stopped.
class TChecker final {
public:
    TChecker(const TSuite& suite, const TSuiteProfile& profile, const std::vector<THistoryRecord>& exchanges)
        : Suite(suite), Profile(profile), Run(exchanges, suite.name) {}

    TSuiteResult check() {
        TSuiteResult result;
        result.file = Suite.file;
        result.name = Suite.name;
        result.profile = Profile.name;
        // Without data there is one row with an empty name, so the records it takes must have an
        // empty suiteRow too.
        const std::vector<TSuiteDataRow> rows =
            Suite.data.empty() ? std::vector<TSuiteDataRow>(1) : Suite.data;
        for (const TSuiteDataRow& row : rows) {
            TSuiteRowResult done = checkRow(row);
            result.outcome = worseOutcome(result.outcome, done.outcome);
            result.verdict = worseVerdict(result.verdict, done.verdict);
            result.rows.push_back(std::move(done));
        }
        return result;
    }

private:
    TSuiteRowResult checkRow(const TSuiteDataRow& row) {
        TSuiteRowResult result;
        result.name = row.name;
        // Made anew for each row: captures from setup reach steps and teardown, but never the next
        // row.
        TSuiteNames names = rowNames(Suite, Profile, row);
        // Must follow the order of recording, since a step can only take the exchanges that come
        // next. A failed step does not end the loop.
        for (const auto& [section, steps] :
             {std::pair{"setup", &Suite.setup}, std::pair{"steps", &Suite.steps},
              std::pair{"teardown", &Suite.teardown}})
            for (const TSuiteStep& step : *steps) {
                TSuiteStepResult done = checkStep(step, section, row.name, names);
                result.outcome = worseOutcome(result.outcome, done.outcome);
                result.verdict = worseVerdict(result.verdict, done.verdict);
                result.steps.push_back(std::move(done));
            }
        return result;
    }

    TSuiteStepResult checkStep(const TSuiteStep& step, const std::string& section, const std::string& row,
                               TSuiteNames& names) {
        TSuiteStepResult result;
        result.name = step.name;
        result.kind = step.kind;
        result.section = section;
        result.at = step.at;
        // A wait takes nothing from the cursor; going on would report it as missing.
        if (step.kind == TSuiteStepKind::Wait) {
            result.outcome = TSuiteOutcome::Held;
            return result;
        }
        const std::vector<const THistoryRecord*> taken = Run.take(row, step.name);
        // The cursor still stands on the other step's record. With steps A, B, C and records A, C,
        // B is missing and C still finds its own.
        if (taken.empty()) {
            result.outcome = TSuiteOutcome::Error;
            result.verdict = TSuiteVerdict::Failed;
            result.reason = "missing: the run recorded no exchange of this step";
            return result;
        }
        // The last attempt decides the step; the earlier ones are only listed.
        const THistoryRecord& record = *taken.back();
        // Set before judge(), so that the step's own expectations can use the name.
        if (step.kind == TSuiteStepKind::PostMessage)
            names["message_id"] = record.messageId;
        if (step.kind == TSuiteStepKind::Download)
            names["session"] = record.sessionId;
        result.messageId = record.messageId;
        result.sessionId = record.sessionId;
        result.status = record.status;
        result.milliseconds = record.totalMs;
        for (size_t i = 0; i < taken.size(); ++i) {
            TSuiteAttempt attempt;
            attempt.number = static_cast<int>(i + 1);
            attempt.method = taken[i]->method;
            attempt.url = taken[i]->url;
            attempt.answered = taken[i]->status != 0;
            attempt.status = taken[i]->status;
            attempt.milliseconds = taken[i]->totalMs;
            attempt.bytes = taken[i]->responseBytes;
            result.attempts.push_back(std::move(attempt));
        }
        judge(step, answerOfRecord(record), names, result);
        if (!result.attempts.empty()) {
            // Only the judged attempt gets the findings; the others keep their defaults.
            result.attempts.back().held = result.outcome == TSuiteOutcome::Held;
            result.attempts.back().failures = result.failures;
        }
        return result;
    }

    void judge(const TSuiteStep& step, const TSuiteAnswer& answer, TSuiteNames& names,
               TSuiteStepResult& result) {
        // Returns before the captures, so names this step would have captured stay undefined for
        // later steps.
        if (!answer.answered) {
            result.outcome = TSuiteOutcome::Error;
            result.verdict = TSuiteVerdict::Network;
            result.reason = "the run got no answer: " + answer.errorText;
            return;
        }
        std::string missing;
        // Works on a copy, so the suite keeps its `${name}` texts for the next row. Only the first
        // missing name is remembered.
        const auto resolved = [&](TExpectation expectation) {
            for (std::string* text : {&expectation.subject, &expectation.value}) {
                TSubstitution substitution = substituteNames(*text, names);
                if (!substitution.ok() && missing.empty())
                    missing = substitution.missing;
                *text = std::move(substitution.text);
            }
            return expectation;
        };
        TAnswerChecks checks(answer, Suite.namespaces, Suite.folder, Schemas);
        bool broken = false;
        const auto take = [&](TCheckResult checked) {
            broken = broken || checked.broken;
            if (!checked.held)
                result.failures.push_back(std::move(checked.failure));
        };
        // A named empty list lets `until` be a reference in both cases, without copying the
        // expectations.
        const std::vector<TExpectation> none;
        const std::vector<TExpectation>& until = step.until ? step.until->expectations : none;
        for (const std::vector<TExpectation>* list : {&until, &step.expect})
            for (const TExpectation& expectation : *list)
                take(checks.check(resolved(expectation)));
        if (auto failure = checks.unexpectedStatus(step.at, step.expect, until))
            result.failures.push_back(std::move(*failure));
        // Captures are taken only when everything held. One that fails does not stop the rest, and
        // a later one can use a name captured just before it.
        if (result.failures.empty())
            for (TCapture capture : step.capture) {
                capture.expression = substituteNames(capture.expression, names).text;
                TCheckResult captured = checks.capture(capture);
                if (captured.held) {
                    // Copied here first, because the next line moves the value away.
                    names[capture.name] = captured.value;
                    result.captured[capture.name] = std::move(captured.value);
                } else {
                    take(std::move(captured));
                }
            }
        // An undefined name outranks the failures, which stay listed but do not settle the
        // outcome.
        if (!missing.empty()) {
            result.outcome = TSuiteOutcome::Error;
            result.verdict = TSuiteVerdict::Failed;
            result.reason = "${" + missing + "} is not defined, the step that defines it did not hold";
        } else {
            settleOutcome(result, broken);
        }
    }

    const TSuite& Suite;
    const TSuiteProfile& Profile;
    TRecordedRun Run;
    // One for the whole run, shared by the checks of all its steps.
    TSchemaCache Schemas;
};

} // namespace

TSuiteAnswer answerOfRecord(const THistoryRecord& record) {
    TSuiteAnswer answer;
    answer.answered = record.status != 0;
    answer.status = record.status;
    // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" this is 15: the status line is the text before it, and
    // the header block ends up as "A: b\r\n".
    const size_t lineEnd = record.responseHeaders.find("\r\n");
    answer.statusLine = record.responseHeaders.substr(0, lineEnd);
    // Without a line end the whole text is the status line, and npos + 2 would wrap round to 1.
    if (lineEnd != std::string::npos) {
        answer.headerBlock = record.responseHeaders.substr(lineEnd + 2);
        // The block ends with an empty line, which no header line is.
        while (answer.headerBlock.ends_with("\r\n\r\n"))
            answer.headerBlock.resize(answer.headerBlock.size() - 2);
    }
    answer.body = record.responseBody;
    answer.milliseconds = record.totalMs;
    answer.errorCode = record.errorCode;
    // Falls back to the recorded outcome, so that the reason judge() builds has something to
    // quote.
    answer.errorText = record.errorText.empty() ? record.outcome : record.errorText;
    return answer;
}

// Each call makes its own checker, so the cursor starts at the first exchange.
TSuiteResult checkSuiteRun(const TSuite& suite, const TSuiteProfile& profile,
                           const std::vector<THistoryRecord>& exchanges) {
    return TChecker(suite, profile, exchanges).check();
}

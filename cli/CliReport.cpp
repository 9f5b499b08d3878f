/*
 * Turns step results into output: a text line or JSON object for a step, JUnit XML for a whole
 * run, timing summaries and the exit code. A round is one pass through the steps, and the outcome
 * of each step decides how it is shown and counted. summarize comes before summaryText and
 * summaryJson, which only format the figures it worked out; the other functions read the results
 * directly. Everything is returned to the caller, with nothing printed and no state kept between
 * calls.
 */
#include "CliReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "Platform/utf8.h"

namespace {

// 1234 ms gives "1.234"; the buffer has room for any int64_t value in this form.
std::string seconds(int64_t milliseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(milliseconds) / 1000.0);
    return text;
}

// One decimal loses nothing for moderate times: a median of whole milliseconds ends in .0 or .5,
// and the percentile is one of the measured values.
std::string figure(double milliseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", milliseconds);
    return text;
}

// The nearest-rank percentile of sorted values.
double percentile(const std::vector<int64_t>& sorted, double share) {
    // For 10 values and a share of 0.95 the rank is ceil(9.5) = 10, the largest value, at index 9.
    const auto rank = static_cast<size_t>(std::ceil(share * static_cast<double>(sorted.size())));
    // The clamp keeps the rank within 1 and the size before it becomes an index. `sorted` must not
    // be empty, as there would be no element to pick.
    return static_cast<double>(sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1]);
}

// Needs sorted, non-empty input. {10, 20, 30} gives 20 and {10, 20, 30, 40} gives 25; the two
// middle values become doubles before the addition, so the sum cannot overflow an integer.
double median(const std::vector<int64_t>& sorted) {
    const size_t middle = sorted.size() / 2;
    if (sorted.size() % 2 == 1)
        return static_cast<double>(sorted[middle]);
    return (static_cast<double>(sorted[middle - 1]) + static_cast<double>(sorted[middle])) / 2.0;
}

// One refused, failed or skipped step is enough to make the round count as failed. A round without
// steps counts as succeeded, since all_of is true for an empty range.
bool succeeded(const TRound& round) {
    return std::all_of(round.begin(), round.end(),
                       [](const TStepResult& step) { return step.outcome == TOutcome::Succeeded; });
}

} // namespace

// stepJson writes these words as its "outcome" value, so changing one changes the JSON output.
const char* outcomeName(TOutcome outcome) {
    switch (outcome) {
    case TOutcome::Succeeded:
        return "succeeded";
    case TOutcome::Refused:
        return "refused";
    case TOutcome::Failed:
        return "failed";
    case TOutcome::Skipped:
        break;
    }
    return "skipped";
}

std::string stepLine(const TStepResult& step) {
    std::string line = step.step + ": ";
    if (step.outcome == TOutcome::Skipped)
        return line + "skipped (an earlier step did not succeed)";
    line += step.method + " " + step.url;
    if (!step.messageId.empty())
        line += " (message " + step.messageId + ")";
    line += " -> ";
    // Failed with a status line means an answer began but is marked incomplete, as in "200 OK
    // (incomplete)"; Failed without one reads "no answer". Any other outcome without a status line
    // leaves the place after the arrow empty.
    if (step.statusLine.empty())
        line += step.outcome == TOutcome::Failed ? "no answer" : "";
    else
        line += step.outcome == TOutcome::Failed ? step.statusLine + " (incomplete)" : step.statusLine;
    line += " in " + std::to_string(step.milliseconds) + " ms";
    if (!step.reason.empty())
        line += ": " + step.reason;
    // Escaping comes last and covers the whole line, so the URL, status line and reason all pass
    // through it.
    return escapedText(line, isPrintable);
}

// Keys are present even when their values are empty, except "curl", which is left out if no
// command was recorded.
std::string stepJson(const TStepResult& step) {
    return "{\"step\":" + jsonString(step.step) + ",\"url\":" + jsonString(step.url) +
           ",\"status\":" + std::to_string(step.status) + ",\"reason\":" + jsonString(step.reason) +
           ",\"milliseconds\":" + std::to_string(step.milliseconds) +
           ",\"bytes\":" + std::to_string(step.bytes) + ",\"message_id\":" + jsonString(step.messageId) +
           ",\"session_id\":" + jsonString(step.sessionId) +
           ",\"outcome\":" + jsonString(outcomeName(step.outcome)) +
           ",\"error_code\":" + std::to_string(step.errorCode) + ",\"error\":" + jsonString(step.errorText) +
           (step.curl.empty() ? std::string() : ",\"curl\":" + jsonString(step.curl)) + "}";
}

// Built from the inside out: the opening tags carry counts and times that are known only after the
// steps have been walked, so cases are gathered before their suite tag, and suites before the root
// tag.
std::string junitXml(const std::string& command, const std::vector<TRound>& rounds) {
    std::string suites;
    size_t tests = 0;
    size_t failures = 0;
    size_t errors = 0;
    size_t skipped = 0;
    int64_t total = 0;
    for (size_t r = 0; r < rounds.size(); ++r) {
        // A single round keeps the plain command name; three rounds of "send" become "send 1" to
        // "send 3".
        const std::string name = rounds.size() == 1 ? command : command + " " + std::to_string(r + 1);
        std::string cases;
        size_t suiteFailures = 0;
        size_t suiteErrors = 0;
        size_t suiteSkipped = 0;
        int64_t suiteTime = 0;
        for (const TStepResult& step : rounds[r]) {
            suiteTime += step.milliseconds;
            // The tag is left without its closing bracket, because the outcome below decides
            // between "/>" and a body. Each case of the switch must finish it, or the XML is
            // malformed.
            cases += "    <testcase classname=\"zentrix-cli." + xmlEscaped(name) + "\" name=\"" +
                     xmlEscaped(step.step) + "\" time=\"" + seconds(step.milliseconds) + "\"";
            // Left unescaped here; the branches that use it escape it together with the reason,
            // once.
            const std::string detail =
                step.method + " " + step.url +
                (step.statusLine.empty() ? std::string() : " -> " + step.statusLine) +
                (step.messageId.empty() ? std::string() : "\nmessage " + step.messageId) +
                (step.sessionId.empty() ? std::string() : "\nsession " + step.sessionId);
            // Refused becomes a JUnit failure and Failed an error, so reports keep a refusal apart
            // from a missing or incomplete answer.
            switch (step.outcome) {
            case TOutcome::Succeeded:
                cases += "/>\n";
                break;
            case TOutcome::Refused:
                ++suiteFailures;
                cases += ">\n      <failure type=\"refused\" message=\"" + xmlEscaped(step.reason) + "\">" +
                         xmlEscaped(detail + "\n" + step.reason) + "</failure>\n    </testcase>\n";
                break;
            case TOutcome::Failed:
                ++suiteErrors;
                cases += ">\n      <error type=\"" +
                         std::string(step.statusLine.empty() ? "no-answer" : "incomplete-answer") +
                         "\" message=\"" + xmlEscaped(step.reason) + "\">" +
                         xmlEscaped(detail + "\n" + step.reason) + "</error>\n    </testcase>\n";
                break;
            case TOutcome::Skipped:
                ++suiteSkipped;
                cases += ">\n      <skipped message=\"an earlier step did not succeed\"/>\n    </testcase>\n";
                break;
            }
        }
        suites += "  <testsuite name=\"zentrix-cli " + xmlEscaped(name) + "\" tests=\"" +
                  std::to_string(rounds[r].size()) + "\" failures=\"" + std::to_string(suiteFailures) +
                  "\" errors=\"" + std::to_string(suiteErrors) + "\" skipped=\"" +
                  std::to_string(suiteSkipped) + "\" time=\"" + seconds(suiteTime) + "\">\n" + cases +
                  "  </testsuite>\n";
        // Skipped steps are included in this total as well as in their own count, as in the
        // suite's own "tests" attribute.
        tests += rounds[r].size();
        failures += suiteFailures;
        errors += suiteErrors;
        skipped += suiteSkipped;
        total += suiteTime;
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"zentrix-cli\" tests=\"" +
           std::to_string(tests) + "\" failures=\"" + std::to_string(failures) + "\" errors=\"" +
           std::to_string(errors) + "\" skipped=\"" + std::to_string(skipped) + "\" time=\"" +
           seconds(total) + "\">\n" + suites + "</testsuites>\n";
}

TSummary summarize(const std::vector<TRound>& rounds) {
    TSummary summary;
    summary.rounds = rounds.size();
    // Keeps the step names in the order first met, since the map sorts them by name.
    std::vector<std::string> order;
    std::map<std::string, std::vector<int64_t>> times;
    for (const TRound& round : rounds) {
        (succeeded(round) ? summary.succeeded : summary.failed) += 1;
        for (const TStepResult& step : round) {
            // A skipped step has no time worth measuring, so it enters neither the figures nor the
            // request count.
            if (step.outcome == TOutcome::Skipped)
                continue;
            // Must come before the push below, where operator[] creates the entry and the name
            // would no longer look new.
            if (!times.contains(step.step))
                order.push_back(step.step);
            times[step.step].push_back(step.milliseconds);
        }
    }
    for (const std::string& step : order) {
        std::vector<int64_t>& values = times[step];
        // median and percentile both rely on this order. Times of 300, 100 and 200 give a median
        // of 200 and, with rank ceil(2.85) = 3, a 95th percentile of 300. The list is never empty,
        // as each name in `order` was added along with a time.
        std::sort(values.begin(), values.end());
        summary.steps.push_back({step, values.size(), median(values), percentile(values, 0.95)});
    }
    return summary;
}

std::string summaryText(const TSummary& summary) {
    std::string text = "summary: " + std::to_string(summary.rounds) + " run(s), " +
                       std::to_string(summary.succeeded) + " succeeded, " + std::to_string(summary.failed) +
                       " failed\n";
    for (const TStepFigures& step : summary.steps)
        text += "  " + step.step + ": median " + figure(step.medianMs) + " ms, 95th percentile " +
                figure(step.p95Ms) + " ms over " + std::to_string(step.runs) + " request(s)\n";
    return text;
}

// "runs" counts rounds, while "requests" counts the results of one step that were not skipped.
// Unlike summaryText, the result has no line end.
std::string summaryJson(const TSummary& summary) {
    std::string steps;
    for (const TStepFigures& step : summary.steps) {
        if (!steps.empty())
            steps += ",";
        steps += "{\"step\":" + jsonString(step.step) + ",\"requests\":" + std::to_string(step.runs) +
                 ",\"median_ms\":" + figure(step.medianMs) + ",\"p95_ms\":" + figure(step.p95Ms) + "}";
    }
    return "{\"summary\":{\"runs\":" + std::to_string(summary.rounds) +
           ",\"succeeded\":" + std::to_string(summary.succeeded) +
           ",\"failed\":" + std::to_string(summary.failed) + ",\"steps\":[" + steps + "]}}";
}

// Failed outranks Refused: it returns 3 at once, while a refusal only sets 1 and the search goes
// on, so a refusal in round 1 and a failure in round 2 give 3. Skipped steps do not change the
// code, and no rounds give 0.
int exitCodeOf(const std::vector<TRound>& rounds) {
    int code = 0;
    for (const TRound& round : rounds)
        for (const TStepResult& step : round) {
            if (step.outcome == TOutcome::Failed)
                return 3;
            if (step.outcome == TOutcome::Refused)
                code = 1;
        }
    return code;
}

/*
 * Turns suite results into text: terminal lines, JSON objects, TAP, JUnit XML and an HTML page,
 * and writes out single exchanges with their masking. The functions build and return strings and
 * do no output of their own, so the caller chooses where the text goes and in which order. The
 * formats share the helpers at the top for counts, failure texts and outcome words, which keeps
 * them in agreement. Each format applies its own escaping where a value enters the text:
 * jsonString, xmlEscaped or terminalText.
 */
#include "Library/unSuiteReport.h"

#include <cstdio>

#include "Library/unHistory.h"
#include "Library/unReportText.h"
#include "Library/unStrings.h"

namespace {

// The most bytes of a body the reports show of one exchange.
constexpr size_t ShownBodyLimit = size_t{16} * 1024;

// A body of 20000 bytes is cut at the limit of 16384 and ends with "[3616 more bytes not shown]";
// one of exactly 16384 bytes is returned whole.
std::string cutBody(const std::string& body) {
    if (body.size() <= ShownBodyLimit)
        return body;
    return cutBetweenCharacters(body, ShownBodyLimit) + "\n[" + std::to_string(body.size() - ShownBodyLimit) +
           " more bytes not shown]";
}

// An empty text stays empty, so a missing body adds no blank line to an exchange.
std::string withLineEnd(std::string text) {
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    return text;
}

// Fixed to three decimals: 5 gives "0.005" and 1234 gives "1.234". The buffer holds the longest
// 64-bit value, about 20 characters.
std::string seconds(int64_t milliseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(milliseconds) / 1000.0);
    return text;
}

// Status 0 stands for a request that got no HTTP answer.
std::string statusText(int status) {
    return status == 0 ? std::string("no answer") : std::to_string(status);
}

// Skipped is not among them: its reason is shown as a note and not as a failure.
bool didNotHold(TSuiteOutcome outcome) {
    return outcome == TSuiteOutcome::Failed || outcome == TSuiteOutcome::Error;
}

// These words go into the JSON verdict and the JUnit type attribute, so changing one changes what
// readers of the reports match on.
const char* verdictName(TSuiteVerdict verdict) {
    switch (verdict) {
    case TSuiteVerdict::Held:
        return "held";
    case TSuiteVerdict::Failed:
        return "failed";
    case TSuiteVerdict::Invalid:
        return "invalid";
    case TSuiteVerdict::Network:
        return "network";
    case TSuiteVerdict::Records:
        return "records";
    case TSuiteVerdict::UntilExpired:
        // The last verdict leaves the switch so that the function returns on every path; without a
        // default, a compiler can warn about a new enumerator.
        break;
    }
    return "until-expired";
}

// "expected X, got Y" of one failure, as one line.
std::string failureSummary(const TSuiteFailure& failure) {
    std::string text = failure.what;
    // One filled side is enough to print both, so an empty actual value still shows as "got " with
    // nothing after it. With both empty, `what` stands alone.
    if (!failure.expected.empty() || !failure.actual.empty())
        text += ": expected " + failure.expected + ", got " + failure.actual;
    return text;
}

// The lines of one failure: where, what; for XPath the nodes and an excerpt.
std::string failureBlock(const TSuiteFailure& failure, const std::string& indent) {
    std::string block = indent + positionText(failure.at) + ": " + failureSummary(failure) + "\n";
    // Only XPath failures fill the expression. The number found is printed apart from the listed
    // nodes, so the two need not agree: "found 2 node(s): a, b".
    if (!failure.expression.empty()) {
        block += indent + "  xpath " + failure.expression + " found " + std::to_string(failure.nodesFound) +
                 " node(s)";
        for (size_t i = 0; i < failure.nodes.size(); ++i) {
            block += i == 0 ? ": " : ", ";
            block += failure.nodes[i];
        }
        block += "\n";
    }
    if (!failure.excerpt.empty())
        block += indent + "  in the answer: " + failure.excerpt + "\n";
    return block;
}

// The reason is a fallback for a step that failed or is in error without any recorded failure. For
// a held or skipped step without failures the result is empty, and callers use that to leave the
// block out.
std::string failuresText(const TSuiteStepResult& step, const std::string& indent) {
    std::string text;
    for (const TSuiteFailure& failure : step.failures)
        text += failureBlock(failure, indent);
    if (text.empty() && didNotHold(step.outcome) && !step.reason.empty())
        text = indent + positionText(step.at) + ": " + step.reason + "\n";
    return text;
}

std::string failureJson(const TSuiteFailure& failure) {
    std::string nodes;
    for (const std::string& node : failure.nodes) {
        // The comma depends on whether anything was written before. This works because a JSON
        // string has at least its two quotes, even for an empty node.
        nodes += nodes.empty() ? "" : ",";
        nodes += jsonString(node);
    }
    return "{\"at\":" + jsonString(positionText(failure.at)) + ",\"what\":" + jsonString(failure.what) +
           ",\"expected\":" + jsonString(failure.expected) + ",\"actual\":" + jsonString(failure.actual) +
           ",\"expression\":" + jsonString(failure.expression) +
           ",\"nodes_found\":" + std::to_string(failure.nodesFound) + ",\"nodes\":[" + nodes +
           "],\"excerpt\":" + jsonString(failure.excerpt) + "}";
}

// Tallies outcomes; steps equals the sum of the other four, since add raises it together with
// exactly one of them for each known outcome.
struct TCounts {
    size_t steps = 0;
    size_t held = 0;
    size_t failed = 0;
    size_t errors = 0;
    size_t skipped = 0;
    void add(TSuiteOutcome outcome) {
        ++steps;
        switch (outcome) {
        case TSuiteOutcome::Held:
            ++held;
            break;
        case TSuiteOutcome::Failed:
            ++failed;
            break;
        case TSuiteOutcome::Error:
            ++errors;
            break;
        case TSuiteOutcome::Skipped:
            ++skipped;
            break;
        }
    }
};

TCounts countsOf(const TSuiteRowResult& row) {
    TCounts counts;
    for (const TSuiteStepResult& step : row.steps)
        counts.add(step.outcome);
    return counts;
}

// Counts over all rows, for the suite totals; the overload above serves the per-row blocks of
// JUnit and HTML.
TCounts countsOf(const TSuiteResult& result) {
    TCounts counts;
    for (const TSuiteRowResult& row : result.rows)
        for (const TSuiteStepResult& step : row.steps)
            counts.add(step.outcome);
    return counts;
}

// The exchange texts are matched to steps by row and step index, and the lists may be shorter than
// the results or empty. The static empty string gives the returned reference something that
// outlives the call.
const std::string& exchangesOf(const TSuiteReportEntry& entry, size_t row, size_t step) {
    static const std::string none;
    if (row >= entry.exchanges.size() || step >= entry.exchanges[row].size())
        return none;
    return entry.exchanges[row][step];
}

std::string property(const std::string& name, const std::string& value) {
    return "      <property name=\"" + xmlEscaped(name) + "\" value=\"" + xmlEscaped(value) + "\"/>\n";
}

// Both indexes must be in range for the result, as they are in the loops of suiteJunitXml. Only
// the exchange lookup tolerates a missing entry.
std::string junitCase(const TSuiteReportEntry& entry, size_t r, size_t s, const std::string& className) {
    const TSuiteStepResult& step = entry.result.rows[r].steps[s];
    std::string xml = "    <testcase classname=\"" + xmlEscaped(className) + "\" name=\"" +
                      xmlEscaped(step.name) + "\" time=\"" + seconds(step.milliseconds) + "\" file=\"" +
                      xmlEscaped(step.at.file) + "\" line=\"" + std::to_string(step.at.line) + "\">\n";
    switch (step.outcome) {
    case TSuiteOutcome::Held:
        break;
    case TSuiteOutcome::Failed: {
        // The message attribute carries the first failure in short form; the element's text
        // carries them all.
        const std::string message =
            step.failures.empty() ? step.reason : failureSummary(step.failures.front());
        xml += "      <failure type=\"" + std::string(verdictName(step.verdict)) + "\" message=\"" +
               xmlEscaped(message) + "\">" + xmlEscaped(failuresText(step, "")) + "</failure>\n";
        break;
    }
    // Here the message is the reason, and the text falls back to that same reason when no single
    // failure was recorded.
    case TSuiteOutcome::Error:
        xml += "      <error type=\"" + std::string(verdictName(step.verdict)) + "\" message=\"" +
               xmlEscaped(step.reason) + "\">" + xmlEscaped(failuresText(step, "")) + "</error>\n";
        break;
    case TSuiteOutcome::Skipped:
        xml += "      <skipped message=\"" + xmlEscaped(step.reason) + "\"/>\n";
        break;
    }
    // Written after the outcome element and for held steps too, whenever an exchange text was
    // kept.
    if (const std::string& exchanges = exchangesOf(entry, r, s); !exchanges.empty())
        xml += "      <system-out>" + xmlEscaped(exchanges) + "</system-out>\n";
    return xml + "    </testcase>\n";
}

// A suite that was not run (its file, data or profile could not be used) is one test suite
// with one error, so that CI shows it.
std::string junitInvalidSuite(const TSuiteReportEntry& entry) {
    std::string text;
    for (const TSuiteError& error : entry.result.errors)
        text += errorText(error) + "\n";
    // The file stands in for a name that could not be read. The fixed counts of one test and one
    // error must match what suiteJunitXml adds to its totals for such an entry.
    return "  <testsuite name=\"" +
           xmlEscaped(entry.result.name.empty() ? entry.result.file : entry.result.name) +
           "\" tests=\"1\" failures=\"0\" errors=\"1\" skipped=\"0\" time=\"0.000\" file=\"" +
           xmlEscaped(entry.result.file) + "\">\n    <testcase classname=\"zentrix-suite\" name=\"" +
           xmlEscaped(entry.result.file) + "\" time=\"0.000\">\n      <error type=\"invalid\" message=\"" +
           xmlEscaped(entry.result.errors.empty() ? std::string() : errorText(entry.result.errors.front())) +
           "\">" + xmlEscaped(text) + "</error>\n    </testcase>\n  </testsuite>\n";
}

// Names, reasons and answers pass through here, so a '<' or '&' in them appears as itself and does
// not start markup.
std::string html(const std::string& text) {
    return xmlEscaped(text);
}

// Returns ready character references. They must not go through html(), which would escape the '&'
// and show the code instead of the mark.
const char* htmlMark(TSuiteOutcome outcome) {
    switch (outcome) {
    case TSuiteOutcome::Held:
        return "&#x2713;";
    case TSuiteOutcome::Skipped:
        return "&#x2013;";
    default:
        return "&#x2717;";
    }
}

// Writes one section per row: a heading with the counts, then a table line per step, followed by a
// detail line where there is something to tell. The outcome words double as the CSS classes that
// HtmlStyle selects on.
std::string htmlRow(const TSuiteReportEntry& entry, size_t r) {
    const TSuiteRowResult& row = entry.result.rows[r];
    const TCounts counts = countsOf(row);
    std::string page = "<section class=\"" + std::string(suiteOutcomeName(row.outcome)) + "\">\n<h2>" +
                       html(rowTitle(entry.result.name, row.name, entry.hasRows)) + " <small>" +
                       suiteOutcomeName(row.outcome) + ", " + std::to_string(counts.held) + " of " +
                       std::to_string(counts.steps) + " steps held, " + seconds(row.milliseconds) +
                       " s</small></h2>\n<table>\n<tr><th></th><th>step</th><th>status</th><th>time</th>"
                       "<th>attempts</th><th>where</th></tr>\n";
    for (size_t s = 0; s < row.steps.size(); ++s) {
        const TSuiteStepResult& step = row.steps[s];
        page += "<tr class=\"" + std::string(suiteOutcomeName(step.outcome)) + "\"><td>" +
                htmlMark(step.outcome) + "</td><td>" + html(step.name) + "</td><td>" +
                (step.outcome == TSuiteOutcome::Skipped ? std::string() : statusText(step.status)) +
                "</td><td>" + std::to_string(step.milliseconds) + " ms</td><td>" +
                std::to_string(step.attempts.size()) + "</td><td>" + html(positionText(step.at)) +
                "</td></tr>\n";
        const std::string failures = failuresText(step, "");
        const std::string& exchanges = exchangesOf(entry, r, s);
        // A held step with no kept exchange and no reason needs no detail line.
        if (failures.empty() && exchanges.empty() && step.reason.empty())
            continue;
        // One empty cell and a span of five fill the six columns of the heading; a new column
        // needs a wider span.
        page += "<tr class=\"detail\"><td></td><td colspan=\"5\">";
        // A step that did not hold already has its reason in `failures`, so the paragraph below is
        // reached only for held or skipped steps.
        if (!failures.empty())
            page += "<pre class=\"failure\">" + html(failures) + "</pre>";
        else if (!step.reason.empty())
            page += "<p>" + html(step.reason) + "</p>";
        if (!exchanges.empty())
            page += "<details><summary>exchange</summary><pre>" + html(exchanges) + "</pre></details>";
        page += "</td></tr>\n";
    }
    return page + "</table>\n</section>\n";
}

// Embedded in the page, so the report is a single file. The selectors held, failed, error and
// skipped repeat the words of suiteOutcomeName and have to change with them.
constexpr const char* HtmlStyle = R"(body{font-family:sans-serif;margin:2em;color:#222}
h1{font-size:1.4em}h2{font-size:1.1em;margin-top:1.5em}small{color:#666;font-weight:normal}
table{border-collapse:collapse;width:100%}th,td{text-align:left;padding:.25em .5em;vertical-align:top}
tr.held td:first-child{color:#17803d}tr.failed td:first-child,tr.error td:first-child{color:#b3261e}
tr.skipped{color:#777}tr.detail td{border-bottom:1px solid #ddd}
pre{white-space:pre-wrap;word-break:break-all;background:#f6f6f6;padding:.5em;margin:.25em 0}
pre.failure{background:#fdecea}dl{display:grid;grid-template-columns:max-content auto;gap:0 1em})";

} // namespace

// The shared outcome words: the summary line, the JSON objects and the HTML classes take them from
// here.
const char* suiteOutcomeName(TSuiteOutcome outcome) {
    switch (outcome) {
    case TSuiteOutcome::Held:
        return "held";
    case TSuiteOutcome::Failed:
        return "failed";
    case TSuiteOutcome::Error:
        return "error";
    case TSuiteOutcome::Skipped:
        break;
    }
    return "skipped";
}

// Suite "orders" with row "small" gives "orders [small]"; without data rows the row name is
// dropped.
std::string rowTitle(const std::string& suite, const std::string& row, bool hasRows) {
    return hasRows ? suite + " [" + row + "]" : suite;
}

// Gives one line without a line end, such as "orders: send (200, 35 ms)" behind its mark. Details
// of a failed step are left to suiteFailureLines.
std::string suiteStepLine(const TSuiteStepResult& step, const std::string& title) {
    std::string line;
    switch (step.outcome) {
    case TSuiteOutcome::Held:
        line = "\u2713 ";
        break;
    case TSuiteOutcome::Skipped:
        line = "- ";
        break;
    default:
        line = "\u2717 ";
        break;
    }
    line += title + ": " + step.name;
    // Returns early because a skipped step has no status, time or attempts worth showing; an empty
    // reason is replaced by the word "skipped".
    if (step.outcome == TSuiteOutcome::Skipped)
        return terminalText(line + " (" + (step.reason.empty() ? std::string("skipped") : step.reason) + ")");
    line += " (" + statusText(step.status) + ", " + std::to_string(step.milliseconds) + " ms";
    // A single attempt is the normal case and goes unmentioned.
    if (step.attempts.size() > 1)
        line += ", " + std::to_string(step.attempts.size()) + " attempts";
    line += ")";
    // Only an error puts its reason on this line. A failed step has it printed by
    // suiteFailureLines, so the two functions must keep this split or a reason appears twice.
    if (step.outcome == TSuiteOutcome::Error && !step.reason.empty())
        line += ": " + step.reason;
    return terminalText(line);
}

// Belongs below the line from suiteStepLine, hence the indent of four spaces. An error that does
// have failures is still listed here.
std::string suiteFailureLines(const TSuiteStepResult& step) {
    if (step.outcome == TSuiteOutcome::Error && step.failures.empty())
        return {}; // the reason stands on the step's line
    return terminalText(failuresText(step, "    "));
}

std::string suiteSummaryLine(const TSuiteResult& result) {
    // Skipped with neither rows nor errors means that nothing was started, so counts and times
    // would all be zero.
    if (result.outcome == TSuiteOutcome::Skipped && result.rows.empty() && result.errors.empty())
        return terminalText(result.name + ": not run");
    const TCounts counts = countsOf(result);
    std::string line = result.name + ": " + suiteOutcomeName(result.outcome) + ", " +
                       std::to_string(counts.held) + " of " + std::to_string(counts.steps) + " steps held";
    // Zero counts are left out: five steps with one failed and one skipped give "3 of 5 steps
    // held, 1 failed, 1 skipped".
    if (counts.failed > 0)
        line += ", " + std::to_string(counts.failed) + " failed";
    if (counts.errors > 0)
        line += ", " + std::to_string(counts.errors) + " in error";
    if (counts.skipped > 0)
        line += ", " + std::to_string(counts.skipped) + " skipped";
    if (result.rows.size() > 1)
        line += ", " + std::to_string(result.rows.size()) + " rows";
    return terminalText(line + " in " + seconds(result.milliseconds) + " s (exit status " +
                        std::to_string(exitStatusOf(result.verdict)) + ")");
}

// One JSON object without a line end, so the caller separates them. Suite, file and row come in as
// arguments to make each object readable alone. Status 0 is kept as a number here, and attempts is
// the count, not a list.
std::string suiteStepJson(const TSuiteStepResult& step, const std::string& suite, const std::string& file,
                          const std::string& row) {
    std::string failures;
    for (const TSuiteFailure& failure : step.failures) {
        failures += failures.empty() ? "" : ",";
        failures += failureJson(failure);
    }
    return "{\"type\":\"step\",\"suite\":" + jsonString(suite) + ",\"file\":" + jsonString(file) +
           ",\"row\":" + jsonString(row) + ",\"section\":" + jsonString(step.section) +
           ",\"step\":" + jsonString(step.name) + ",\"kind\":" + jsonString(stepKindName(step.kind)) +
           ",\"at\":" + jsonString(positionText(step.at)) +
           ",\"outcome\":" + jsonString(suiteOutcomeName(step.outcome)) +
           ",\"verdict\":" + jsonString(verdictName(step.verdict)) +
           ",\"status\":" + std::to_string(step.status) +
           ",\"milliseconds\":" + std::to_string(step.milliseconds) +
           ",\"attempts\":" + std::to_string(step.attempts.size()) +
           ",\"message_id\":" + jsonString(step.messageId) + ",\"session_id\":" + jsonString(step.sessionId) +
           ",\"reason\":" + jsonString(step.reason) + ",\"failures\":[" + failures + "]}";
}

// The key "errors" counts steps in error, while "problems" lists the errors of the suite itself. A
// suite refused before its first step has problems but zero in all the step counts.
std::string suiteJson(const TSuiteReportEntry& entry) {
    const TSuiteResult& result = entry.result;
    const TCounts counts = countsOf(result);
    std::string errors;
    for (const TSuiteError& error : result.errors) {
        errors += errors.empty() ? "" : ",";
        errors += jsonString(errorText(error));
    }
    return "{\"type\":\"suite\",\"suite\":" + jsonString(result.name) +
           ",\"file\":" + jsonString(result.file) + ",\"profile\":" + jsonString(result.profile) +
           ",\"outcome\":" + jsonString(suiteOutcomeName(result.outcome)) +
           ",\"verdict\":" + jsonString(verdictName(result.verdict)) +
           ",\"exit_status\":" + std::to_string(exitStatusOf(result.verdict)) +
           ",\"milliseconds\":" + std::to_string(result.milliseconds) +
           ",\"rows\":" + std::to_string(result.rows.size()) + ",\"steps\":" + std::to_string(counts.steps) +
           ",\"held\":" + std::to_string(counts.held) + ",\"failed\":" + std::to_string(counts.failed) +
           ",\"errors\":" + std::to_string(counts.errors) + ",\"skipped\":" + std::to_string(counts.skipped) +
           ",\"problems\":[" + errors + "]}";
}

// The type field tells this object from the "step" and "suite" ones in the same stream.
std::string suiteRunJson(size_t suites, size_t held, int exitStatus) {
    return "{\"type\":\"run\",\"suites\":" + std::to_string(suites) + ",\"held\":" + std::to_string(held) +
           ",\"exit_status\":" + std::to_string(exitStatus) + "}";
}

// The caller supplies the running number. A step that did not hold adds an indented YAML block
// under its result line.
std::string suiteStepTap(size_t number, const TSuiteStepResult& step, const std::string& title) {
    // A description must not hold '#', which would start a directive.
    std::string description = title + ": " + step.name;
    // Done before the SKIP directive is appended, so the '#' of the directive itself is kept.
    for (char& c : description)
        if (c == '#')
            c = '_';
    // TAP reports a skipped test as ok with a directive, so skipping alone does not fail the run.
    const bool held = step.outcome == TSuiteOutcome::Held || step.outcome == TSuiteOutcome::Skipped;
    std::string tap = std::string(held ? "ok " : "not ok ") + std::to_string(number) + " - " + description;
    if (step.outcome == TSuiteOutcome::Skipped)
        return terminalText(tap + " # SKIP " + step.reason) + "\n";
    // The line end is added after terminalText, here as in the skip case, so that it is not part
    // of the text being converted.
    tap = terminalText(tap) + "\n";
    if (held)
        return tap;
    // The YAML block: every value a JSON string, which YAML reads as a double-quoted scalar.
    tap += "  ---\n  message: " + jsonString(step.reason) +
           "\n  severity: " + (step.outcome == TSuiteOutcome::Error ? "error" : "fail") +
           "\n  at: " + jsonString(positionText(step.at)) + "\n  status: " + std::to_string(step.status) +
           "\n  duration_ms: " + std::to_string(step.milliseconds) + "\n";
    // The indentation is part of the format: items sit two spaces under "failures:", and their
    // further keys line up with "at". The optional keys are left out when empty.
    if (!step.failures.empty()) {
        tap += "  failures:\n";
        for (const TSuiteFailure& failure : step.failures) {
            tap += "    - at: " + jsonString(positionText(failure.at)) +
                   "\n      what: " + jsonString(failure.what) +
                   "\n      expected: " + jsonString(failure.expected) +
                   "\n      actual: " + jsonString(failure.actual) + "\n";
            if (!failure.expression.empty())
                tap += "      xpath: " + jsonString(failure.expression) +
                       "\n      nodes_found: " + std::to_string(failure.nodesFound) + "\n";
            if (!failure.excerpt.empty())
                tap += "      excerpt: " + jsonString(failure.excerpt) + "\n";
        }
    }
    return tap + "  ...\n";
}

// Each row becomes a testsuite of its own, since a row repeats the steps with other data. The
// rows' counts are summed into the totals for the root element.
std::string suiteJunitXml(const std::vector<TSuiteReportEntry>& entries, const std::string& version) {
    std::string suites;
    TCounts total;
    int64_t totalMs = 0;
    for (const TSuiteReportEntry& entry : entries) {
        const TSuiteResult& result = entry.result;
        // Applies only without rows; an entry that has neither rows nor errors adds nothing to the
        // document.
        if (result.rows.empty() && !result.errors.empty()) {
            suites += junitInvalidSuite(entry);
            // Mirrors the tests="1" and errors="1" that junitInvalidSuite writes, so that the root
            // totals equal the sum of the suites.
            total.steps += 1;
            total.errors += 1;
            continue;
        }
        for (size_t r = 0; r < result.rows.size(); ++r) {
            const TSuiteRowResult& row = result.rows[r];
            const TCounts counts = countsOf(row);
            const std::string title = rowTitle(result.name, row.name, entry.hasRows);
            // The row is part of the class name, so the same step in two rows gives two distinct
            // cases.
            const std::string className =
                "zentrix-suite." + result.name + (entry.hasRows ? "." + row.name : "");
            suites +=
                "  <testsuite name=\"" + xmlEscaped(title) + "\" tests=\"" + std::to_string(counts.steps) +
                "\" failures=\"" + std::to_string(counts.failed) + "\" errors=\"" +
                std::to_string(counts.errors) + "\" skipped=\"" + std::to_string(counts.skipped) +
                "\" time=\"" + seconds(row.milliseconds) + "\" file=\"" + xmlEscaped(result.file) +
                "\">\n    <properties>\n" + property("profile", result.profile) +
                property("partner", entry.partner) + property("sending-url", entry.sendingUrl) +
                property("receiving-url", entry.receivingUrl) + property("confirm-url", entry.confirmUrl) +
                property("row", row.name) + property("zentrix-version", version) + "    </properties>\n";
            for (size_t s = 0; s < row.steps.size(); ++s)
                suites += junitCase(entry, r, s, className);
            suites += "  </testsuite>\n";
            total.steps += counts.steps;
            total.failed += counts.failed;
            total.errors += counts.errors;
            total.skipped += counts.skipped;
            // The total is the sum of the row times, not the suites' own durations.
            totalMs += row.milliseconds;
        }
    }
    // The root element is put together last because its attributes need the finished totals.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"zentrix-cli suite run\" tests=\"" +
           std::to_string(total.steps) + "\" failures=\"" + std::to_string(total.failed) + "\" errors=\"" +
           std::to_string(total.errors) + "\" skipped=\"" + std::to_string(total.skipped) + "\" time=\"" +
           seconds(totalMs) + "\">\n" + suites + "</testsuites>\n";
}

// Each entry becomes an article with its addresses, its errors and its rows. In contrast to the
// JUnit report, errors are shown even when there are rows.
std::string suiteHtml(const std::vector<TSuiteReportEntry>& entries, const std::string& version) {
    std::string body;
    for (const TSuiteReportEntry& entry : entries) {
        const TSuiteResult& result = entry.result;
        // A suite whose name is empty is headed by its file, as in the JUnit report.
        body += "<article>\n<h1>" + html(result.name.empty() ? result.file : result.name) + " <small>" +
                html(result.file) + ", " + suiteOutcomeName(result.outcome) + ", exit status " +
                std::to_string(exitStatusOf(result.verdict)) + "</small></h1>\n<dl><dt>profile</dt><dd>" +
                html(result.profile.empty() ? "(none)" : result.profile) + "</dd><dt>partner</dt><dd>" +
                html(entry.partner) + "</dd><dt>Sending URL</dt><dd>" + html(entry.sendingUrl) +
                "</dd><dt>Receiving URL</dt><dd>" + html(entry.receivingUrl) +
                "</dd><dt>Confirmation URL</dt><dd>" + html(entry.confirmUrl) + "</dd></dl>\n";
        if (!result.errors.empty()) {
            std::string errors;
            for (const TSuiteError& error : result.errors)
                errors += errorText(error) + "\n";
            body += "<pre class=\"failure\">" + html(errors) + "</pre>\n";
        }
        for (size_t r = 0; r < result.rows.size(); ++r)
            body += htmlRow(entry, r);
        body += "</article>\n";
    }
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<title>zentrix-cli suite run</title>\n<style>\n" +
           std::string(HtmlStyle) + "\n</style>\n</head>\n<body>\n" + body + "<footer><small>zentrix-cli " +
           html(version) + "</small></footer>\n</body>\n</html>\n";
}

// Writes the request line, the headers, a blank line and the body. Address, headers and body each
// go through a masking call, and a field added here needs one as well. The body is cut first, so
// masking works on the shown part only.
std::string suiteRequestText(const TSuiteRequest& request) {
    return request.method + " " + maskedAddress(request.url) + "\n" +
           withLineEnd(maskedForHistory(request.headers)) + "\n" +
           withLineEnd(maskedForHistory(cutBody(request.body)));
}

std::string suiteExchangeText(const TSuiteRequest& request, const TSuiteAnswer& answer) {
    std::string text =
        "--- attempt " + std::to_string(request.attempt) + " ---\n" + suiteRequestText(request);
    // Both conditions are needed: when a status line came in but the answer was not completed, the
    // part received is printed instead of the error text.
    if (!answer.answered && answer.statusLine.empty())
        return text + "(no answer: " + answer.errorText + ")\n";
    return text + answer.statusLine + "\n" + withLineEnd(maskedForHistory(answer.headerBlock)) + "\n" +
           withLineEnd(maskedForHistory(cutBody(answer.body)));
}

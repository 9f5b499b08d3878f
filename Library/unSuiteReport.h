#pragma once

#include <string>
#include <vector>

#include "Library/unSuiteRunner.h"

// What zentrix-cli suite run and the window's Suites tab print and write about the suites they ran: the lines
// of a terminal, JSON lines, TAP 13, JUnit XML and one HTML file. Every text is masked before it comes here
// (authentication values, Authorization lines, passwords in addresses).

/// One suite run as the reports show it: the engine's result, the addresses it ran against
/// (masked) and the masked exchanges of every step.
struct TSuiteReportEntry {
    TSuiteResult result;
    std::string partner;
    std::string sendingUrl;
    std::string receivingUrl;
    std::string confirmUrl;
    /// Whether the suite has data rows (their names are then shown).
    bool hasRows = false;
    /// By row, then step, in the order of the result: the exchanges of the step as text.
    std::vector<std::vector<std::string>> exchanges;
};

/// What a request of a step sent, masked as the history masks it: the request line, the header
/// lines and the body (a long one cut).
[[nodiscard]] std::string suiteRequestText(const TSuiteRequest& request);
/// One attempt's exchange as the reports show it: the request, then the answer or why none came.
[[nodiscard]] std::string suiteExchangeText(const TSuiteRequest& request, const TSuiteAnswer& answer);

/// "held", "failed", "error" or "skipped".
[[nodiscard]] const char* suiteOutcomeName(TSuiteOutcome outcome);

/// "suite", or "suite [row]" when the suite has rows.
[[nodiscard]] std::string rowTitle(const std::string& suite, const std::string& row, bool hasRows);

/// The line of a step that has ended: ✓ (held), ✗ (failed or error) or - (skipped), the suite
/// and row, the step, the status and time; no line end.
[[nodiscard]] std::string suiteStepLine(const TSuiteStepResult& step, const std::string& title);

/// The failures of a step, one indented block each: the expectation's file:line:column, what
/// was expected and what was found (for XPath the expression, the nodes and an excerpt).
/// Ends with a line end when not empty.
[[nodiscard]] std::string suiteFailureLines(const TSuiteStepResult& step);

/// The closing line of a suite: how many steps held, failed, erred and were skipped, and the time.
[[nodiscard]] std::string suiteSummaryLine(const TSuiteResult& result);

/// One JSON object (one line, no line end) per step: {"type":"step", ...}; see docs/suites.md.
[[nodiscard]] std::string suiteStepJson(const TSuiteStepResult& step, const std::string& suite,
                                        const std::string& file, const std::string& row);
/// One JSON object per suite once it has ended: {"type":"suite", ...}.
[[nodiscard]] std::string suiteJson(const TSuiteReportEntry& entry);

/// The closing JSON object of a run: {"type":"run","suites":N,"held":N,"exit_status":N}.
[[nodiscard]] std::string suiteRunJson(size_t suites, size_t held, int exitStatus);

/// A TAP 13 test line for a step (with its YAML block when it did not hold), line ends included.
[[nodiscard]] std::string suiteStepTap(size_t number, const TSuiteStepResult& step, const std::string& title);

/// The JUnit XML report: one <testsuite> per suite and row, one <testcase> per step.
[[nodiscard]] std::string suiteJunitXml(const std::vector<TSuiteReportEntry>& entries,
                                        const std::string& version);

/// One self-contained HTML page (no scripts, nothing fetched) with the steps, times, failures
/// and exchanges of every suite.
[[nodiscard]] std::string suiteHtml(const std::vector<TSuiteReportEntry>& entries,
                                    const std::string& version);

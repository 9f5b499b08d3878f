#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CliSteps.h"
#include "Library/unReportText.h"

// What zentrix-cli prints and writes about the steps it ran.

/// One round: the steps of one run of the command.
using TRound = std::vector<TStepResult>;

/// "succeeded", "refused", "failed" or "skipped".
[[nodiscard]] const char* outcomeName(TOutcome outcome);

/// One line of text about a step, without the line end; control characters escaped.
[[nodiscard]] std::string stepLine(const TStepResult& step);

/// One JSON object about a step, on one line, without the line end: step, url, status, reason,
/// milliseconds, bytes, message_id, session_id, outcome, error_code (0 for none) and error.
[[nodiscard]] std::string stepJson(const TStepResult& step);

/// A JUnit XML report: one test suite per round, one test case per step. Refusals are failures
/// and failures errors (no-answer, or incomplete-answer after the status line), each carrying
/// the reason.
[[nodiscard]] std::string junitXml(const std::string& command, const std::vector<TRound>& rounds);

/// The rounds in figures: how many succeeded, and median and 95th percentile time of each step.
struct TStepFigures {
    std::string step;
    size_t runs = 0;
    double medianMs = 0;
    double p95Ms = 0;
};
struct TSummary {
    size_t rounds = 0;
    size_t succeeded = 0;
    size_t failed = 0;
    std::vector<TStepFigures> steps;
};
[[nodiscard]] TSummary summarize(const std::vector<TRound>& rounds);
[[nodiscard]] std::string summaryText(const TSummary& summary);
[[nodiscard]] std::string summaryJson(const TSummary& summary);

/// The exit code of the rounds: 3 if any step had no answer, else 1 if any was refused, else 0.
[[nodiscard]] int exitCodeOf(const std::vector<TRound>& rounds);

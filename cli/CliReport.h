#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CliSteps.h"

// What zentrix-cli prints and writes about the steps it ran.

/// One round: the steps of one run of the command.
using TRound = std::vector<TStepResult>;

/// "succeeded", "refused", "failed" or "skipped".
[[nodiscard]] const char* outcomeName(TOutcome outcome);

// Every text goes out as UTF-8: a byte that is no part of a UTF-8 character is written as \xHH
// (two upper-case hex digits), and so is each byte of a character the output cannot hold.

/// `bytes` with every byte that is not UTF-8, and every byte of a character `keep` refuses,
/// written as \xHH.
[[nodiscard]] std::string escapedText(std::string_view bytes, bool (*keep)(uint32_t));

/// `bytes` fit for a terminal: each line escaped as stepLine escapes its line, the line ends
/// (LF, CR LF) and tabs kept.
[[nodiscard]] std::string terminalText(std::string_view bytes);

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

/// `text` as a JSON string literal, quotes included.
[[nodiscard]] std::string jsonString(const std::string& text);
/// `text` fit for an XML attribute or text: markup escaped, characters XML 1.0 cannot hold
/// written as \xHH.
[[nodiscard]] std::string xmlEscaped(const std::string& text);

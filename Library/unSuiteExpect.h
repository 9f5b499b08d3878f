#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Library/unSuite.h"
#include "Library/unSuiteRunner.h"
#include "Library/unSuiteXml.h"

// Judging one answer: the expectations of a step and its captures, with the names already
// put into them. The values they compare with (durations, counts, status classes) are read
// here too, for the lint and the runner alike.

/// A duration as a suite writes it: a number and ms, s, m, h or d ("500ms", "2s", "1.5m").
[[nodiscard]] std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

enum class TCompareOp { Less, LessOrEqual, Greater, GreaterOrEqual, Equal };

struct TComparison {
    TCompareOp op = TCompareOp::Equal;
    /// Milliseconds for a duration, the number itself otherwise.
    int64_t amount = 0;
};

/// "< 500ms", ">= 2", "3": an optional operator (`otherwise` without one), then a duration
/// when `duration`, else a whole number.
[[nodiscard]] std::optional<TComparison> parseComparison(std::string_view text, bool duration,
                                                         TCompareOp otherwise);

[[nodiscard]] bool compareHolds(int64_t actual, const TComparison& comparison);

/// Whether `pattern` is a status a suite may expect: three digits, or digits then x ("2xx", "40x").
[[nodiscard]] bool statusPatternValid(std::string_view pattern);

/// Whether `status` is of `pattern`.
[[nodiscard]] bool statusMatches(std::string_view pattern, int status);

/// The XSD files of a run, each read once.
class TSchemaCache final {
public:
    /// The schema at `path`; read the first time it is asked for.
    const TXmlSchema& schema(const std::string& path);

private:
    std::map<std::string, std::unique_ptr<TXmlSchema>> Schemas;
};

/// What an expectation or capture gave.
struct TCheckResult {
    bool held = false;
    /// Not an answer that failed but a check that could not be made (a regular expression or
    /// XPath expression that does not compile once its names are in, a file that went away).
    bool broken = false;
    TSuiteFailure failure;
    /// The value a capture took.
    std::string value;
};

/// One answer and what its checks share: the XML is parsed at the first check that needs it.
class TAnswerChecks final {
public:
    /// `folder` is what the expectations' file names are relative to; `answer` must outlive the checks.
    TAnswerChecks(const TSuiteAnswer& answer, TXmlNamespaces namespaces, std::string folder,
                  TSchemaCache& schemas);
    ~TAnswerChecks();
    TAnswerChecks(const TAnswerChecks&) = delete;
    TAnswerChecks& operator=(const TAnswerChecks&) = delete;

    [[nodiscard]] TCheckResult check(const TExpectation& expectation);
    [[nodiscard]] TCheckResult capture(const TCapture& capture);

    /// The failure of an answer outside 2xx when neither of a step's lists expects a status.
    [[nodiscard]] std::optional<TSuiteFailure> unexpectedStatus(const TSourcePosition& at,
                                                                const std::vector<TExpectation>& expect,
                                                                const std::vector<TExpectation>& until) const;

private:
    const TXmlDocument& document();
    [[nodiscard]] TCheckResult checkStatus(const TExpectation& expectation) const;
    [[nodiscard]] TCheckResult checkHeader(const TExpectation& expectation) const;
    TCheckResult checkXPath(const TExpectation& expectation);
    TCheckResult checkSchema(const TExpectation& expectation);
    [[nodiscard]] TCheckResult checkBody(const TExpectation& expectation) const;
    [[nodiscard]] TCheckResult checkCompare(const TExpectation& expectation) const;
    [[nodiscard]] std::string excerptAround(int line, const std::string& name) const;

    const TSuiteAnswer& Answer;
    TXmlNamespaces Namespaces;
    std::string Folder;
    TSchemaCache& Schemas;
    std::unique_ptr<TXmlDocument> Document;
};

/// The values of the header lines named `name` (any case) in `headerBlock`.
[[nodiscard]] std::vector<std::string> headerValues(std::string_view headerBlock, std::string_view name);

/// "status 2xx", "xpath count", "body contains": an expectation in a few words.
[[nodiscard]] std::string expectationWords(const TExpectation& expectation);

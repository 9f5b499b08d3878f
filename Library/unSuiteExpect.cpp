/*
 * Judges one answer against the expectations and captures of a suite step. A caller builds a
 * TAnswerChecks on the answer; check() passes an expectation to the checker of its kind, and
 * capture() takes a value out of the answer. A result is held, failed (the answer does not fit) or
 * broken (the check itself could not be made), and the last two carry position and texts for the
 * report. The checks share one XML document, parsed on first use, and a schema cache that the
 * caller owns and must keep alive. Durations, comparisons, status patterns and header lines are
 * read by free functions that need no answer.
 */
#include "Library/unSuiteExpect.h"
#include "Library/unSuiteNames.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "Library/unSuiteRegex.h"
#include "Platform/fileio.h"
#include "Platform/textcase.h"

namespace {

// Both limits count bytes, not characters, and the "..." that cutText adds comes on top of them.
constexpr std::size_t ExcerptLimit = 200;
constexpr std::size_t NodeTextLimit = 100;
constexpr int64_t MillisecondsPerSecond = 1000;

// Trims both ends in place by narrowing the view, so nothing is copied and the caller's buffer
// stays as it is. Line ends are not blanks here.
void skipBlanks(std::string_view& text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
}

// `text` cut to at most `limit` bytes, not inside a UTF-8 character.
std::string cutText(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return std::string(text);
    // Since the text is longer than `limit`, text[end] exists. Bytes of the form 10xxxxxx continue
    // a character, so the cut moves back to a first byte: with limit 4, "abcé" (5 bytes) would be
    // split inside the é, end goes from 4 to 3 and the result is "abc...".
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end)) + "...";
}

// Line ends and tabs as blanks, so that an excerpt stays on one line.
std::string oneLine(std::string_view text) {
    std::string out(text);
    // One character is replaced by one blank, so the length stays the same and a CR LF pair gives
    // two blanks.
    std::replace_if(
        out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n' || c == '\t'; }, ' ');
    return out;
}

// For messages: long text is cut to NodeTextLimit, and quotes inside it are not escaped, so the
// result is not meant to be parsed again.
std::string quotedText(std::string_view text) {
    std::string out(1, '\'');
    out += cutText(text, NodeTextLimit);
    out += '\'';
    return out;
}

// A regular expression that does not compile, or a search that could not be made.
class ERegexProblem final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Compiles the pattern anew at each call and reports both kinds of trouble, a bad pattern and a
// search that gave up, by throwing ERegexProblem. A plain "not found" is no exception but
// search.found being false. Callers must turn the exception into a broken result, as check() and
// capture() do.
TRegexSearch regexSearch(const std::string& pattern, std::string_view text) {
    const TSuiteRegex expression(pattern);
    if (!expression.error().empty())
        throw ERegexProblem("the regular expression " + quotedText(pattern) +
                            " does not compile: " + expression.error());
    TRegexSearch search = expression.search(text);
    if (!search.error.empty())
        throw ERegexProblem("the regular expression " + quotedText(pattern) +
                            " could not be searched: " + search.error);
    return search;
}

bool regexFinds(const std::string& pattern, std::string_view text) {
    return regexSearch(pattern, text).found;
}

TCheckResult held() {
    TCheckResult result;
    result.held = true;
    return result;
}

// Neither `held` nor `broken` is set: that combination is what marks an answer that did not meet
// its expectation. Position and words come from the expectation, so callers supply just the two
// texts to compare.
TCheckResult failed(const TExpectation& expectation, std::string expected, std::string actual) {
    TCheckResult result;
    result.failure.at = expectation.at;
    result.failure.what = expectationWords(expectation);
    result.failure.expected = std::move(expected);
    result.failure.actual = std::move(actual);
    return result;
}

// `held` stays false too, so code that looks at `held` alone still sees a check that did not pass.
// The reason goes into `actual`; `expected` stays empty because nothing was compared.
TCheckResult broken(const TSourcePosition& at, std::string what, std::string why) {
    TCheckResult result;
    result.broken = true;
    result.failure.at = at;
    result.failure.what = std::move(what);
    result.failure.actual = std::move(why);
    return result;
}

const char* compareText(TCompareOp op) {
    switch (op) {
    case TCompareOp::Less:
        return "<";
    case TCompareOp::LessOrEqual:
        return "<=";
    case TCompareOp::Greater:
        return ">";
    case TCompareOp::GreaterOrEqual:
        return ">=";
    case TCompareOp::Equal:
        break;
    }
    return "=";
}

// Picks the unit by size, and division drops the rest: 1500 gives "1500ms", 90000 gives "90s", 36
// hours gives "129600s" and 60 hours gives "2d". The absolute value is compared so that negative
// amounts, as for a certificate that has expired, get a readable unit as well ("-3d").
std::string durationText(int64_t milliseconds) {
    constexpr int64_t day = int64_t{24} * 3600 * MillisecondsPerSecond;
    if (std::abs(milliseconds) >= 2 * day)
        return std::to_string(milliseconds / day) + "d";
    if (std::abs(milliseconds) >= 10 * MillisecondsPerSecond)
        return std::to_string(milliseconds / MillisecondsPerSecond) + "s";
    return std::to_string(milliseconds) + "ms";
}

// `total` is the number of nodes found, passed separately from `texts` because it decides whether
// ", ..." follows, even when `texts` holds no more than the samples.
std::string listOfTexts(const std::vector<std::string>& texts, std::size_t total) {
    std::string out;
    for (std::size_t i = 0; i < texts.size() && i < XPathSampleTexts; ++i)
        out += (i == 0 ? "" : ", ") + quotedText(texts[i]);
    if (total > XPathSampleTexts)
        out += ", ...";
    return out;
}

const char* operatorWord(TExpectationOperator op) {
    switch (op) {
    case TExpectationOperator::Exists:
        return "exists";
    case TExpectationOperator::Absent:
        return "absent";
    case TExpectationOperator::Equals:
        return "equals";
    case TExpectationOperator::Contains:
        return "contains";
    case TExpectationOperator::Matches:
        return "matches";
    case TExpectationOperator::Count:
        return "count";
    case TExpectationOperator::EqualsFile:
        return "equals-file";
    case TExpectationOperator::Valid:
        return "valid";
    case TExpectationOperator::Compare:
        // Compare has no word of its own: time and certificate expectations are named by their
        // kind in expectationWords.
        break;
    }
    return "";
}

// Whether one of `texts` stands in the relation `op` to `value`.
bool anyText(const std::vector<std::string>& texts, TExpectationOperator op, const std::string& value) {
    // One fitting text is enough, and an empty list fits nothing. Operators other than Equals and
    // Contains are taken as a regular expression, so this may throw ERegexProblem.
    return std::any_of(texts.begin(), texts.end(), [op, &value](const std::string& text) {
        if (op == TExpectationOperator::Equals)
            return text == value;
        if (op == TExpectationOperator::Contains)
            return text.find(value) != std::string::npos;
        return regexFinds(value, text);
    });
}

std::string relationWords(TExpectationOperator op, const std::string& value) {
    return std::string(operatorWord(op)) + " " + quotedText(value);
}

// The status line is preferred because it can say more than the number; the number stands in when
// no line was recorded.
std::string statusActual(const TSuiteAnswer& answer) {
    return answer.statusLine.empty() ? std::to_string(answer.status) : answer.statusLine;
}

} // namespace

std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
    skipBlanks(text);
    // Splits the text into a leading run of digits and dots and the unit after it; "1.5m" gives
    // number "1.5" and unit "m", thus 1.5 * 60000 = 90000 ms. Blanks between the two are allowed.
    // A sign is neither digit nor dot, so "-5s" leaves the number empty and is refused.
    std::size_t digits = 0;
    while (digits < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.'))
        ++digits;
    const std::string number(text.substr(0, digits));
    std::string_view unit = text.substr(digits);
    skipBlanks(unit);
    // strtod would stop quietly at a second dot, so the form is checked first: ".5s", "5.s" and
    // "1.2.3s" are all refused.
    if (number.empty() || number.front() == '.' || number.back() == '.' ||
        std::count(number.begin(), number.end(), '.') > 1)
        return std::nullopt;
    // Units are compared exactly, in lower case. A number without a unit gives no duration, so
    // "500" is refused rather than read as milliseconds.
    double factor = 0;
    if (unit == "ms")
        factor = 1;
    else if (unit == "s")
        factor = MillisecondsPerSecond;
    else if (unit == "m")
        factor = 60.0 * MillisecondsPerSecond;
    else if (unit == "h")
        factor = 3600.0 * MillisecondsPerSecond;
    else if (unit == "d")
        factor = 86400.0 * MillisecondsPerSecond;
    else
        return std::nullopt;
    const double milliseconds = std::strtod(number.c_str(), nullptr) * factor;
    // A century is more than any run waits; beyond it the number is a mistake.
    if (!std::isfinite(milliseconds) || milliseconds > 100.0 * 365 * 86400 * MillisecondsPerSecond)
        return std::nullopt;
    // The bound above keeps the value far inside the 64-bit range, so the rounding cannot
    // overflow.
    return std::chrono::milliseconds(std::llround(milliseconds));
}

std::optional<TComparison> parseComparison(std::string_view text, bool duration, TCompareOp otherwise) {
    skipBlanks(text);
    TComparison comparison;
    comparison.op = otherwise;
    // The first match wins, so the two-character operators must stand before their one-character
    // beginnings. Were "<" tried first, "<= 5" would leave "= 5", which is no number.
    for (const auto& [written, op] :
         {std::pair{"<=", TCompareOp::LessOrEqual}, std::pair{">=", TCompareOp::GreaterOrEqual},
          std::pair{"==", TCompareOp::Equal}, std::pair{"<", TCompareOp::Less},
          std::pair{">", TCompareOp::Greater}, std::pair{"=", TCompareOp::Equal}})
        if (text.starts_with(written)) {
            comparison.op = op;
            text.remove_prefix(std::strlen(written));
            break;
        }
    skipBlanks(text);
    if (duration) {
        const auto milliseconds = parseDuration(text);
        if (!milliseconds)
            return std::nullopt;
        comparison.amount = milliseconds->count();
        return comparison;
    }
    // Digits alone are accepted, without sign or point. Eighteen digits at most stay below the
    // largest int64_t (about 9.2e18), so the stoll below cannot throw.
    if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        }))
        return std::nullopt;
    comparison.amount = std::stoll(std::string(text));
    return comparison;
}

bool compareHolds(int64_t actual, const TComparison& comparison) {
    switch (comparison.op) {
    case TCompareOp::Less:
        return actual < comparison.amount;
    case TCompareOp::LessOrEqual:
        return actual <= comparison.amount;
    case TCompareOp::Greater:
        return actual > comparison.amount;
    case TCompareOp::GreaterOrEqual:
        return actual >= comparison.amount;
    case TCompareOp::Equal:
        break;
    }
    return actual == comparison.amount;
}

bool statusPatternValid(std::string_view pattern) {
    // Exactly three characters, the first a digit from 1 to 5; the class itself cannot be a
    // wildcard.
    if (pattern.size() != 3 || pattern[0] < '1' || pattern[0] > '5')
        return false;
    // Once an x has been seen, a digit may no longer follow: "40x" and "4xx" pass, "4x0" does not.
    // Both cases of the letter count.
    bool wild = false;
    for (const char c : pattern.substr(1)) {
        const bool x = c == 'x' || c == 'X';
        if (!x && (wild || !std::isdigit(static_cast<unsigned char>(c))))
            return false;
        wild = wild || x;
    }
    return true;
}

bool statusMatches(std::string_view pattern, int status) {
    const std::string code = std::to_string(status);
    // An invalid pattern matches nothing, and neither does a status that is not three digits long,
    // such as 0.
    if (!statusPatternValid(pattern) || code.size() != 3)
        return false;
    // An x stands for any digit at its place: "40x" matches 404 (4 = 4, 0 = 0, x) but not 410,
    // where the second digit differs.
    for (std::size_t i = 0; i < 3; ++i)
        if (pattern[i] != 'x' && pattern[i] != 'X' && pattern[i] != code[i])
            return false;
    return true;
}

std::vector<std::string> headerValues(std::string_view headerBlock, std::string_view name) {
    std::vector<std::string> values;
    while (!headerBlock.empty()) {
        const std::size_t end = headerBlock.find('\n');
        std::string_view line = headerBlock.substr(0, end);
        // `line` stays valid after this, since both are views into the same text. Without a line
        // end, the rest is the last line and the loop ends after it.
        headerBlock = end == std::string_view::npos ? std::string_view() : headerBlock.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        // A line without a colon, such as a status line "HTTP/1.1 200 OK", is no field and is
        // passed over.
        if (colon == std::string_view::npos)
            continue;
        std::string_view field = line.substr(0, colon);
        skipBlanks(field);
        if (!equalsIgnoreCase(field, name))
            continue;
        // Taken from the first colon on, so colons inside the value are kept. A field that occurs
        // on several lines gives several values, in the order of the lines.
        std::string_view value = line.substr(colon + 1);
        skipBlanks(value);
        values.emplace_back(value);
    }
    return values;
}

std::string expectationWords(const TExpectation& expectation) {
    switch (expectation.kind) {
    case TExpectationKind::Status:
        return "status";
    case TExpectationKind::Header:
        return "header " + expectation.subject + " " + operatorWord(expectation.op);
    case TExpectationKind::XPath:
        return std::string("xpath ") + operatorWord(expectation.op);
    case TExpectationKind::Schema:
        return "schema " + expectation.subject;
    case TExpectationKind::Body:
        return std::string("body ") + operatorWord(expectation.op);
    case TExpectationKind::Time:
        return "time";
    case TExpectationKind::Certificate:
        break;
    }
    return "certificate expires-in";
}

const TXmlSchema& TSchemaCache::schema(const std::string& path) {
    // Makes an empty slot when the path is new. The schema lives behind a unique_ptr, so the
    // returned reference stays good while further paths are added, for as long as the cache lives.
    // A schema that could not be read is kept as well and is not tried again.
    auto& slot = Schemas[path];
    if (!slot)
        slot = std::make_unique<TXmlSchema>(path);
    return *slot;
}

TAnswerChecks::TAnswerChecks(const TSuiteAnswer& answer, TXmlNamespaces namespaces, std::string folder,
                             TSchemaCache& schemas)
    : Answer(answer), Namespaces(std::move(namespaces)), Folder(std::move(folder)), Schemas(schemas) {}

TAnswerChecks::~TAnswerChecks() = default;

// A body that is no XML is kept too, so callers must ask ok() before they use the nodes, and later
// checks meet the same problems without a second parse.
const TXmlDocument& TAnswerChecks::document() {
    if (!Document)
        Document = std::make_unique<TXmlDocument>(Answer.body);
    return *Document;
}

// The one place where ERegexProblem from the checkers becomes a broken result; a checker can
// therefore use a regular expression without a handler of its own. Time and certificate share
// checkCompare, which tells them apart by the kind.
TCheckResult TAnswerChecks::check(const TExpectation& expectation) {
    try {
        switch (expectation.kind) {
        case TExpectationKind::Status:
            return checkStatus(expectation);
        case TExpectationKind::Header:
            return checkHeader(expectation);
        case TExpectationKind::XPath:
            return checkXPath(expectation);
        case TExpectationKind::Schema:
            return checkSchema(expectation);
        case TExpectationKind::Body:
            return checkBody(expectation);
        case TExpectationKind::Time:
        case TExpectationKind::Certificate:
            break;
        }
        return checkCompare(expectation);
    } catch (const ERegexProblem& problem) {
        return broken(expectation.at, expectationWords(expectation), problem.what());
    }
}

namespace {

// Looks at the kind alone: a status expectation switches the 2xx default off whatever its value
// is.
bool expectsStatus(const std::vector<TExpectation>& expectations) {
    return std::ranges::any_of(expectations, [](const TExpectation& expectation) {
        return expectation.kind == TExpectationKind::Status;
    });
}

} // namespace

// Not part of check(): the caller must ask for it once per answer, with both lists. A 500 gives a
// failure when no list names a status, and nothing when one does, because that expectation then
// judges it. As no written expectation stands behind the failure, `what` spells out the default
// rule and `at` is given by the caller.
std::optional<TSuiteFailure> TAnswerChecks::unexpectedStatus(const TSourcePosition& at,
                                                             const std::vector<TExpectation>& expect,
                                                             const std::vector<TExpectation>& until) const {
    if (expectsStatus(expect) || expectsStatus(until) || (Answer.status >= 200 && Answer.status < 300))
        return std::nullopt;
    TSuiteFailure failure;
    failure.at = at;
    failure.what = "status (no status expected: any 2xx)";
    failure.expected = "2xx";
    failure.actual = statusActual(Answer);
    return failure;
}

TCheckResult TAnswerChecks::checkStatus(const TExpectation& expectation) const {
    // A value that is no pattern matches no status, so without this test a typing error would be
    // reported as a wrong answer instead of a broken check.
    if (!statusPatternValid(expectation.value))
        return broken(expectation.at, "status",
                      quotedText(expectation.value) + " is no status such as 200 or 2xx");
    if (statusMatches(expectation.value, Answer.status))
        return held();
    return failed(expectation, expectation.value, statusActual(Answer));
}

TCheckResult TAnswerChecks::checkHeader(const TExpectation& expectation) const {
    const std::vector<std::string> values = headerValues(Answer.headerBlock, expectation.subject);
    // The text for a failure is prepared first, because three of the ways out below need it:
    // either the absence of the line, or all its values joined by "; ".
    std::string actual = "no " + expectation.subject + " header line";
    if (!values.empty()) {
        actual.clear();
        for (const std::string& value : values)
            actual += (actual.empty() ? "" : "; ") + quotedText(value);
    }
    switch (expectation.op) {
    case TExpectationOperator::Exists:
        return values.empty() ? failed(expectation, "a " + expectation.subject + " header line", actual)
                              : held();
    case TExpectationOperator::Absent:
        return values.empty() ? held()
                              : failed(expectation, "no " + expectation.subject + " header line", actual);
    default:
        break;
    }
    // A repeated header holds when one of its values fits. Without a header line the list is
    // empty, nothing fits, and the failure says that the line is missing.
    if (anyText(values, expectation.op, expectation.value))
        return held();
    return failed(expectation, relationWords(expectation.op, expectation.value), actual);
}

TCheckResult TAnswerChecks::checkXPath(const TExpectation& expectation) {
    const TXmlDocument& xml = document();
    // An answer that is no XML fails whatever the operator is, so "absent" does not hold merely
    // because there was nothing to search.
    if (!xml.ok()) {
        TCheckResult result =
            failed(expectation, "an XML answer", "no XML: " + problemText(xml.problems().front()));
        result.failure.expression = expectation.subject;
        result.failure.excerpt = excerptAround(0, {});
        return result;
    }
    // Texts of all nodes are asked for only where one of them may decide. Exists, absent and count
    // are settled by truth and count alone, and the samples are enough for their messages.
    const bool allTexts = expectation.op == TExpectationOperator::Equals ||
                          expectation.op == TExpectationOperator::Contains ||
                          expectation.op == TExpectationOperator::Matches;
    const TXPathEvaluation evaluation = evaluateXPath(xml, expectation.subject, Namespaces, allTexts);
    if (!evaluation.ok)
        return broken(expectation.at, expectationWords(expectation),
                      "the expression " + quotedText(expectation.subject) +
                          " does not evaluate: " + evaluation.error);
    const TXPathValue& value = evaluation.value;
    const bool nodes = value.type == TXPathValue::Type::NodeSet;
    bool holds = false;
    std::string expected;
    switch (expectation.op) {
    // Works for expressions that give nodes and for those that give a truth value; `nodes` changes
    // just the wording of what was expected.
    case TExpectationOperator::Exists:
        holds = value.truth;
        expected = nodes ? "at least one node" : "true";
        break;
    case TExpectationOperator::Absent:
        holds = !value.truth;
        expected = nodes ? "no node" : "false";
        break;
    case TExpectationOperator::Count: {
        if (!nodes)
            return broken(expectation.at, expectationWords(expectation),
                          "count needs an expression that gives nodes: " + quotedText(expectation.subject));
        // A bare number means equality: "3" asks for exactly three nodes, while "> 0" is satisfied
        // by one or more.
        const auto comparison = parseComparison(expectation.value, false, TCompareOp::Equal);
        if (!comparison)
            return broken(expectation.at, expectationWords(expectation),
                          quotedText(expectation.value) + " is no count such as 3 or \"> 0\"");
        holds = compareHolds(static_cast<int64_t>(value.count), *comparison);
        expected =
            std::string(compareText(comparison->op)) + " " + std::to_string(comparison->amount) + " nodes";
        break;
    }
    default:
        holds = anyText(value.texts, expectation.op, expectation.value);
        expected = relationWords(expectation.op, expectation.value);
        break;
    }
    if (holds)
        return held();
    std::string actual;
    // Shows what was found, for example "no node", "1 node: 'a'" or "2 nodes: 'a', 'b'". An
    // expression that gives no nodes shows its single value, which may be empty.
    if (nodes)
        actual = value.count == 0
                     ? "no node"
                     : std::to_string(value.count) + (value.count == 1 ? " node: " : " nodes: ") +
                           listOfTexts(value.texts, value.count);
    else
        actual = quotedText(value.texts.empty() ? std::string() : value.texts.front());
    TCheckResult result = failed(expectation, expected, actual);
    // The report gets the full count but a limited number of texts, each cut, so a large answer
    // cannot swell the result.
    result.failure.expression = expectation.subject;
    result.failure.nodesFound = value.count;
    for (std::size_t i = 0; i < value.texts.size() && i < XPathSampleTexts; ++i)
        result.failure.nodes.push_back(cutText(value.texts[i], NodeTextLimit));
    result.failure.excerpt = excerptAround(value.firstLine, value.firstName);
    return result;
}

TCheckResult TAnswerChecks::checkSchema(const TExpectation& expectation) {
    const std::string path = fileIn(Folder, expectation.subject).string();
    const TXmlSchema& schema = Schemas.schema(path);
    // A schema that cannot be used says nothing about the answer, hence broken and not failed.
    if (!schema.ok())
        return broken(expectation.at, expectationWords(expectation),
                      "the schema " + path + " cannot be used: " + problemText(schema.problems().front()));
    const std::vector<TXmlProblem> problems = schema.validate(document());
    if (problems.empty())
        return held();
    std::string actual;
    // Lists the first few problems and counts the rest; the excerpt further down shows the line of
    // the first one.
    for (std::size_t i = 0; i < problems.size() && i < XPathSampleTexts; ++i)
        actual += (i == 0 ? "" : "; ") + problemText(problems[i]);
    if (problems.size() > XPathSampleTexts)
        actual += "; and " + std::to_string(problems.size() - XPathSampleTexts) + " more";
    TCheckResult result = failed(expectation, "valid against " + expectation.subject, actual);
    result.failure.excerpt = excerptAround(problems.front().line, {});
    return result;
}

TCheckResult TAnswerChecks::checkBody(const TExpectation& expectation) const {
    const std::string& body = Answer.body;
    if (expectation.op == TExpectationOperator::EqualsFile) {
        // The comparison is byte for byte, so line ends and a byte order mark count. The file is
        // read at each check, and one that cannot be read makes the check broken.
        const std::filesystem::path path = fileIn(Folder, expectation.value);
        const std::optional<std::string> expected = readWholeFile(path);
        if (!expected)
            return broken(expectation.at, expectationWords(expectation),
                          "cannot read " + path.string() + ": " + std::strerror(errno));
        if (*expected == body)
            return held();
        // The form with both ends stops at the end of the shorter text. When the body is just the
        // beginning of the file, `at` is the body's size, which is still a valid place for substr
        // below.
        const auto [mine, theirs] =
            std::mismatch(body.begin(), body.end(), expected->begin(), expected->end());
        // Counted from zero: body "abcd" against file "abXd" differs at byte 2. The excerpt starts
        // up to 40 bytes earlier, so a difference at byte 100 is shown from byte 60 and one at
        // byte 10 from the start.
        const auto at = static_cast<std::size_t>(mine - body.begin());
        TCheckResult result =
            failed(expectation, "the bytes of " + expectation.value,
                   "differs at byte " + std::to_string(at) + " (" + std::to_string(body.size()) +
                       " bytes, the file " + std::to_string(expected->size()) + ")");
        result.failure.excerpt =
            oneLine(cutText(std::string_view(body).substr(at - std::min<std::size_t>(at, 40)), ExcerptLimit));
        return result;
    }
    // Works on the raw body, so the answer need not be XML.
    const bool holds = expectation.op == TExpectationOperator::Contains
                           ? body.find(expectation.value) != std::string::npos
                           : regexFinds(expectation.value, body);
    if (holds)
        return held();
    TCheckResult result = failed(expectation, relationWords(expectation.op, expectation.value),
                                 std::to_string(body.size()) + " bytes that do not");
    result.failure.excerpt = excerptAround(0, {});
    return result;
}

TCheckResult TAnswerChecks::checkCompare(const TExpectation& expectation) const {
    const bool time = expectation.kind == TExpectationKind::Time;
    // Without an operator, a time is an upper limit and a certificate a lower one: "500ms" means
    // faster than 500 ms, "30d" means more than 30 days left. Both are strict, so exactly 500 ms
    // does not hold.
    const auto comparison =
        parseComparison(expectation.value, true, time ? TCompareOp::Less : TCompareOp::Greater);
    if (!comparison)
        return broken(expectation.at, expectationWords(expectation),
                      quotedText(expectation.value) + " is no duration such as \"< 500ms\" or \"> 30d\"");
    const std::string expected =
        std::string(compareText(comparison->op)) + " " + durationText(comparison->amount);
    int64_t actual = Answer.milliseconds;
    if (!time) {
        // An answer without a certificate fails the expectation; it is not a broken check.
        if (!Answer.certificateSecondsLeft)
            return failed(expectation, expected, "no server certificate (not HTTPS)");
        // Brought to milliseconds, the unit of the parsed amount: 31 days are 2678400 s, thus
        // 2678400000, which is more than the 2592000000 of "30d".
        actual = *Answer.certificateSecondsLeft * MillisecondsPerSecond;
    }
    if (compareHolds(actual, *comparison))
        return held();
    return failed(expectation, expected, durationText(actual));
}

TCheckResult TAnswerChecks::capture(const TCapture& capture) {
    // A value that is not there counts as a failure of the answer, not as a broken capture. It is
    // built by hand since failed() needs an expectation.
    const auto missing = [&capture](std::string what) {
        TCheckResult result;
        result.failure.at = capture.at;
        result.failure.what = "capture " + capture.name;
        result.failure.expected = "a value";
        result.failure.actual = std::move(what);
        return result;
    };
    TCheckResult result;
    // Set in advance: the paths that find no value return another result instead of this one.
    result.held = true;
    switch (capture.source) {
    case TCaptureSource::Status:
        result.value = std::to_string(Answer.status);
        return result;
    case TCaptureSource::Header: {
        const std::vector<std::string> values = headerValues(Answer.headerBlock, capture.expression);
        if (values.empty())
            return missing("no " + capture.expression + " header line");
        // Of a repeated header, the first line is taken.
        result.value = values.front();
        return result;
    }
    case TCaptureSource::Regex: {
        // Captures do not pass through check(), so the exception must be caught here.
        try {
            TRegexSearch search = regexSearch(capture.expression, Answer.body);
            if (!search.found)
                return missing("no match of " + quotedText(capture.expression));
            result.value = std::move(search.value);
        } catch (const ERegexProblem& problem) {
            return broken(capture.at, "capture " + capture.name, problem.what());
        }
        return result;
    }
    case TCaptureSource::XPath:
        break;
    }
    const TXmlDocument& xml = document();
    if (!xml.ok())
        return missing("no XML: " + problemText(xml.problems().front()));
    // Not all texts are needed, because a capture takes the first one.
    const TXPathEvaluation evaluation = evaluateXPath(xml, capture.expression, Namespaces, false);
    if (!evaluation.ok)
        return broken(capture.at, "capture " + capture.name,
                      "the expression " + quotedText(capture.expression) +
                          " does not evaluate: " + evaluation.error);
    // An empty node set is told apart from an empty text: no node is a missing value, whereas a
    // node or string expression with empty text is captured as an empty value.
    if (evaluation.value.type == TXPathValue::Type::NodeSet && evaluation.value.count == 0) {
        TCheckResult none = missing("no node for " + quotedText(capture.expression));
        none.failure.expression = capture.expression;
        none.failure.excerpt = excerptAround(0, {});
        return none;
    }
    result.value = evaluation.value.texts.empty() ? std::string() : evaluation.value.texts.front();
    return result;
}

std::string TAnswerChecks::excerptAround(int line, const std::string& name) const {
    std::string_view body = Answer.body;
    // The line of the node, when it is known; else the start of the answer.
    for (int current = 1; current < line; ++current) {
        const std::size_t end = body.find('\n');
        if (end == std::string_view::npos)
            break;
        body.remove_prefix(end + 1);
    }
    std::size_t from = 0;
    // With a known line the excerpt is held to that line, and within it moves to the node: "@id"
    // is looked for as "id", an element "Item" as "<Item". It begins up to 40 bytes before the
    // match, so a match at byte 100 starts it at 60. A name that is not found leaves the start of
    // the line.
    if (line > 0) {
        body = body.substr(0, body.find('\n'));
        const std::string mark = name.starts_with('@') ? name.substr(1) : "<" + name;
        const std::size_t found = name.empty() ? std::string_view::npos : body.find(mark);
        if (found != std::string_view::npos)
            from = found - std::min<std::size_t>(found, 40);
    }
    // The 40 bytes back may land inside a UTF-8 character; this goes on back to its first byte.
    while (from > 0 && (static_cast<unsigned char>(body[from]) & 0xC0) == 0x80)
        --from;
    std::string excerpt = oneLine(cutText(body.substr(from), ExcerptLimit));
    // Leading blanks, such as the indentation of the line, are dropped, and a body of nothing but
    // blanks gives an empty excerpt. The "..." in front shows that text of the line was left out.
    const std::size_t first = excerpt.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : (from > 0 ? "..." : "") + excerpt.substr(first);
}

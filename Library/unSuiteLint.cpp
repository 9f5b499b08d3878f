#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "Library/unSuite.h"
#include "Library/unSuiteExpect.h"
#include "Library/unSuiteNames.h"
#include "Library/unSuiteRegex.h"
#include "Library/unSuiteXml.h"
#include "Platform/fileio.h"

// The checks of a whole suite, before anything is sent.

namespace {

// Always defined in a run; a suite cannot take them for its own.
const std::set<std::string> BuiltInNames = {"suite",         "row",         "partner",    "sending_url",
                                            "receiving_url", "confirm_url", "message_id", "session"};

// True when the text uses no name, so that its form can be judged now: "200" is checked here,
// while "${code}" is not.
bool literal(std::string_view text) {
    return scanNames(text).uses.empty();
}

// Each name is replaced by x before compiling: `^${id}$` is tried as `^x$`. Empty when the pattern
// compiles.
std::string regexProblem(const std::string& pattern) {
    return TSuiteRegex(withNamesAs(pattern, "x")).error();
}

// Serves one suite. The check methods add to Errors and go on, so one run can report several
// problems, and Defined carries names from earlier steps to later ones.
class TSuiteLint final {
public:
    explicit TSuiteLint(const TSuite& suite) : Suite(suite) {}

    std::vector<TSuiteError> run() {
        // message_id and session are left out here: checkStep adds them after a post-message or a
        // download step.
        Defined = {"suite", "row", "partner", "sending_url", "receiving_url", "confirm_url"};
        checkData();
        checkVars();
        // Must be complete before the first step is checked, since undefinedHint searches it to
        // tell a name used too early from an unknown one.
        collectLaterCaptures();
        for (const auto* section : {&Suite.setup, &Suite.steps, &Suite.teardown})
            for (const TSuiteStep& step : *section)
                checkStep(step);
        // Leaves the member moved from, so run serves one call per object.
        return std::move(Errors);
    }

private:
    void error(const TSourcePosition& at, std::string message) { Errors.push_back({at, std::move(message)}); }

    // On true, checkData and checkVars keep the name out of Defined: a var called session is an
    // error and does not make `${session}` usable before a download.
    bool reserved(const TSourcePosition& at, const std::string& name, const std::string& what) {
        if (!BuiltInNames.contains(name))
            return false;
        error(at, inQuotes(name) + " is a built-in name; a " + what + " takes another");
        return true;
    }

    // Every `${name}` in `text` must be defined at this point of the suite.
    void names(std::string_view text, const TSourcePosition& at) {
        const TNameScan scan = scanNames(text);
        if (!scan.problem.empty())
            error(at, scan.problem);
        // Names found ahead of a malformed `${` are still looked up, so one text can give several
        // errors.
        for (const TNameUse& use : scan.uses)
            if (!Defined.contains(use.name))
                error(at, "${" + use.name + "} is not defined here" + undefinedHint(use.name));
    }

    // The first reason that fits wins. A capture of the same step also counts as later, because
    // checkStep defines captures last.
    [[nodiscard]] std::string undefinedHint(const std::string& name) const {
        if (name == "message_id")
            return ": no post-message step before it";
        if (name == "session")
            return ": no download step before it";
        if (LaterCaptures.contains(name))
            return ": a later step captures it";
        return " (not a var, a data column, a capture of an earlier step or a built-in name)";
    }

    void collectLaterCaptures() {
        for (const auto* section : {&Suite.setup, &Suite.steps, &Suite.teardown})
            for (const TSuiteStep& step : *section)
                for (const TCapture& capture : step.capture)
                    LaterCaptures.insert(capture.name);
    }

    // Builds the union of the columns, then holds each row against it. With rows {partner, size}
    // and {partner}, the second is reported for size unless a var named size supplies it.
    void checkData() {
        if (Suite.data.empty())
            return;
        std::set<std::string> columns;
        for (const TSuiteDataRow& row : Suite.data)
            for (const auto& [column, value] : row.values)
                columns.insert(column);
        // A row without a name is named by its number; any other column is needed in every row.
        bool named = true;
        for (const TSuiteDataRow& row : Suite.data)
            for (const std::string& column : columns)
                if (!row.values.contains(column) && column == "name")
                    named = false;
                else if (!row.values.contains(column) && !hasVar(column))
                    error(row.at, "row " + inQuotes(row.name) + " has no " + inQuotes(column) +
                                      ", which other rows have");
        // A column that some row lacks is still defined, so steps using it do not repeat the
        // error; the name column is defined only when no row lacks it. Columns have no position of
        // their own, so a reserved one is reported at the first row.
        for (const std::string& column : columns)
            if ((named || column != "name") && !reserved(Suite.data.front().at, column, "data column"))
                Defined.insert(column);
    }

    // A var is the default of a column that a row leaves out.
    [[nodiscard]] bool hasVar(const std::string& name) const {
        return std::any_of(Suite.vars.begin(), Suite.vars.end(),
                           [&name](const auto& var) { return var.first == name; });
    }

    void checkVars() {
        // A value is checked before its own name is added, so a var can use data columns and the
        // vars ahead of it, but not itself or a later one.
        for (const auto& [name, value] : Suite.vars) {
            const auto found = Suite.varAt.find(name);
            const TSourcePosition at =
                found == Suite.varAt.end() ? TSourcePosition{Suite.file} : found->second;
            names(value, at);
            if (!reserved(at, name, "var"))
                Defined.insert(name);
        }
    }

    // A parameter without a recorded position is reported at its step.
    [[nodiscard]] TSourcePosition parameterAt(const TSuiteStep& step, const std::string& key) const {
        const auto found = step.parameterAt.find(key);
        return found == step.parameterAt.end() ? step.at : found->second;
    }

    // A length of 0 is accepted for a wait but refused for every and within. A text holding a name
    // is not judged.
    void checkDuration(const std::string& text, const TSourcePosition& at, const std::string& what) {
        if (!literal(text))
            return;
        const auto duration = parseDuration(text);
        if (!duration)
            error(at, inQuotes(text) + " is no duration for " + what + ": a number and ms, s, m, h or d");
        else if (duration->count() <= 0 && what != "wait")
            error(at, what + " must be longer than 0");
    }

    // The order follows what a step can see. Parameters and headers are held against earlier
    // names; the step's own message id or session joins before until, expect and capture; its
    // captures join last. Moving an insertion up would accept a value the step does not have yet.
    void checkStep(const TSuiteStep& step) {
        for (const auto& [key, value] : step.parameters)
            names(value, parameterAt(step, key));
        for (const std::string& header : step.headers)
            names(header, step.headersAt);
        switch (step.kind) {
        case TSuiteStepKind::PostMessage:
            checkPostMessage(step);
            break;
        case TSuiteStepKind::Download:
            break;
        case TSuiteStepKind::Confirm:
            if (!step.parameters.contains("session") && !Defined.contains("session"))
                error(step.at,
                      "confirm has no session to confirm: no download before it (name one with 'session:')");
            break;
        case TSuiteStepKind::Request:
            checkRequest(step);
            break;
        case TSuiteStepKind::Wait:
            // A missing duration is checked as an empty text, and parameterAt then places an error
            // at the step.
            checkDuration(step.parameters.contains("duration") ? step.parameters.at("duration")
                                                               : std::string(),
                          parameterAt(step, "duration"), "wait");
            break;
        }
        // A message's own id and a download's own session serve its checks too.
        if (step.kind == TSuiteStepKind::PostMessage)
            Defined.insert("message_id");
        if (step.kind == TSuiteStepKind::Download)
            Defined.insert("session");
        if (step.until) {
            checkDuration(step.until->every, step.until->at, "every");
            checkDuration(step.until->within, step.until->at, "within");
            for (const TExpectation& expectation : step.until->expectations)
                checkExpectation(expectation);
        }
        for (const TExpectation& expectation : step.expect)
            checkExpectation(expectation);
        for (const TCapture& capture : step.capture)
            checkCapture(capture);
        // What the step captures, for the steps after it.
        for (const TCapture& capture : step.capture)
            Defined.insert(capture.name);
    }

    void checkPostMessage(const TSuiteStep& step) {
        // An auth holding a name is left unjudged, while password is compared as written, so
        // `${x}` is refused there as well.
        if (const auto auth = step.parameters.find("auth"); auth != step.parameters.end() &&
                                                            literal(auth->second) && auth->second != "hash" &&
                                                            auth->second != "basic")
            error(parameterAt(step, "auth"), "auth is hash or basic, not " + inQuotes(auth->second));
        // A suite never holds a password: it can only ask for a wrong one.
        if (const auto password = step.parameters.find("password");
            password != step.parameters.end() && password->second != "wrong")
            error(parameterAt(step, "password"),
                  "password takes only 'wrong' (a refusal test); the profile holds the password");
    }

    void checkRequest(const TSuiteStep& step) {
        // Empty needs its own test because all_of is true for an empty range. GET passes; Get does
        // not.
        if (const auto method = step.parameters.find("method");
            method != step.parameters.end() && literal(method->second) &&
            (method->second.empty() || !std::all_of(method->second.begin(), method->second.end(), [](char c) {
                 return std::isupper(static_cast<unsigned char>(c)) != 0;
             })))
            error(parameterAt(step, "method"),
                  inQuotes(method->second) + " is no method such as GET or POST");
        if (const auto url = step.parameters.find("url"); url != step.parameters.end() && url->second.empty())
            error(parameterAt(step, "url"), "the request's url is empty");
        // Only a literal line is held to the colon, as the value of a name may bring one.
        for (const std::string& header : step.headers)
            if (literal(header) && header.find(':') == std::string::npos)
                error(step.headersAt, inQuotes(header) + " is no header line (Name: value)");
        const auto bodyFile = step.parameters.find("body-file");
        if (bodyFile == step.parameters.end())
            return;
        const TSourcePosition at = parameterAt(step, "body-file");
        // The name must be literal because the file is opened here; its text is then searched for
        // names as well.
        if (!literal(bodyFile->second)) {
            error(at, "body-file names a file of the suite: no ${...} in it");
            return;
        }
        const std::filesystem::path path = fileIn(Suite.folder, bodyFile->second);
        const std::optional<std::string> body = readRegularFile(path, BodyFileLimit);
        if (!body)
            error(at, "cannot read the body file " + path.string() + ": " + std::strerror(errno));
        else
            names(*body, at);
    }

    void checkExpectation(const TExpectation& expectation) {
        names(expectation.subject, expectation.at);
        names(expectation.value, expectation.at);
        const bool regex = expectation.op == TExpectationOperator::Matches;
        if (regex)
            if (const std::string problem = regexProblem(expectation.value); !problem.empty())
                error(expectation.at, "the regular expression " + inQuotes(expectation.value) +
                                          " does not compile: " + problem);
        // The kind decides what the two texts mean: subject is a header name, an XPath expression
        // or a schema file, and value is a status, a count, a limit or a file name.
        switch (expectation.kind) {
        case TExpectationKind::Status:
            if (literal(expectation.value) && !statusPatternValid(expectation.value))
                error(expectation.at, inQuotes(expectation.value) + " is no status such as 200, 2xx or 403");
            break;
        case TExpectationKind::Header:
            if (expectation.subject.empty())
                error(expectation.at, "the header expectation names no header");
            break;
        case TExpectationKind::XPath:
            checkXPath(expectation.subject, expectation.at);
            if (expectation.op == TExpectationOperator::Count && literal(expectation.value) &&
                !parseComparison(expectation.value, false, TCompareOp::Equal))
                error(expectation.at, inQuotes(expectation.value) + " is no count such as 3 or \"> 0\"");
            break;
        case TExpectationKind::Schema:
            checkSchema(expectation);
            break;
        case TExpectationKind::Body:
            if (expectation.op == TExpectationOperator::EqualsFile)
                checkFile(expectation.value, expectation.at, "body file");
            break;
        case TExpectationKind::Time:
        case TExpectationKind::Certificate:
            if (literal(expectation.value) && !parseComparison(expectation.value, true, TCompareOp::Less))
                error(expectation.at,
                      inQuotes(expectation.value) + " is no duration such as \"< 500ms\" or \"> 30d\"");
            break;
        }
    }

    // An empty expression returns early, so it gives one error and not a compile error as well.
    // The suite's namespaces are passed to resolve prefixes.
    void checkXPath(const std::string& expression, const TSourcePosition& at) {
        if (expression.empty()) {
            error(at, "the XPath expression is empty");
            return;
        }
        // The names' values are not known yet: a stand-in that fits a literal and a step alike.
        if (const std::string problem = xpathProblem(withNamesAs(expression, "x"), Suite.namespaces);
            !problem.empty())
            error(at, "the XPath expression " + inQuotes(expression) + " does not compile: " + problem);
    }

    // True only for a literal name with a regular file behind it; checkSchema relies on this
    // before it loads the schema.
    bool checkFile(const std::string& name, const TSourcePosition& at, const std::string& what) {
        if (!literal(name)) {
            error(at, "a " + what + " is named as written: no ${...} in it");
            return false;
        }
        const std::filesystem::path path = fileIn(Suite.folder, name);
        // With an error code the query does not throw: a path that cannot be examined is reported
        // as not there.
        std::error_code failure;
        if (!std::filesystem::is_regular_file(path, failure)) {
            error(at, "the " + what + " " + path.string() + " is not there");
            return false;
        }
        return true;
    }

    void checkSchema(const TExpectation& expectation) {
        if (!checkFile(expectation.subject, expectation.at, "schema file"))
            return;
        const std::string path = fileIn(Suite.folder, expectation.subject).string();
        const TXmlSchema& schema = Schemas.schema(path);
        if (!schema.ok())
            error(expectation.at,
                  "the schema " + path + " cannot be used: " + problemText(schema.problems().front()));
    }

    // A reserved name is reported, yet the expression is still checked, so both problems can show
    // in one run.
    void checkCapture(const TCapture& capture) {
        (void)reserved(capture.at, capture.name, "capture");
        names(capture.expression, capture.at);
        if (capture.source == TCaptureSource::XPath)
            checkXPath(capture.expression, capture.at);
        else if (capture.source == TCaptureSource::Regex)
            if (const std::string problem = regexProblem(capture.expression); !problem.empty())
                error(capture.at, "the regular expression " + inQuotes(capture.expression) +
                                      " does not compile: " + problem);
        if (capture.source == TCaptureSource::Header && capture.expression.empty())
            error(capture.at, "the capture names no header");
    }

    // Held by reference: the suite must outlive this object.
    const TSuite& Suite;
    std::vector<TSuiteError> Errors;
    std::set<std::string> Defined;
    // The names of all captures in the suite. It serves hints and does not make a name count as
    // defined.
    std::set<std::string> LaterCaptures;
    TSchemaCache Schemas;
};

} // namespace

std::vector<TSuiteError> lintSuite(const TSuite& suite) {
    return TSuiteLint(suite).run();
}

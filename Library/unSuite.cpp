/*
 * Turns a suite file into a TSuite, or into a list of errors with their positions. parseSuite
 * reads the bytes and parseSuiteText loads the YAML, lets TSuiteReader walk the nodes, and passes
 * the result to lintSuite if the walk found no error. The reader reports a problem and carries on
 * where it can, so one run shows many mistakes; its `errors` list is what decides whether the
 * suite is handed out. Data rows come from the YAML itself or from a CSV file through
 * readDataFile, which useDataFile also calls to replace the rows of a suite already read.
 */
#include "Library/unSuite.h"
#include "Library/unSuiteNames.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "Platform/fileio.h"

namespace {

// One ceiling for suite files and CSV data files alike: 16 * 1024 * 1024 = 16777216 bytes.
constexpr std::size_t SuiteFileLimit = std::size_t{16} * 1024 * 1024;

// The order must match the values of TSuiteStepKind: readStep casts an index of this table to the
// enum, and stepKindName uses the enum as an index.
const char* const StepKinds[] = {"post-message", "download", "confirm", "request", "wait"};
// Searched by name only, so the order is free. A name added here also needs its own branch in
// readExpectationOf, whose last branch takes whatever is left as a certificate.
const char* const ExpectationKinds[] = {"status", "header", "xpath", "schema", "body", "time", "certificate"};

// Accepts "msisdn-1" and "_x", refuses "1st" and the empty text. The casts are needed because the
// character functions are undefined for negative values, which bytes above 127 can be.
bool isNameText(std::string_view text) {
    if (text.empty() || !(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_'))
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
}

// Declared ahead because TSuiteReader::readData calls it, while its body needs the CSV reader
// further down.
std::vector<TSuiteError> readDataFile(TSuite& suite, const std::string& path, const TSourcePosition& at);

// The `name` column, or the row's number from 1.
std::string rowName(const std::map<std::string, std::string>& values, std::size_t index) {
    const auto name = values.find("name");
    // An empty cell counts as no name.
    if (name != values.end() && !name->second.empty())
        return name->second;
    // `index` is the number of rows kept so far, so a row left out uses up no number: after two
    // kept rows, an unnamed one is "row 3" whatever its line.
    return "row " + std::to_string(index + 1);
}

// Reads one suite file's YAML into the model, collecting every error with its position.
class TSuiteReader final {
public:
    explicit TSuiteReader(std::string file) : File(std::move(file)) {}

    // parseSuiteText moves this list out after read(); one entry is enough to withhold the suite.
    std::vector<TSuiteError> errors;

    // Returns whatever could be read, even after errors, so the result means something only while
    // `errors` is empty.
    TSuite read(const YAML::Node& root, const std::string& folder) {
        TSuite suite;
        suite.file = File;
        // Must be set before readData runs, as a relative CSV path is resolved against it.
        suite.folder = folder;
        // Put in first, so that the suite's own namespaces can bind these prefixes to another URI.
        suite.namespaces = {{"m2m", M2mNamespace}, {"sms", SmsNamespace}};
        if (!root.IsMap()) {
            error(root, "a suite file holds a map with suite, steps and the other keys");
            return suite;
        }
        checkKeys(root,
                  {"suite", "profile", "tags", "vars", "namespaces", "data", "setup", "steps", "teardown"},
                  "at the top of a suite");
        // Looking up a key on a const node adds nothing to the map; a missing key gives a node
        // that tests false. The same pattern serves the optional keys below.
        if (const YAML::Node name = root["suite"]; name)
            suite.name = text(name, "suite").value_or("");
        else
            error(root, "the suite has no name: add 'suite: NAME'");
        if (const YAML::Node profile = root["profile"]; profile)
            suite.profile = text(profile, "profile").value_or("");
        if (const YAML::Node tags = root["tags"]; tags)
            suite.tags = texts(tags, "tags");
        if (const YAML::Node vars = root["vars"]; vars)
            readVars(vars, suite);
        if (const YAML::Node namespaces = root["namespaces"]; namespaces)
            readNamespaces(namespaces, suite);
        if (const YAML::Node data = root["data"]; data)
            readData(data, suite);
        if (const YAML::Node setup = root["setup"]; setup)
            suite.setup = readSteps(setup, "setup");
        if (const YAML::Node steps = root["steps"]; steps)
            suite.steps = readSteps(steps, "steps");
        else
            error(root, "the suite has no steps: add 'steps:' with a list of steps");
        if (const YAML::Node teardown = root["teardown"]; teardown)
            suite.teardown = readSteps(teardown, "teardown");
        return suite;
    }

    // For problems whose place is known without a node, such as a YAML exception.
    void error(const TSourcePosition& at, std::string message) { errors.push_back({at, std::move(message)}); }
    void error(const YAML::Node& node, std::string message) { error(at(node), std::move(message)); }

    [[nodiscard]] TSourcePosition at(const YAML::Node& node) const {
        const YAML::Mark mark = node.Mark();
        if (mark.is_null() || mark.line < 0)
            return {File, 0, 0};
        return {File, mark.line + 1, mark.column + 1};
    }

private:
    // Unknown keys and keys written twice; every key must be a text.
    void checkKeys(const YAML::Node& map, std::initializer_list<std::string_view> allowed,
                   const std::string& where) {
        // A repeated key is seen only by walking the entries, since a lookup by name gives back a
        // single value.
        std::set<std::string> seen;
        for (const auto& entry : map) {
            if (!entry.first.IsScalar()) {
                error(entry.first, "a key must be a text " + where);
                continue;
            }
            const std::string key = entry.first.Scalar();
            // The insertion comes first, so an unknown key written twice is reported once as
            // unknown and once as repeated.
            if (!seen.insert(key).second)
                error(entry.first, "key " + inQuotes(key) + " written twice " + where);
            else if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
                error(entry.first, "unknown key " + inQuotes(key) + " " + where + allowedText(allowed));
        }
    }

    // Builds the ending of a message, such as " (known: every, within, expect)".
    static std::string allowedText(std::initializer_list<std::string_view> allowed) {
        std::string list;
        for (const std::string_view key : allowed)
            list += (list.empty() ? "" : ", ") + std::string(key);
        return " (known: " + list + ")";
    }

    // Gives the scalar as it was written: 5, true and 1.0 stay text and are not converted. A key
    // with nothing after it holds a null, not a scalar, and is therefore an error here.
    std::optional<std::string> text(const YAML::Node& node, const std::string& what) {
        if (node.IsScalar())
            return node.Scalar();
        error(node, inQuotes(what) + " must be a text");
        return std::nullopt;
    }

    // Only the lower-case spellings pass; "yes" and "True" are refused. The empty optional lets a
    // caller tell a bad value from a plain false.
    std::optional<bool> flag(const YAML::Node& node, const std::string& what) {
        if (node.IsScalar() && (node.Scalar() == "true" || node.Scalar() == "false"))
            return node.Scalar() == "true";
        error(node, inQuotes(what) + " must be true or false");
        return std::nullopt;
    }

    std::vector<std::string> texts(const YAML::Node& node, const std::string& what) {
        std::vector<std::string> out;
        // A single text stands for a list of one: `tags: smoke` gives {"smoke"}.
        if (node.IsScalar())
            return {node.Scalar()};
        if (!node.IsSequence()) {
            error(node, inQuotes(what) + " must be a text or a list of texts");
            return out;
        }
        // A bad item is reported by text() and left out, and the items after it are still read.
        for (const YAML::Node& item : node)
            if (const auto value = text(item, what))
                out.push_back(*value);
        return out;
    }

    // Reports the problem itself, so callers only have to return on false.
    bool isMap(const YAML::Node& node, const std::string& what) {
        if (node.IsMap())
            return true;
        error(node, inQuotes(what) + " must be a map");
        return false;
    }

    // A name that `${...}` can use.
    bool nameOk(const YAML::Node& key, const std::string& name, const std::string& what) {
        if (isNameText(name))
            return true;
        error(key, inQuotes(name) + " cannot be a " + what +
                       " name: a name starts with a letter or '_' and holds letters, digits, '_', '-', '.'");
        return false;
    }

    void readVars(const YAML::Node& vars, TSuite& suite) {
        if (!isMap(vars, "vars"))
            return;
        checkDuplicates(vars, "in vars");
        for (const auto& entry : vars) {
            // A key that is itself a map or a list has an empty Scalar(), which nameOk then
            // refuses; this is why no separate type check is needed here.
            const std::string name = entry.first.Scalar();
            if (!nameOk(entry.first, name, "var"))
                continue;
            if (const auto value = text(entry.second, name)) {
                // The vars are kept in the order of the file, while varAt finds the place of a var
                // by its name.
                suite.vars.emplace_back(name, *value);
                suite.varAt[name] = at(entry.first);
            }
        }
    }

    // For maps whose keys the suite chooses freely, where checkKeys has no list to compare with.
    // Keys that are no scalars are passed over, as the callers' name checks report them.
    void checkDuplicates(const YAML::Node& map, const std::string& where) {
        std::set<std::string> seen;
        for (const auto& entry : map)
            if (entry.first.IsScalar() && !seen.insert(entry.first.Scalar()).second)
                error(entry.first, "key " + inQuotes(entry.first.Scalar()) + " written twice " + where);
    }

    void readNamespaces(const YAML::Node& namespaces, TSuite& suite) {
        if (!isMap(namespaces, "namespaces"))
            return;
        checkDuplicates(namespaces, "in namespaces");
        for (const auto& entry : namespaces) {
            const std::string prefix = entry.first.Scalar();
            // isNameText allows a '.', which a prefix must not hold, hence the second test.
            if (!isNameText(prefix) || prefix.find('.') != std::string::npos) {
                error(entry.first, inQuotes(prefix) + " is no namespace prefix");
                continue;
            }
            const auto uri = text(entry.second, prefix);
            // `uri` without a value was already reported by text(), so only a text that is present
            // but empty gets this message.
            if (uri && uri->empty())
                error(entry.second, "the namespace " + inQuotes(prefix) + " needs a URI");
            else if (uri)
                suite.namespaces[prefix] = *uri;
        }
    }

    // Takes two forms: a map naming a CSV file, or a list of rows written in place. Anything else,
    // an empty `data:` included, is an error.
    void readData(const YAML::Node& data, TSuite& suite) {
        suite.dataAt = at(data);
        if (data.IsMap()) {
            checkKeys(data, {"file"}, "in data");
            if (const YAML::Node file = data["file"]; file) {
                if (const auto path = text(file, "file")) {
                    std::vector<TSuiteError> found = readDataFile(suite, *path, at(file));
                    // The CSV errors carry positions in their own file and join the suite's
                    // errors, so they too withhold the suite.
                    errors.insert(errors.end(), found.begin(), found.end());
                }
            } else {
                error(data, "data needs 'file:' a CSV file, or a list of rows");
            }
            return;
        }
        if (!data.IsSequence()) {
            error(data, "data must be a list of rows or 'file:' a CSV file");
            return;
        }
        for (const YAML::Node& row : data)
            readRow(row, suite);
    }

    // A bad cell is reported and left out, but the row is still added, so the rows after it are
    // checked under their right numbers.
    void readRow(const YAML::Node& row, TSuite& suite) {
        if (!isMap(row, "a data row"))
            return;
        checkDuplicates(row, "in a data row");
        TSuiteDataRow out;
        out.at = at(row);
        for (const auto& entry : row) {
            const std::string column = entry.first.Scalar();
            if (!nameOk(entry.first, column, "column"))
                continue;
            if (const auto value = text(entry.second, column))
                out.values[column] = *value;
        }
        // Called before the row is added, so the current size is the index of this row: 0 gives
        // "row 1".
        out.name = rowName(out.values, suite.data.size());
        suite.data.push_back(std::move(out));
    }

    std::vector<TSuiteStep> readSteps(const YAML::Node& list, const std::string& section) {
        std::vector<TSuiteStep> steps;
        // A section key with nothing under it counts as an empty list, not as a mistake.
        if (list.IsNull())
            return steps;
        if (!list.IsSequence()) {
            error(list, inQuotes(section) + " must be a list of steps");
            return steps;
        }
        // A step that cannot be read is dropped, and readStep has then added an error, so a
        // shortened list does not leave parseSuiteText.
        for (const YAML::Node& node : list)
            if (auto step = readStep(node))
                steps.push_back(std::move(*step));
        return steps;
    }

    // First finds the step's kind and reads its parameters, then the keys that kinds have in
    // common. An empty result means the kind is missing or ambiguous; smaller mistakes are
    // reported and the step is kept.
    std::optional<TSuiteStep> readStep(const YAML::Node& node) {
        if (!node.IsMap()) {
            error(node, "a step is a map with one of post-message, download, confirm, request, wait");
            return std::nullopt;
        }
        checkKeys(
            node,
            {"name", "post-message", "download", "confirm", "request", "wait", "expect", "capture", "until"},
            "in a step");
        TSuiteStep step;
        step.at = at(node);
        int kinds = 0;
        // A bare `download:` holds a null node, which still tests true, so it counts as the kind
        // of the step.
        for (std::size_t i = 0; i < std::size(StepKinds); ++i)
            if (const YAML::Node parameters = node[StepKinds[i]]; parameters) {
                ++kinds;
                // Must be set before readParameters, which chooses its branch by it.
                step.kind = static_cast<TSuiteStepKind>(i);
                readParameters(parameters, step);
            }
        // With two kinds the later one in the table would have overwritten the first, so the step
        // is thrown away and not guessed at.
        if (kinds != 1) {
            error(node, kinds == 0 ? "a step needs one of post-message, download, confirm, request, wait"
                                   : "a step has one kind: post-message, download, confirm, request or wait");
            return std::nullopt;
        }
        // The default name, set before the `name` key is read so that a bad value there falls back
        // to it.
        step.name = stepKindName(step.kind);
        if (const YAML::Node name = node["name"]; name)
            step.name = text(name, "name").value_or(step.name);
        if (const YAML::Node expect = node["expect"]; expect)
            step.expect = readExpectations(expect, "expect");
        if (const YAML::Node capture = node["capture"]; capture)
            step.capture = readCaptures(capture);
        if (const YAML::Node until = node["until"]; until)
            step.until = readUntil(until);
        // Checked once the keys are read, because it compares their results with the kind.
        if (step.kind == TSuiteStepKind::Wait &&
            (!step.expect.empty() || !step.capture.empty() || step.until))
            error(node, "a wait step sends nothing: it takes no expect, capture or until");
        return step;
    }

    // Records the value and its place under the same key, so a later message about the value can
    // point to it.
    void parameter(const YAML::Node& value, const std::string& key, TSuiteStep& step) {
        if (const auto written = text(value, key)) {
            step.parameters[key] = *written;
            step.parameterAt[key] = at(value);
        }
    }

    // The parameters of a kind that takes a map, or nothing at all.
    bool parameterMap(const YAML::Node& node, const std::string& kind,
                      std::initializer_list<std::string_view> keys) {
        // Nothing after the key is allowed: there is nothing to read and nothing to report.
        if (node.IsNull())
            return false;
        if (!node.IsMap()) {
            error(node, inQuotes(kind) + " takes a map" + (keys.size() == 0 ? " with nothing in it" : "") +
                            " or nothing");
            return false;
        }
        // Unknown keys are reported, but the answer stays true and the caller reads the entries;
        // the error alone keeps the step from being used.
        checkKeys(node, keys, "in " + kind);
        return true;
    }

    void readParameters(const YAML::Node& node, TSuiteStep& step) {
        // The name from the table becomes part of the messages, so they show the key as the suite
        // writes it.
        const std::string kind = stepKindName(step.kind);
        switch (step.kind) {
        case TSuiteStepKind::PostMessage:
            if (parameterMap(node, kind, {"msisdn", "suffix", "partner", "auth", "password"}))
                for (const auto& entry : node)
                    parameter(entry.second, entry.first.Scalar(), step);
            break;
        // With an empty list of keys the check is all there is to do: whatever key stands in the
        // map is reported, and there is no parameter to store.
        case TSuiteStepKind::Download:
            (void)parameterMap(node, kind, {});
            break;
        case TSuiteStepKind::Confirm:
            if (parameterMap(node, kind, {"session"}))
                for (const auto& entry : node)
                    parameter(entry.second, entry.first.Scalar(), step);
            break;
        case TSuiteStepKind::Request:
            readRequest(node, step);
            break;
        case TSuiteStepKind::Wait:
            // The bare value is stored under "duration", a key the suite does not write itself.
            // Its format is not checked here.
            if (node.IsScalar())
                parameter(node, "duration", step);
            else
                error(node, "'wait' takes a duration such as 5s");
            break;
        }
    }

    // Headers go into their own list, and the other known keys become parameters like those of the
    // other kinds.
    void readRequest(const YAML::Node& node, TSuiteStep& step) {
        if (!node.IsMap()) {
            error(node, "'request' takes a map with url and, as needed, method, headers, body or body-file");
            return;
        }
        checkKeys(node, {"method", "url", "headers", "body", "body-file"}, "in request");
        // An unknown key matches neither branch and is passed over, since checkKeys has reported
        // it.
        for (const auto& entry : node) {
            const std::string key = entry.first.Scalar();
            if (key == "headers") {
                step.headersAt = at(entry.second);
                step.headers = texts(entry.second, "headers");
            } else if (key == "method" || key == "url" || key == "body" || key == "body-file") {
                parameter(entry.second, key, step);
            }
        }
        // Asks only whether the key is there; an empty `url` text passes this test.
        if (!node["url"])
            error(node, "a request needs 'url'");
        // Points to the second of the two keys, where one of them can be taken out.
        if (node["body"] && node["body-file"])
            error(node["body-file"], "a request takes body or body-file, not both");
    }

    std::vector<TExpectation> readExpectations(const YAML::Node& list, const std::string& what) {
        std::vector<TExpectation> out;
        // Unlike a list of steps, a list of expectations may not be left empty after its key: null
        // is an error here.
        if (!list.IsSequence()) {
            error(list, inQuotes(what) + " must be a list of expectations");
            return out;
        }
        for (const YAML::Node& node : list)
            if (auto expectation = readExpectation(node, {}))
                out.push_back(std::move(*expectation));
        return out;
    }

    // Finds the one key that names the kind and leaves the rest to readExpectationOf. `skipped`
    // names keys that belong to a surrounding map, which readUntil needs for an expectation
    // written directly in `until`.
    std::optional<TExpectation> readExpectation(const YAML::Node& node,
                                                const std::set<std::string>& skipped) {
        if (!node.IsMap()) {
            error(
                node,
                "an expectation is a map with one of status, header, xpath, schema, body, time, certificate");
            return std::nullopt;
        }
        TExpectation expectation;
        expectation.at = at(node);
        std::string kind;
        for (const auto& entry : node) {
            const std::string key = entry.first.Scalar();
            // Keys such as equals are no kinds and are passed over: in {xpath: ..., equals: ...}
            // only xpath sets `kind`.
            if (std::find(std::begin(ExpectationKinds), std::end(ExpectationKinds), key) ==
                std::end(ExpectationKinds))
                continue;
            // Also catches the same kind written twice, since `kind` is then already filled.
            if (!kind.empty()) {
                error(entry.first,
                      "an expectation checks one thing: " + inQuotes(kind) + " and " + inQuotes(key));
                return std::nullopt;
            }
            kind = key;
        }
        if (kind.empty()) {
            error(node, "an expectation needs one of status, header, xpath, schema, body, time, certificate");
            return std::nullopt;
        }
        if (!readExpectationOf(kind, node, skipped, expectation))
            return std::nullopt;
        return expectation;
    }

    // Checks the keys of an expectation of `kind` (less those in `skipped`) and reads them.
    bool readExpectationOf(const std::string& kind, const YAML::Node& node,
                           const std::set<std::string>& skipped, TExpectation& expectation) {
        // Success is judged by whether the list of errors grew, so the helpers called below need
        // not return a result of their own.
        const std::size_t before = errors.size();
        // Does the work of checkKeys but passes over `skipped`; otherwise `every` and `within`
        // would be unknown keys in an inline expectation.
        const auto keys = [&](std::initializer_list<std::string_view> allowed) {
            std::set<std::string> seen;
            for (const auto& entry : node) {
                const std::string key = entry.first.Scalar();
                if (skipped.contains(key))
                    continue;
                if (!seen.insert(key).second)
                    error(entry.first, "key " + inQuotes(key) + " written twice in an expectation");
                else if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
                    error(entry.first, "unknown key " + inQuotes(key) + " in a " + kind + " expectation" +
                                           allowedText(allowed));
            }
        };
        // Present for certain, because `kind` was found among the keys of this very node.
        const YAML::Node subject = node[kind];
        if (kind == "status") {
            keys({"status"});
            expectation.kind = TExpectationKind::Status;
            expectation.op = TExpectationOperator::Equals;
            // The status stays a text here, as written in the suite; turning it into a number or
            // checking it is not done at this point.
            expectation.value = text(subject, "status").value_or("");
        } else if (kind == "header" || kind == "xpath") {
            const bool xpath = kind == "xpath";
            if (xpath)
                keys({"xpath", "equals", "contains", "matches", "count", "exists", "absent"});
            else
                keys({"header", "equals", "contains", "matches", "exists", "absent"});
            expectation.kind = xpath ? TExpectationKind::XPath : TExpectationKind::Header;
            expectation.subject = text(subject, kind).value_or("");
            // Passes on whether this is an xpath, because `count` is an operator there and not for
            // a header.
            readOperator(node, expectation, xpath);
        } else if (kind == "schema") {
            keys({"schema"});
            expectation.kind = TExpectationKind::Schema;
            expectation.op = TExpectationOperator::Valid;
            // What is named after `schema` is the subject; the expectation has no value to compare
            // with.
            expectation.subject = text(subject, "schema").value_or("");
        } else if (kind == "body") {
            keys({"body"});
            expectation.kind = TExpectationKind::Body;
            readBody(subject, expectation);
        } else if (kind == "time") {
            keys({"time"});
            expectation.kind = TExpectationKind::Time;
            expectation.op = TExpectationOperator::Compare;
            // The whole comparison is kept as one text and is not taken apart here.
            expectation.value = text(subject, "time").value_or("");
        } else {
            // Only certificate is left by now. Its limit sits one level deeper, as in
            // `certificate: {expires-in: "> 30d"}`.
            keys({"certificate"});
            expectation.kind = TExpectationKind::Certificate;
            expectation.op = TExpectationOperator::Compare;
            if (isMap(subject, "certificate")) {
                checkKeys(subject, {"expires-in"}, "in certificate");
                if (const YAML::Node expires = subject["expires-in"]; expires) {
                    expectation.subject = "expires-in";
                    expectation.value = text(expires, "expires-in").value_or("");
                } else {
                    error(subject, "'certificate' needs 'expires-in' such as \"> 30d\"");
                }
            }
        }
        return errors.size() == before;
    }

    void readOperator(const YAML::Node& node, TExpectation& expectation, bool xpath) {
        // The default when no operator is written: `xpath: //a` alone asks that something is
        // there.
        expectation.op = TExpectationOperator::Exists;
        int operators = 0;
        for (const auto& entry : node) {
            const std::string key = entry.first.Scalar();
            TExpectationOperator op{};
            if (key == "equals")
                op = TExpectationOperator::Equals;
            else if (key == "contains")
                op = TExpectationOperator::Contains;
            else if (key == "matches")
                op = TExpectationOperator::Matches;
            else if (key == "count" && xpath)
                op = TExpectationOperator::Count;
            else if (key == "exists" || key == "absent") {
                // Without a proper true or false the operator is not counted, so the bad flag is
                // the only error about it.
                const auto on = flag(entry.second, key);
                if (!on)
                    continue;
                // Equal sides mean Exists: `exists: true` and `absent: false` both give Exists,
                // `exists: false` and `absent: true` both give Absent.
                op = (*on == (key == "exists")) ? TExpectationOperator::Exists : TExpectationOperator::Absent;
                ++operators;
                expectation.op = op;
                continue;
            } else
                continue;
            ++operators;
            expectation.op = op;
            expectation.value = text(entry.second, key).value_or("");
        }
        // Counts the operators as written, so equals together with contains is refused; with
        // several, `expectation` holds the last one until readExpectation drops it.
        if (operators > 1)
            error(node, "an expectation takes one of equals, contains, matches" +
                            std::string(xpath ? ", count" : "") + ", exists, absent");
    }

    void readBody(const YAML::Node& body, TExpectation& expectation) {
        if (!body.IsMap()) {
            error(body, "'body' takes a map with one of contains, matches, equals-file");
            return;
        }
        checkKeys(body, {"contains", "matches", "equals-file"}, "in body");
        // Needed before begin() is read below: an empty map has no first entry.
        if (body.size() != 1) {
            error(body, "'body' takes one of contains, matches, equals-file");
            return;
        }
        const auto entry = *body.begin();
        const std::string key = entry.first.Scalar();
        // An unknown key also ends in the last case, but checkKeys has reported it by then and the
        // expectation is discarded.
        expectation.op = key == "contains"  ? TExpectationOperator::Contains
                         : key == "matches" ? TExpectationOperator::Matches
                                            : TExpectationOperator::EqualsFile;
        expectation.value = text(entry.second, key).value_or("");
    }

    // Each entry maps a name to a map with exactly one source, as in `id: {xpath: //a}`. An entry
    // that breaks this is reported and left out, and the others are still read.
    std::vector<TCapture> readCaptures(const YAML::Node& map) {
        std::vector<TCapture> out;
        if (!isMap(map, "capture"))
            return out;
        checkDuplicates(map, "in capture");
        for (const auto& entry : map) {
            const std::string name = entry.first.Scalar();
            if (!nameOk(entry.first, name, "capture"))
                continue;
            const YAML::Node source = entry.second;
            if (!source.IsMap() || source.size() != 1) {
                error(source, "a capture takes one of xpath, header, regex, status");
                continue;
            }
            checkKeys(source, {"xpath", "header", "regex", "status"}, "in a capture");
            const auto item = *source.begin();
            const std::string key = item.first.Scalar();
            TCapture capture;
            capture.name = name;
            // Points to the name and not to the source.
            capture.at = at(entry.first);
            if (key == "status") {
                capture.source = TCaptureSource::Status;
                // A status needs no expression, so its value is only a switch; writing false would
                // ask for a capture of nothing and is refused.
                if (const auto on = flag(item.second, "status"); on && !*on)
                    error(item.second, "'status: false' captures nothing");
            } else if (key == "xpath" || key == "header" || key == "regex") {
                capture.source = key == "xpath"    ? TCaptureSource::XPath
                                 : key == "header" ? TCaptureSource::Header
                                                   : TCaptureSource::Regex;
                capture.expression = text(item.second, key).value_or("");
            } else {
                // The key is none of the four and was reported above, so there is no source to
                // record.
                continue;
            }
            out.push_back(std::move(capture));
        }
        return out;
    }

    // Reads two forms: a list under `expect`, or one expectation written beside `every` and
    // `within`, such as {every: 2s, status: 200}.
    std::optional<TUntil> readUntil(const YAML::Node& node) {
        if (!node.IsMap()) {
            error(node, "'until' takes a map with every, within and expect (or one expectation)");
            return std::nullopt;
        }
        TUntil until;
        until.at = at(node);
        // A missing or bad value leaves the default that TUntil brings along; the same holds for
        // `within`.
        if (const YAML::Node every = node["every"]; every)
            until.every = text(every, "every").value_or(until.every);
        if (const YAML::Node within = node["within"]; within)
            until.within = text(within, "within").value_or(until.within);
        // Counts the keys that can only belong to an inline expectation, which tells that form
        // from an `until` with nothing to wait for.
        std::size_t inlineKeys = 0;
        for (const auto& entry : node) {
            const std::string key = entry.first.Scalar();
            if (key != "every" && key != "within" && key != "expect")
                ++inlineKeys;
        }
        if (const YAML::Node expect = node["expect"]; expect) {
            // With `expect` present, leftover inline keys are unknown keys: the two forms cannot
            // be mixed.
            checkKeys(node, {"every", "within", "expect"}, "in until");
            until.expectations = readExpectations(expect, "expect");
        } else if (inlineKeys > 0) {
            // The names of the timing keys are passed along so that they are not reported as part
            // of the expectation.
            if (auto expectation = readExpectation(node, {"every", "within"}))
                until.expectations.push_back(std::move(*expectation));
        } else {
            error(node, "'until' needs what to wait for: 'expect:' or one expectation such as 'xpath:'");
        }
        return until;
    }

    // The name that goes into each position this reader makes.
    std::string File;
};

// One record of a CSV text: fields in double quotes may hold commas, quotes (doubled) and line ends.
struct TCsvReader {
    // Only a view: the bytes must outlive the reader, as `bytes` does in readDataFile.
    std::string_view text;
    std::size_t at = 0;
    // The line the next record starts on. Line ends inside quotes count too, so it stays right
    // after a field of several lines.
    int line = 1;

    [[nodiscard]] bool done() const { return at >= text.size(); }

    // Reads up to the next line end outside quotes, or to the end of the text. Callers ask done()
    // first, since at the end of the text this still returns one empty field. On failure the
    // result is empty and `problem` says why.
    std::optional<std::vector<std::string>> record(std::string& problem) {
        // Starts with one field, so a blank line comes back as a single empty field, which is how
        // readDataFile knows it.
        std::vector<std::string> fields(1);
        bool quoted = false;
        // Tells a field that was quoted and empty from one not begun: after "" the field is still
        // empty, and without this flag a further quote would open it again.
        bool wasQuoted = false;
        while (at < text.size()) {
            const char c = text[at++];
            if (quoted) {
                // Two quotes inside a quoted field stand for one, so "a""b" is read as a"b. The
                // test for the end of the text comes before the look ahead.
                if (c == '"' && at < text.size() && text[at] == '"') {
                    fields.back() += '"';
                    ++at;
                } else if (c == '"') {
                    quoted = false;
                } else {
                    if (c == '\n')
                        ++line;
                    fields.back() += c;
                }
            } else if (c == '"' && fields.back().empty() && !wasQuoted) {
                quoted = wasQuoted = true;
            } else if (c == ',') {
                fields.emplace_back();
                wasQuoted = false;
            } else if (c == '\r' && at < text.size() && text[at] == '\n') {
                // Only a '\r' right before '\n' is dropped, so CR LF and LF files read alike and a
                // lone '\r' stays in the field.
                continue;
            } else if (c == '\n') {
                ++line;
                return fields;
            } else {
                fields.back() += c;
            }
        }
        // The text ended inside quotes. A last record that merely lacks its line end is fine and
        // returned below.
        if (quoted) {
            problem = "a quoted field is not closed";
            return std::nullopt;
        }
        return fields;
    }
};

std::string folderOf(const std::string& file) {
    const std::filesystem::path parent = std::filesystem::path(file).parent_path();
    // A bare file name has no parent, so "suite.yaml" gives "." and "a/suite.yaml" gives "a".
    return parent.empty() ? std::string(".") : parent.string();
}

// The CSV rows of `path` (relative to the suite's folder) into `suite`; errors point at `at`
// or at the line of the file.
std::vector<TSuiteError> readDataFile(TSuite& suite, const std::string& path, const TSourcePosition& at) {
    const std::filesystem::path file = std::filesystem::path(path).is_absolute()
                                           ? std::filesystem::path(path)
                                           : std::filesystem::path(suite.folder) / path;
    // If the file cannot be read or its header is missing, the function returns before it touches
    // `suite`.
    const std::optional<std::string> bytes = readRegularFile(file, SuiteFileLimit);
    if (!bytes)
        return {suiteError(at.file, at.line, at.column,
                           "cannot read the data file " + file.string() + ": " + std::strerror(errno))};
    std::vector<TSuiteError> errors;
    TCsvReader reader{*bytes};
    std::string problem;
    const auto header = reader.record(problem);
    // A first line that is blank fails like a missing header, since it gives one empty field.
    if (!header || (header->size() == 1 && header->front().empty()))
        return {suiteError(file.string(), 1, 1, "the data file needs a header line naming its columns")};
    // Goes on after a bad name, so all bad names and the mistakes in the rows are shown together.
    for (const std::string& column : *header)
        if (!isNameText(column))
            errors.push_back(suiteError(file.string(), 1, 1, inQuotes(column) + " cannot be a column name"));
    std::vector<TSuiteDataRow> rows;
    while (!reader.done()) {
        // Taken before the record is read, because reading moves the count on; a row with a line
        // end in quotes is reported where it starts.
        const int line = reader.line;
        const auto fields = reader.record(problem);
        if (!fields) {
            errors.push_back(suiteError(file.string(), line, 1, problem));
            // An open quote has swallowed the rest of the file, so there is no further row to
            // read.
            break;
        }
        if (fields->size() == 1 && fields->front().empty())
            continue; // a blank line
        // Checked before the cells are matched to columns by index, which would otherwise reach
        // past the shorter row. A row of 2 fields under a header of 3 is reported, and reading
        // goes on with the next.
        if (fields->size() != header->size()) {
            errors.push_back(suiteError(file.string(), line, 1,
                                        "the row has " + std::to_string(fields->size()) +
                                            " fields, the header " + std::to_string(header->size())));
            continue;
        }
        TSuiteDataRow row;
        row.at = {file.string(), line, 1};
        for (std::size_t i = 0; i < header->size(); ++i)
            row.values[(*header)[i]] = (*fields)[i];
        // Counts only the rows kept; blank and refused lines do not raise the number.
        row.name = rowName(row.values, rows.size());
        rows.push_back(std::move(row));
    }
    // Left out when there are other errors: if each row was refused, saying that there are none
    // would mislead.
    if (rows.empty() && errors.empty())
        errors.push_back(suiteError(file.string(), 1, 1, "the data file holds no rows"));
    // Replaces earlier rows and does not add to them. This happens even when errors are returned,
    // so a caller must look at the errors before it uses the suite.
    suite.data = std::move(rows);
    suite.dataFile = file.string();
    suite.dataAt = at;
    return errors;
}

} // namespace

std::string positionText(const TSourcePosition& at) {
    std::string text = at.file;
    if (at.line > 0)
        text += ":" + std::to_string(at.line);
    if (at.line > 0 && at.column > 0)
        text += ":" + std::to_string(at.column);
    return text;
}

TSuiteError suiteError(std::string file, int line, int column, std::string message) {
    TSuiteError error;
    error.at.file = std::move(file);
    error.at.line = line;
    error.at.column = column;
    error.message = std::move(message);
    return error;
}

std::string errorText(const TSuiteError& error) {
    return positionText(error.at) + ": " + error.message;
}

// `kind` must be one of the values the table covers, as the index is not checked. The pointer is
// to a literal and stays valid for the whole run.
const char* stepKindName(TSuiteStepKind kind) {
    return StepKinds[static_cast<std::size_t>(kind)];
}

// `fileName` names the source in messages and gives the folder for relative data paths; the suite
// text itself comes from `text`. The result holds either a suite or at least one error.
TSuiteParse parseSuiteText(const std::string& text, const std::string& fileName) {
    TSuiteParse parse;
    TSuiteReader reader(fileName);
    std::vector<YAML::Node> documents;
    // Broken YAML throws at the first mistake, so this stage reports only one error.
    try {
        documents = YAML::LoadAll(text);
    } catch (const YAML::Exception& problem) {
        const YAML::Mark mark = problem.mark;
        parse.errors.push_back(suiteError(fileName, mark.is_null() ? 0 : mark.line + 1,
                                          mark.is_null() ? 0 : mark.column + 1, problem.msg));
        return parse;
    }
    // An empty text gives no document, and a second "---" section gives two; both are refused.
    if (documents.size() != 1) {
        parse.errors.push_back(suiteError(fileName, 1, 1,
                                          documents.empty() ? "the suite file is empty"
                                                            : "a suite file holds one YAML document"));
        return parse;
    }
    TSuite suite;
    try {
        suite = reader.read(documents.front(), folderOf(fileName));
    } catch (const YAML::Exception& problem) {
        // A node used as what it is not; the reader checks types first, so this is a last guard.
        reader.error(TSourcePosition{fileName, problem.mark.line + 1, problem.mark.column + 1}, problem.msg);
    }
    // Taken after an exception as well, so the errors found before it are kept.
    parse.errors = std::move(reader.errors);
    // Linting waits for a clean read: a suite with parts left out would bring follow-on errors
    // that hide the real ones.
    if (parse.errors.empty())
        parse.errors = lintSuite(suite);
    parse.suite = std::move(suite);
    // Errors from either stage take the suite away, so a caller need not fear a half-read one.
    if (!parse.errors.empty())
        parse.suite.reset();
    return parse;
}

TSuiteParse parseSuite(const std::string& path) {
    const std::optional<std::string> text = readRegularFile(path, SuiteFileLimit);
    if (!text) {
        TSuiteParse parse;
        // Position 0:0, because the failure concerns the file as a whole; the message then starts
        // with the path alone.
        parse.errors.push_back(
            suiteError(path, 0, 0, std::string("cannot read the suite file: ") + std::strerror(errno)));
        return parse;
    }
    return parseSuiteText(*text, path);
}

std::vector<TSuiteError> useDataFile(TSuite& suite, const std::string& path) {
    // Named on a command line: relative to the working folder, not to the suite.
    const std::string file = std::filesystem::absolute(path).string();
    // The absolute path keeps readDataFile from putting the suite's folder in front. The position
    // holds the path as it was given, with no line, as it comes from no file.
    std::vector<TSuiteError> errors = readDataFile(suite, file, {path, 0, 0});
    if (!errors.empty())
        return errors;
    // Linted again because the rows have changed, and with them the columns.
    return lintSuite(suite);
}

bool suiteHasTag(const TSuite& suite, const std::vector<std::string>& tags) {
    // No tags asked for means no filter, so suites without tags match as well.
    if (tags.empty())
        return true;
    // One common tag is enough, compared exactly, case included. A suite without tags matches no
    // filter that names one.
    return std::any_of(tags.begin(), tags.end(), [&suite](const std::string& tag) {
        return std::find(suite.tags.begin(), suite.tags.end(), tag) != suite.tags.end();
    });
}

#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A suite: the partner's acceptance test as a YAML file, read into a model that keeps the
// line and column of everything a message may point at. Reading checks the whole file before
// anything is sent: unknown keys, wrong types, bad durations, unknown step kinds, names used
// before they are defined, XPath that does not compile, schema and body files that are missing.
//
// The format, one suite per file (`*.suite.yaml`):
//
//   suite: road                        # the name (required)
//   profile: test-gateway              # optional; the caller's --profile overrides it
//   tags: [smoke, road]
//   vars: { msisdn: "420777000111" }   # texts; a value may use vars above it and data columns
//   namespaces: { r: "urn:reports" }   # prefix to URI; m2m and sms are predeclared
//   data:                              # optional; the suite runs once per row
//     - { name: first, msisdn: "420777000111" }  # `name` names the row (else "row N")
//   # or   data: { file: rows.csv }     # a CSV with a header line, relative to the suite
//   setup: [ ...steps... ]             # setup, steps and teardown run for every row;
//   steps: [ ...steps... ]             # teardown runs after a failure too
//   teardown: [ ...steps... ]
//
// A step is a map with one kind key and the common keys name, expect, capture, until:
//
//   - name: a message in hash mode
//     post-message: { auth: hash }     # or {} / nothing; msisdn, suffix, partner, auth
//                                      # (hash|basic), password: wrong (a refusal test)
//     expect: [ { status: 200 } ]
//   - download: {}                     # a new session id; captures `session`
//     until: { every: 2s, within: 60s, xpath: "//*[@message-id='${message_id}']" }
//   - confirm: {}                      # the last download's session, or { session: ... }
//   - request: { method: GET, url: "...", headers: ["X-A: b"], body: "...", body-file: f }
//                                      # method: GET, or POST when there is a body
//   - wait: 5s
//
// `until` holds every, within and either `expect: [...]` or one expectation written inline.
// post-message defines `message_id`, download `session`, for the step's own checks and the steps
// after it. A var is the default of a data column that a row leaves out. Durations: a number
// with ms, s, m, h or d.
//
// Expectations (all must hold; a step without a status expectation fails outside 2xx):
//   - status: 200                      # or "2xx", 403
//   - header: Content-Type             # with equals:, contains:, matches:, absent: true;
//                                      # nothing else: the header is there
//   - xpath: "/m2m:response/@status"   # with equals:, contains:, matches:, count: (3, "> 0"),
//     equals: ok                       # exists: true, absent: true; nothing else: exists
//   - schema: answer.xsd               # relative to the suite file
//   - body: { contains: "..." }        # or matches:, equals-file:
//   - time: "< 500ms"                  # <, <=, >, >=, = (default <)
//   - certificate: { expires-in: "> 30d" }
//
// Captures (names for later steps):
//   capture:
//     report: { xpath: "string(//r:report/@id)" }
//     where: { header: Location }
//     token: { regex: "token=(\\w+)" }   # the first group, else the whole match
//     code: { status: true }
//
// `${name}` takes a var, a data column, a capture of an earlier step or a built-in name
// (suite, row, partner, sending_url, receiving_url, confirm_url, and message_id and session
// once a step defined them) in addresses, header lines, bodies, parameters and expectations.
// `$${` writes a literal `${`.

/// Where something stands in a suite file; line and column count from 1.
struct TSourcePosition {
    std::string file;
    int line = 0;
    int column = 0;
};

/// "file:line:column", or less where less is known.
[[nodiscard]] std::string positionText(const TSourcePosition& at);

/// One finding of reading or checking a suite.
struct TSuiteError {
    TSourcePosition at;
    std::string message;
};

/// An error at `line` and `column` of `file` (0 where they are not known).
[[nodiscard]] TSuiteError suiteError(std::string file, int line, int column, std::string message);

/// "file:line:column: message".
[[nodiscard]] std::string errorText(const TSuiteError& error);

enum class TExpectationKind { Status, Header, XPath, Schema, Body, Time, Certificate };

enum class TExpectationOperator {
    Exists,     // the header or the nodes are there (the default without an operator)
    Absent,     // they are not
    Equals,     // header, xpath, status (a code or a class such as 2xx)
    Contains,   // header, xpath, body
    Matches,    // header, xpath, body: a Perl-compatible regular expression found anywhere
    Count,      // xpath: the number of nodes, against `value` ("3", "> 0", "<= 2")
    EqualsFile, // body: the bytes of the file `value`
    Valid,      // schema: valid against the XSD file `subject`
    Compare,    // time and certificate: `value` such as "< 500ms", "> 30d"
};

struct TExpectation {
    TExpectationKind kind = TExpectationKind::Status;
    TExpectationOperator op = TExpectationOperator::Exists;
    /// The header name, the XPath expression or the schema file; empty for the others.
    std::string subject;
    /// What `op` compares with, as written (`${name}` still in it).
    std::string value;
    TSourcePosition at;
};

enum class TCaptureSource { XPath, Header, Regex, Status };

struct TCapture {
    std::string name;
    TCaptureSource source = TCaptureSource::XPath;
    /// The XPath expression, the header name or the regular expression; empty for status.
    std::string expression;
    TSourcePosition at;
};

enum class TSuiteStepKind { PostMessage, Download, Confirm, Request, Wait };

/// "post-message", "download", "confirm", "request", "wait".
[[nodiscard]] const char* stepKindName(TSuiteStepKind kind);

struct TUntil {
    std::string every = "2s";
    std::string within = "60s";
    std::vector<TExpectation> expectations;
    TSourcePosition at;
};

struct TSuiteStep {
    TSuiteStepKind kind = TSuiteStepKind::Request;
    /// As written, or the kind's name.
    std::string name;
    /// The position of the step's map (its first key).
    TSourcePosition at;
    /// The kind's parameters as written (`${name}` still in them): msisdn, suffix, partner,
    /// auth, password; session; method, url, body, body-file; duration for wait.
    std::map<std::string, std::string> parameters;
    /// Where each parameter's value stands.
    std::map<std::string, TSourcePosition> parameterAt;
    /// Header lines of a request step, in order, and where their list stands.
    std::vector<std::string> headers;
    TSourcePosition headersAt;
    std::vector<TExpectation> expect;
    std::vector<TCapture> capture;
    std::optional<TUntil> until;
};

/// One run of the suite's steps: its name and its values by column.
struct TSuiteDataRow {
    std::string name;
    std::map<std::string, std::string> values;
    TSourcePosition at;
};

struct TSuite {
    /// The file as given, and the folder that the files it names are relative to.
    std::string file;
    std::string folder;
    std::string name;
    std::string profile;
    std::vector<std::string> tags;
    /// In the order written: a value may use the ones before it.
    std::vector<std::pair<std::string, std::string>> vars;
    std::map<std::string, TSourcePosition> varAt;
    /// Prefix to URI, m2m and sms included.
    std::map<std::string, std::string> namespaces;
    /// Empty: the suite runs once, as one row with an empty name.
    std::vector<TSuiteDataRow> data;
    /// The CSV file the rows came from, when they did, and where the rows stand in the suite.
    std::string dataFile;
    TSourcePosition dataAt;
    std::vector<TSuiteStep> setup;
    std::vector<TSuiteStep> steps;
    std::vector<TSuiteStep> teardown;
};

/// What reading a suite gives: the suite when there is no error.
struct TSuiteParse {
    std::optional<TSuite> suite;
    std::vector<TSuiteError> errors;
    [[nodiscard]] bool ok() const { return suite.has_value() && errors.empty(); }
};

/// Reads and checks the suite file at `path`. Never throws: an unreadable file is an error.
[[nodiscard]] TSuiteParse parseSuite(const std::string& path);

/// Reads and checks `text` as the suite file `fileName` (the folder of which holds the files
/// it names).
[[nodiscard]] TSuiteParse parseSuiteText(const std::string& text, const std::string& fileName);

/// The checks that need the whole suite: every `${name}` defined where it is used, XPath that
/// compiles with the suite's prefixes, regular expressions, durations, status patterns,
/// schema, body and data files there. parseSuite runs them; call it again after changing the
/// suite (such as replacing its data).
[[nodiscard]] std::vector<TSuiteError> lintSuite(const TSuite& suite);

/// Replaces the suite's rows by those of the CSV file `path` (a header line, then one row a
/// line; a `name` column names the rows) and checks the suite again.
[[nodiscard]] std::vector<TSuiteError> useDataFile(TSuite& suite, const std::string& path);

/// Whether the suite carries one of `tags`; every suite does when `tags` is empty.
[[nodiscard]] bool suiteHasTag(const TSuite& suite, const std::vector<std::string>& tags);

/// The namespace URIs of the message template's prefixes.
inline constexpr const char* M2mNamespace = "http://www.q-fone.example/public/m2m-framework.xs";
inline constexpr const char* SmsNamespace = "http://www.q-fone.example/public/sms.xs";

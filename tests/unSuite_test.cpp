/*
 * Exercises the suite reader from YAML text to the finished model, and the helper functions that
 * find and fill in ${name} references. Texts go through parseSuiteText directly, or through
 * parseSuite when files beside the suite matter; both give a TSuiteParse holding either a suite or
 * a list of positioned errors. One full suite checks the model, a parameterised table checks that
 * faults are reported at the right line and column, and further tests cover data rows, tags and
 * the scope of names. The tests share no mutable state, so they can run in any order; those that
 * need files make their own TempDir.
 */
#include "Library/unSuite.h"

#include <algorithm>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Library/unSuiteNames.h"
#include "TempDir.h"

namespace {

// Binary mode keeps the bytes as given, so the \r\n in a CSV text reaches the reader unchanged on
// any platform. The stream closes when the function returns, which flushes the text before a test
// parses the file.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Joins the errors one per line for use as a failure message, so that a failed check shows what
// the reader really reported.
std::string allErrors(const std::vector<TSuiteError>& errors) {
    std::string text;
    for (const TSuiteError& error : errors)
        text += errorText(error) + "\n";
    return text;
}

// A suite of every feature, as a partner's engineer would write it.
constexpr const char* FullSuite = R"yaml(suite: road
profile: test-gateway
tags: [smoke, road]
vars:
  number: "420777000111"
  greeting: "hello ${number}"
namespaces:
  r: "urn:zentrix:reports"
data:
  - { name: first, msisdn: "420777000111" }
  - { msisdn: "420777000222" }
setup:
  - wait: 10ms
steps:
  - name: a message in hash mode
    post-message: { auth: hash, msisdn: "${msisdn}" }
    expect:
      - status: 200
      - xpath: "/m2m:response/@status"
        equals: ok
      - header: Content-Type
        contains: xml
      - time: "< 500ms"
  - name: its report
    download:
    until:
      every: 1s
      within: 30s
      xpath: "//r:report[@message-id='${message_id}']"
    capture:
      report: { xpath: "string(//r:report/@id)" }
      code: { status: true }
  - confirm: {}
    expect:
      - body: { matches: "confirmed|ok" }
      - certificate: { expires-in: "> 30d" }
  - request:
      method: POST
      url: "${receiving_url}/x?report=${report}"
      headers: ["X-Report: ${report}"]
      body: "<a>${greeting}</a>"
    expect:
      - status: 2xx
      - xpath: "//r:report"
        count: "> 0"
      - xpath: "//error"
        absent: true
teardown:
  - confirm: { session: "${session}" }
)yaml";

// Positions and values here are tied to the literal text of FullSuite: a line added above a step
// shifts the expected line numbers below. Fatal ASSERTs guard the optional and most of the sizes,
// because the checks after them dereference or index.
TEST(SuiteFile, ReadsEveryPartIntoTheModel) {
    const TSuiteParse parse = parseSuiteText(FullSuite, "road.suite.yaml");
    ASSERT_TRUE(parse.ok()) << allErrors(parse.errors);
    const TSuite& suite = *parse.suite;
    EXPECT_EQ(suite.name, "road");
    EXPECT_EQ(suite.profile, "test-gateway");
    EXPECT_EQ(suite.tags, (std::vector<std::string>{"smoke", "road"}));
    ASSERT_EQ(suite.vars.size(), 2U);
    // The vars are held as a sequence of pairs in written order, not as a sorted map; greeting
    // refers to number, which stands above it.
    EXPECT_EQ(suite.vars[1].first, "greeting");
    // The suite declares only the prefix r. The prefixes m2m and sms are there without being
    // declared, and a suite's own prefixes are added to them.
    EXPECT_EQ(suite.namespaces.at("m2m"), M2mNamespace);
    EXPECT_EQ(suite.namespaces.at("sms"), SmsNamespace);
    EXPECT_EQ(suite.namespaces.at("r"), "urn:zentrix:reports");
    ASSERT_EQ(suite.data.size(), 2U);
    EXPECT_EQ(suite.data[0].name, "first");
    // The second row has no name key, so it is named after its position counted from 1, while the
    // first keeps the name it was given.
    EXPECT_EQ(suite.data[1].name, "row 2");
    EXPECT_EQ(suite.data[1].values.at("msisdn"), "420777000222");

    ASSERT_EQ(suite.setup.size(), 1U);
    EXPECT_EQ(suite.setup[0].kind, TSuiteStepKind::Wait);
    // A wait is written as a plain value, not a map, and is stored under the parameter name
    // duration, still as the text that was written.
    EXPECT_EQ(suite.setup[0].parameters.at("duration"), "10ms");
    ASSERT_EQ(suite.steps.size(), 4U);

    const TSuiteStep& post = suite.steps[0];
    EXPECT_EQ(post.kind, TSuiteStepKind::PostMessage);
    EXPECT_EQ(post.name, "a message in hash mode");
    // A step's position is that of its first key, not of its dash: in "  - name:" the dash is in
    // column 3 and the key in column 5.
    EXPECT_EQ(post.at.line, 15);
    EXPECT_EQ(post.at.column, 5);
    // Parsing leaves the reference as written. Its value differs from row to row of the data, so
    // it cannot be filled in here.
    EXPECT_EQ(post.parameters.at("msisdn"), "${msisdn}");
    ASSERT_EQ(post.expect.size(), 4U);
    EXPECT_EQ(post.expect[0].kind, TExpectationKind::Status);
    // The status stays a text because a pattern such as 2xx, used by the last step, is accepted as
    // well as a number.
    EXPECT_EQ(post.expect[0].value, "200");
    EXPECT_EQ(post.expect[1].kind, TExpectationKind::XPath);
    EXPECT_EQ(post.expect[1].op, TExpectationOperator::Equals);
    EXPECT_EQ(post.expect[1].subject, "/m2m:response/@status");
    EXPECT_EQ(post.expect[1].at.line, 19);
    EXPECT_EQ(post.expect[2].kind, TExpectationKind::Header);
    EXPECT_EQ(post.expect[2].op, TExpectationOperator::Contains);
    EXPECT_EQ(post.expect[3].kind, TExpectationKind::Time);
    // A time limit written as "< 500ms" needs no operator key of its own; the comparison is part
    // of the value and gives the operator Compare.
    EXPECT_EQ(post.expect[3].op, TExpectationOperator::Compare);

    const TSuiteStep& download = suite.steps[1];
    EXPECT_EQ(download.kind, TSuiteStepKind::Download);
    ASSERT_TRUE(download.until.has_value());
    EXPECT_EQ(download.until->every, "1s");
    EXPECT_EQ(download.until->within, "30s");
    ASSERT_EQ(download.until->expectations.size(), 1U);
    // An xpath with no operator key beside it means that something must match, hence Exists.
    EXPECT_EQ(download.until->expectations[0].op, TExpectationOperator::Exists);
    ASSERT_EQ(download.capture.size(), 2U);
    EXPECT_EQ(download.capture[0].name, "report");
    EXPECT_EQ(download.capture[0].source, TCaptureSource::XPath);
    EXPECT_EQ(download.capture[1].source, TCaptureSource::Status);

    const TSuiteStep& confirm = suite.steps[2];
    // This step has no name key, so its kind, as written in the suite, serves as its name.
    EXPECT_EQ(confirm.name, "confirm");
    EXPECT_EQ(confirm.expect[0].op, TExpectationOperator::Matches);
    EXPECT_EQ(confirm.expect[1].kind, TExpectationKind::Certificate);
    EXPECT_EQ(confirm.expect[1].value, "> 30d");

    const TSuiteStep& request = suite.steps[3];
    EXPECT_EQ(request.parameters.at("method"), "POST");
    EXPECT_EQ(request.headers, (std::vector<std::string>{"X-Report: ${report}"}));
    EXPECT_EQ(request.expect[1].op, TExpectationOperator::Count);
    EXPECT_EQ(request.expect[1].value, "> 0");
    EXPECT_EQ(request.expect[2].op, TExpectationOperator::Absent);

    ASSERT_EQ(suite.teardown.size(), 1U);
    EXPECT_EQ(suite.teardown[0].parameters.at("session"), "${session}");
}

// A suite text and the error it must give, by line and column.
struct LintCase {
    // Becomes part of the test's name in GoogleTest, so it must be unique in the table and made of
    // letters and digits.
    const char* name;
    const char* text;
    // Line and column both count from 1, in the suite text and not in any file it refers to.
    int line;
    int column;
    // A part of the expected message, not the whole, so the wording around it may change without
    // breaking the row.
    const char* message;
};

// Carries no state of its own; it exists to bind the table's rows to the test body below.
class SuiteLint : public testing::TestWithParam<LintCase> {};

TEST_P(SuiteLint, NamesTheLineAndColumn) {
    const LintCase& row = GetParam();
    const TempDir folder;
    writeFile(folder.file("answer.xsd"), R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="a" type="xs:string"/>
</xs:schema>
)");
    // The root element is left open and holds an unknown element, so the file exists but fails to
    // load. That separates the "cannot be used" case from the missing.xsd case, where no file is
    // written.
    writeFile(folder.file("broken.xsd"),
              "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:nothing/>");
    // The suite is written into the same folder as the schemas, since a suite names such files by
    // relative path and they are looked up beside it.
    const std::string file = folder.file("lint.suite.yaml").string();
    writeFile(file, row.text);
    const TSuiteParse parse = parseSuite(file);
    EXPECT_FALSE(parse.ok());
    // An error leaves the suite unset, so a caller has to check ok() before dereferencing it.
    EXPECT_FALSE(parse.suite.has_value());
    // Looks for one error that matches in file, line, column and message together. Further errors
    // from the same text are allowed, as one fault can lead to another.
    const bool found = std::any_of(parse.errors.begin(), parse.errors.end(), [&](const TSuiteError& error) {
        return error.at.file == file && error.at.line == row.line && error.at.column == row.column &&
               error.message.find(row.message) != std::string::npos;
    });
    EXPECT_TRUE(found) << "expected " << row.line << ":" << row.column << ": " << row.message << "\ngot:\n"
                       << allErrors(parse.errors);
}

// The column shows what an error points at. An unknown key is marked at the key: in "  -
// post-message: { phone: 1 }" phone starts at column 21. A wrong parameter value is marked at the
// value, as in BadAuth, where plain starts at column 27. A fault inside an expectation, such as a
// bad status or regex, is marked at the expectation's first key, and a fault in until at its
// opening brace. YamlSyntax reports 3:1 because the text ends after its second line with the list
// still open.
const LintCase LintCases[] = {
    {"YamlSyntax", "suite: s\nsteps: [\n", 3, 1, "end of sequence"},
    {"UnknownTopKey", "suite: s\nstep:\n  - wait: 1s\nsteps:\n  - wait: 1s\n", 2, 1, "unknown key 'step'"},
    {"NoName", "steps:\n  - wait: 1s\n", 1, 1, "no name"},
    {"KeyTwice", "suite: s\nsuite: t\nsteps:\n  - wait: 1s\n", 2, 1, "written twice"},
    {"VarsNotAMap", "suite: s\nvars: [a]\nsteps:\n  - wait: 1s\n", 2, 7, "'vars' must be a map"},
    {"VarNotAText", "suite: s\nvars:\n  a: [1]\nsteps:\n  - wait: 1s\n", 3, 6, "'a' must be a text"},
    {"BadDuration", "suite: s\nsteps:\n  - wait: 5 seconds\n", 3, 11, "no duration"},
    {"BadUntilWithin", "suite: s\nsteps:\n  - download:\n    until: { within: soon, status: 200 }\n", 4, 12,
     "no duration for within"},
    {"UnknownStepKind", "suite: s\nsteps:\n  - send: {}\n", 3, 5, "unknown key 'send' in a step"},
    {"NoStepKind", "suite: s\nsteps:\n  - name: x\n", 3, 5, "a step needs one of"},
    {"TwoStepKinds", "suite: s\nsteps:\n  - download:\n    confirm:\n", 3, 5, "one kind"},
    {"UnknownParameter", "suite: s\nsteps:\n  - post-message: { phone: 1 }\n", 3, 21, "unknown key 'phone'"},
    {"UndefinedName", "suite: s\nsteps:\n  - request: { url: \"http://h/${nope}\" }\n", 3, 21,
     "${nope} is not defined"},
    {"NameOfALaterStep",
     "suite: s\nsteps:\n  - request: { url: \"http://h/${id}\" }\n  - request: { url: \"http://h/\" }\n"
     "    capture: { id: { status: true } }\n",
     3, 21, "a later step captures it"},
    {"MessageIdBeforeAnyMessage",
     "suite: s\nsteps:\n  - download:\n    expect:\n      - xpath: \"//*[@id='${message_id}']\"\n", 5, 9,
     "no post-message step before it"},
    {"UnclosedName", "suite: s\nsteps:\n  - request: { url: \"http://h/${nope\" }\n", 3, 21,
     "without its '}'"},
    {"BuiltInVar", "suite: s\nvars: { session: x }\nsteps:\n  - wait: 1s\n", 2, 9, "built-in name"},
    {"XPathSyntax", "suite: s\nsteps:\n  - download:\n    expect:\n      - xpath: \"//[\"\n", 5, 9,
     "does not compile"},
    {"XPathUnknownPrefix", "suite: s\nsteps:\n  - download:\n    expect:\n      - xpath: \"//q:report\"\n", 5,
     9, "does not compile"},
    {"XPathUnknownFunction", "suite: s\nsteps:\n  - download:\n    expect:\n      - xpath: \"nothing(1)\"\n",
     5, 9, "does not compile"},
    {"UnknownOperator", "suite: s\nsteps:\n  - download:\n    expect:\n      - xpath: /a\n        equal: x\n",
     6, 9, "unknown key 'equal'"},
    {"TwoThingsAtOnce",
     "suite: s\nsteps:\n  - download:\n    expect:\n      - status: 200\n        time: 1s\n", 6, 9,
     "checks one thing"},
    {"BadStatus", "suite: s\nsteps:\n  - download:\n    expect:\n      - status: 2x0\n", 5, 9, "no status"},
    {"BadRegex", "suite: s\nsteps:\n  - download:\n    expect:\n      - body: { matches: \"(\" }\n", 5, 9,
     "does not compile"},
    {"BadCount", "suite: s\nsteps:\n  - download:\n    expect:\n      - xpath: //a\n        count: many\n", 5,
     9, "no count"},
    {"MissingSchema", "suite: s\nsteps:\n  - download:\n    expect:\n      - schema: missing.xsd\n", 5, 9,
     "is not there"},
    {"BrokenSchema", "suite: s\nsteps:\n  - download:\n    expect:\n      - schema: broken.xsd\n", 5, 9,
     "cannot be used"},
    {"MissingBodyFile",
     "suite: s\nsteps:\n  - download:\n    expect:\n      - body: { equals-file: none.xml }\n", 5, 9,
     "is not there"},
    {"MissingRequestBodyFile", "suite: s\nsteps:\n  - request: { url: \"http://h/\", body-file: none.xml }\n",
     3, 45, "cannot read the body file"},
    {"PasswordInTheSuite", "suite: s\nsteps:\n  - post-message: { password: secret }\n", 3, 31,
     "password takes only 'wrong'"},
    {"BadAuth", "suite: s\nsteps:\n  - post-message: { auth: plain }\n", 3, 27, "hash or basic"},
    {"ConfirmWithoutDownload", "suite: s\nsteps:\n  - confirm:\n", 3, 5, "no session to confirm"},
    {"RequestWithoutUrl", "suite: s\nsteps:\n  - request: { method: GET }\n", 3, 14, "needs 'url'"},
    {"WaitWithExpectations", "suite: s\nsteps:\n  - wait: 1s\n    expect: [ { status: 200 } ]\n", 3, 5,
     "sends nothing"},
    {"MissingDataFile", "suite: s\ndata: { file: rows.csv }\nsteps:\n  - wait: 1s\n", 2, 15,
     "cannot read the data file"},
    {"RowWithoutAColumn",
     "suite: s\ndata:\n  - { a: 1, b: 2 }\n  - { a: 3 }\nsteps:\n  - request: { url: \"http://h/${b}\" "
     "}\n",
     4, 5, "has no 'b'"},
    {"UntilWithNothingToWaitFor", "suite: s\nsteps:\n  - download:\n    until: { every: 1s }\n", 4, 12,
     "needs what to wait for"},
};

// Makes one test per row, so a failing row is reported under its own name and the rest still run.
INSTANTIATE_TEST_SUITE_P(Errors, SuiteLint, testing::ValuesIn(LintCases),
                         [](const testing::TestParamInfo<LintCase>& info) {
                             return std::string(info.param.name);
                         });

// Reads the suites directly inside the examples folder, without descending into subfolders.
// ZENTRIX_EXAMPLES_DIR has to be defined by the build as a path; if the folder does not exist, the
// iterator throws and the test fails.
TEST(SuiteFile, TheShippedExamplesRead) {
    int examples = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ZENTRIX_EXAMPLES_DIR)) {
        if (!entry.path().string().ends_with(".suite.yaml"))
            continue;
        ++examples;
        const TSuiteParse parse = parseSuite(entry.path().string());
        EXPECT_TRUE(parse.ok()) << allErrors(parse.errors);
    }
    // Without this count the test would pass on an empty folder, or after a rename that no longer
    // matches the suffix.
    EXPECT_GE(examples, 2);
}

TEST(SuiteFile, AFileThatIsNotThereIsAnError) {
    const TSuiteParse parse = parseSuite("/nonexistent/road.suite.yaml");
    // Fatal, because the next check reads the first element.
    ASSERT_EQ(parse.errors.size(), 1U);
    // The message follows the path directly, with no line or column between them, as nothing was
    // read that a position could refer to.
    EXPECT_NE(errorText(parse.errors[0]).find("/nonexistent/road.suite.yaml: cannot read"),
              std::string::npos);
}

TEST(SuiteFile, ReportsEveryErrorAtOnce) {
    // The structure first; the checks of names and values once it reads.
    const TSuiteParse structure =
        parseSuiteText("suite: s\nsteps:\n  - jump: {}\n  - wait: [1s]\n", "s.yaml");
    // Three errors from two faulty steps: the reader stops neither at the first faulty step nor at
    // the first fault.
    EXPECT_EQ(structure.errors.size(), 3U) << allErrors(structure.errors);
    const TSuiteParse checks =
        parseSuiteText("suite: s\nsteps:\n  - wait: never\n  - request: { url: \"${a}\" }\n", "s.yaml");
    // Both steps are well formed here, so the later checks run and report the bad duration and the
    // undefined ${a} together.
    EXPECT_EQ(checks.errors.size(), 2U) << allErrors(checks.errors);
}

// Checks only that the names resolve, not what they expand to. The var full uses base, which
// stands before it, and the column msisdn. The capture of the download step serves the request
// after it and the last teardown step. The C++ string is raw, so the doubled backslash in the
// regex is YAML's own escape and the pattern becomes id=(\w+).
TEST(SuiteFile, NamesDefinedInOrder) {
    // A var may use the vars above it, data columns and built-in names; a capture serves the
    // steps after its own, the teardown included.
    const char* text = R"yaml(suite: s
vars: { base: "${receiving_url}/x", full: "${base}?m=${msisdn}" }
data: [ { msisdn: "1" } ]
steps:
  - post-message:
  - download:
    capture: { report: { regex: "id=(\\w+)" } }
  - request: { url: "${full}&r=${report}&id=${message_id}&s=${session}&p=${partner}&row=${row}" }
teardown:
  - confirm: { session: "${session}" }
  - request: { url: "${sending_url}/${report}" }
)yaml";
    const TSuiteParse parse = parseSuiteText(text, "s.yaml");
    EXPECT_TRUE(parse.ok()) << allErrors(parse.errors);
}

TEST(SuiteFile, DataFromACsvFile) {
    const TempDir folder;
    writeFile(folder.file("rows.csv"), "name,msisdn,text\r\nfirst,\"420777\",\"a, \"\"quoted\"\"\nline\"\n"
                                       "\n,420888,plain\n");
    writeFile(folder.file("s.suite.yaml"),
              "suite: s\ndata: { file: rows.csv }\nsteps:\n  - post-message: { msisdn: \"${msisdn}\" }\n");
    // Read from disk rather than as text, so that the relative name rows.csv is looked up in the
    // suite's folder.
    const TSuiteParse parse = parseSuite(folder.file("s.suite.yaml").string());
    ASSERT_TRUE(parse.ok()) << allErrors(parse.errors);
    const std::vector<TSuiteDataRow>& rows = parse.suite->data;
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].name, "first");
    EXPECT_EQ(rows[0].values.at("text"), "a, \"quoted\"\nline");
    // The name column exists but is empty in this row, which counts as no name. The number is that
    // of the row, so neither the header nor the blank line is counted.
    EXPECT_EQ(rows[1].name, "row 2");
    EXPECT_EQ(rows[1].values.at("msisdn"), "420888");
    EXPECT_EQ(rows[1].at.line, 5);
}

// useDataFile changes the suite it is given and returns the errors, an empty list meaning success.
// The rows from the file take the place of those in the suite, so one row becomes three.
TEST(SuiteFile, ADataFileReplacesTheRowsAndIsCheckedAgain) {
    const TempDir folder;
    writeFile(folder.file("good.csv"), "msisdn\n1\n2\n3\n");
    writeFile(folder.file("short.csv"), "msisdn\n1\n2,3\n");
    writeFile(folder.file("other.csv"), "phone\n1\n");
    TSuiteParse parse = parseSuiteText(
        "suite: s\ndata: [ { msisdn: \"0\" } ]\nsteps:\n  - post-message: { msisdn: \"${msisdn}\" }\n",
        "s.yaml");
    ASSERT_TRUE(parse.ok());
    TSuite suite = *parse.suite;
    EXPECT_TRUE(useDataFile(suite, folder.file("good.csv").string()).empty());
    EXPECT_EQ(suite.data.size(), 3U);

    const std::vector<TSuiteError> fields = useDataFile(suite, folder.file("short.csv").string());
    ASSERT_EQ(fields.size(), 1U);
    EXPECT_EQ(fields[0].at.line, 3);
    EXPECT_NE(fields[0].message.find("2 fields, the header 1"), std::string::npos);

    // The file itself is well formed, but its only column is phone, so the suite's ${msisdn} loses
    // its definition. The names are therefore checked again against the new columns.
    const std::vector<TSuiteError> names = useDataFile(suite, folder.file("other.csv").string());
    ASSERT_EQ(names.size(), 1U) << allErrors(names);
    EXPECT_NE(names[0].message.find("${msisdn} is not defined"), std::string::npos);
    // This position is in the suite text, at the step that uses the name; other.csv has just two
    // lines.
    EXPECT_EQ(names[0].at.line, 4);
}

// An empty list of wanted tags matches any suite. Otherwise one shared tag is enough: {"nightly",
// "road"} matches through road alone.
TEST(SuiteFile, Tags) {
    TSuite suite;
    suite.tags = {"smoke", "road"};
    EXPECT_TRUE(suiteHasTag(suite, {}));
    EXPECT_TRUE(suiteHasTag(suite, {"nightly", "road"}));
    EXPECT_FALSE(suiteHasTag(suite, {"nightly"}));
}

struct NameCase {
    const char* text;
    const char* substituted;
    // The first name without a value, or empty when none is missing.
    const char* missing;
    const char* problem; // a part of the scan's problem, or empty
};

// Runs each text through both functions: substituteNames, which needs the values, and scanNames,
// which sees the text alone. An undefined name therefore shows up as missing in the first but is
// no problem to the second.
TEST(SuiteNames, FoundAndPutIn) {
    const TSuiteNames names = {{"a", "1"}, {"b.c", "${a}"}, {"x-y", ""}};
    // A missing name is replaced by nothing and only the first is recorded: "${a} ${nope}
    // ${other}" gives "1", two spaces and the missing name nope. A malformed reference is left as
    // written, while a good one before it is still replaced, so "${a} ${" gives "1 ${". The name
    // x-y has an empty value, which is not the same as missing. A doubled dollar sign yields a
    // literal ${.
    const NameCase cases[] = {
        {"plain $ text", "plain $ text", "", ""},
        {"${a}${a}-${b.c}", "11-${a}", "", ""}, // a value is not searched again
        {"[${x-y}]", "[]", "", ""},
        {"$${a} is literal", "${a} is literal", "", ""},
        {"${a} ${nope} ${other}", "1  ", "nope", ""},
        {"${a} ${", "1 ${", "", "without its '}'"},
        {"${}", "${}", "", "names nothing"},
        {"${1a}", "${1a}", "", "starts with a letter"},
        {"${a b}", "${a b}", "", "holds ' '"},
    };
    for (const NameCase& row : cases) {
        const TSubstitution substitution = substituteNames(row.text, names);
        EXPECT_EQ(substitution.text, row.substituted) << row.text;
        EXPECT_EQ(substitution.missing, row.missing) << row.text;
        const TNameScan scan = scanNames(row.text);
        // An empty expected problem means that the scan must find none. It needs its own branch
        // because searching for an empty text would succeed in any message.
        if (*row.problem == '\0')
            EXPECT_TRUE(scan.problem.empty()) << row.text << ": " << scan.problem;
        else
            EXPECT_NE(scan.problem.find(row.problem), std::string::npos) << row.text << ": " << scan.problem;
    }
    EXPECT_EQ(scanNames("x${a}y${b.c}").uses.size(), 2U);
    // The offset counts from 0 and points at the dollar sign: x is 0, ${a} takes 1 to 4, y is 5,
    // and the second reference starts at 6.
    EXPECT_EQ(scanNames("x${a}y${b.c}").uses[1].offset, 6U);
    // Puts the same filler in place of every name, whatever it is called. The result is a
    // well-formed XPath although no values are known yet.
    EXPECT_EQ(withNamesAs("//*[@id='${id}']/${el}", "x"), "//*[@id='x']/x");
}

} // namespace

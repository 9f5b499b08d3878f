/*
 * Checks the two steps that run before the window exists: parseCommandLine turns the arguments
 * into an action and an error text, and answerCommandLine turns that into output and an exit code.
 * The first test goes through argument lists in a table; the second feeds parsed results into two
 * string streams, so that text on the wrong stream is noticed.
 */
#include "tester/CommandLine.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Action = TCommandLine::Action;

// One argument list, without the program name, and what parsing it must give. The error stays
// empty unless the action is Error.
struct Case {
    const char* name;
    std::vector<std::string> arguments;
    Action action;
    std::string error;
};

// Arguments are read from left to right, and an option that wants a value takes the next argument
// whatever it looks like: in "-qwindowtitle --help" the second word is a title, so the window
// opens.
TEST(CommandLine, OwnOptionsQtOptionsAndMistakes) {
    const std::vector<Case> cases = {
        {"nothing opens the window", {}, Action::OpenWindow, ""},
        {"long help", {"--help"}, Action::Help, ""},
        {"short help", {"-h"}, Action::Help, ""},
        {"long version", {"--version"}, Action::Version, ""},
        {"short version", {"-v"}, Action::Version, ""},
        {"Qt option and its value", {"-platform", "offscreen"}, Action::OpenWindow, ""},
        {"Qt option with two dashes and '='", {"--style=Fusion", "-reverse"}, Action::OpenWindow, ""},
        {"a Qt option's value is not read as an option", {"-qwindowtitle", "--help"}, Action::OpenWindow, ""},
        {"help after a Qt option", {"-style", "Fusion", "--help"}, Action::Help, ""},
        {"unknown long option", {"--verbose"}, Action::Error, "unknown option '--verbose'"},
        {"unknown short option", {"-x"}, Action::Error, "unknown option '-x'"},
        {"a flag takes no value", {"-reverse=yes"}, Action::Error, "unknown option '-reverse=yes'"},
        {"the first mistake wins over a later help",
         {"--bogus", "--help"},
         Action::Error,
         "unknown option '--bogus'"},
        {"Qt option without its value", {"-style"}, Action::Error, "option '-style' wants a value"},
        {"a file name", {"request.xml"}, Action::Error, "unexpected argument 'request.xml'"},
        {"a lone dash", {"-"}, Action::Error, "unexpected argument '-'"},
        {"a double dash", {"--"}, Action::Error, "unknown option '--'"},
    };
    for (const Case& c : cases) {
        const TCommandLine parsed = parseCommandLine(c.arguments);
        EXPECT_EQ(parsed.action, c.action) << c.name;
        EXPECT_EQ(parsed.error, c.error) << c.name;
    }
}

TEST(CommandLine, AnswersOnTheRightStreamWithTheRightCode) {
    std::ostringstream out;
    std::ostringstream err;
    // No exit code means that the program goes on to open its window, and nothing may have been
    // printed.
    EXPECT_EQ(answerCommandLine(parseCommandLine({}), "1.2.3", out, err), std::nullopt);
    EXPECT_EQ(out.str() + err.str(), "");

    EXPECT_EQ(answerCommandLine(parseCommandLine({"--help"}), "1.2.3", out, err), 0);
    EXPECT_EQ(out.str(), usageText());
    EXPECT_EQ(err.str(), "");

    // Only the output stream is emptied between the steps, because the error stream has to be
    // still empty until the last one.
    out.str("");
    EXPECT_EQ(answerCommandLine(parseCommandLine({"--version"}), "1.2.3 (git 0123456789ab)", out, err), 0);
    EXPECT_EQ(out.str(), "zentrix 1.2.3 (git 0123456789ab)\n");
    EXPECT_EQ(err.str(), "");

    out.str("");
    // A mistake gives exit code 2, and the usage text follows the message on the error stream,
    // whereas --help prints it on the output stream with code 0.
    EXPECT_EQ(answerCommandLine(parseCommandLine({"--colour"}), "1.2.3", out, err), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "zentrix: unknown option '--colour'\n\n" + usageText());
}

} // namespace

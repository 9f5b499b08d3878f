#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// The program's own command line: --help and --version, and nothing that changes what the window
// does. Decided before the window toolkit starts, so both work without a display. Qt's standard
// options (-platform, -style, ...) pass through to the toolkit.

// What the arguments (without the program name) ask for.
struct TCommandLine {
    enum class Action { OpenWindow, Help, Version, Error };
    Action action = Action::OpenWindow;
    // For Error: what is wrong, one line.
    std::string error;
};

[[nodiscard]] TCommandLine parseCommandLine(const std::vector<std::string>& arguments);

// The usage text: what the program is, where it keeps its files, what it reads from the environment.
[[nodiscard]] std::string usageText();

// Prints what --help, --version ("zentrix " and `version`) or a wrong option ask for and gives the
// exit code (0, or 2 for a wrong option); gives nothing when the window should open.
[[nodiscard]] std::optional<int> answerCommandLine(const TCommandLine& commandLine, std::string_view version,
                                                   std::ostream& out, std::ostream& err);

#pragma once

#include <iosfwd>
#include <string>

#include "CliOptions.h"

// zentrix-cli suite: run suite files against the gateway, check them, write a starter suite.

/// Runs `suite run`, `suite lint` or `suite new`; returns the exit status (see cliUsage).
int runSuiteCommand(const TCliOptions& options, std::ostream& out, std::ostream& err);

/// The starter suite of `suite new`: the road with its expectations.
[[nodiscard]] const std::string& starterSuite();

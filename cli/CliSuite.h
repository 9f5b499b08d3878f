#pragma once

#include <iosfwd>
#include <string>

#include "CliOptions.h"
#include "Library/unSuiteStarter.h"

// zentrix-cli suite: run suite files against the gateway, check them, write a starter suite.

/// Runs `suite run`, `suite lint` or `suite new`; returns the exit status (see cliUsage).
int runSuiteCommand(const TCliOptions& options, std::ostream& out, std::ostream& err);

#pragma once

#include <iosfwd>
#include <string>
#include <vector>

/// Runs zentrix-cli with the arguments after the program name; returns the exit code.
int runCli(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

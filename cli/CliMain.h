#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "CliOptions.h"
#include "CliSteps.h"

/// Runs zentrix-cli with the arguments after the program name; returns the exit code.
int runCli(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

/// The password: from the variable --password-env names, else the stored one. Throws EUsage.
[[nodiscard]] std::string password(const TCliOptions& options);

/// The configuration, TLS, time and log settings of the options, with the stored settings (or
/// the profile's) for what the options leave out.
[[nodiscard]] TGatewaySettings gatewaySettings(const TCliOptions& options);

/// Trusts the roots of every --ca-file. Throws EUsage.
void trustAsAsked(const TCliOptions& options);

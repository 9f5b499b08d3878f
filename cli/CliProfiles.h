#pragma once

#include <iosfwd>
#include <string>

#include "CliOptions.h"

// The partner profiles from the command line: where the defaults come from, the guard before
// a production send, and the profiles command.

/// The key whose values are the defaults: the profile's with --profile, else the stored
/// settings. Throws EProfileError for a profile that is not there.
[[nodiscard]] std::string defaultsKey(const TCliOptions& options);

/// Throws EProfileError when the command would post a message without --production to a
/// profile marked production, or to `sendingUrl` when it is (however spelled) the Sending URL
/// of any production profile.
void checkProductionGuard(const TCliOptions& options, const std::string& sendingUrl);

/// `profiles`, `profiles import FILE`, `profiles export NAME`; returns the exit code.
int runProfiles(const TCliOptions& options, std::ostream& out, std::ostream& err);

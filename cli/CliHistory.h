#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "Library/unHistory.h"

// The history of exchanges from the command line: every step a command sends is kept, and
// `zentrix-cli history` lists, shows and exports what was kept.

/// Keeps one exchange of a step in the user's history. A history that cannot be written stops
/// nothing; standard error hears so once per run.
void keepInHistory(const TvtHTTPClient& client, const THistoryExchange& exchange, const THistoryClock& clock);

/// Runs `history [--last N] [--grep TEXT] [--json]`, `history show ID [--body]` or
/// `history export ID --output FILE` (the arguments after "history"). Returns the exit code:
/// 0 done, 1 no such entry, 2 usage error or a history or file that cannot be used.
int runHistoryCommand(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

/// The text of `history --help`.
[[nodiscard]] std::string historyUsage();
